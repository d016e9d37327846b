/*
 * Server side of the accept path. The constructor sets up the acceptor at once and throws on any
 * failure. accept_next makes an async_result and posts its start onto the acceptor's strand. The
 * async_result then accepts a socket, wraps it in a stream, and runs the websocket server
 * handshake with limits_ and the response decorator. It settles its promise with the connection or
 * the error, and each step's handler holds shared_from_this of the async_result.
 */
#include "listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <cstdio>
#include <stdexcept>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace ws {

namespace {
// Not max_listen_connections: that is SOMAXCONN, 4096 on newer systems.
constexpr int listen_backlog = 128;

void throw_on(const beast::error_code& ec) {
    if (ec) throw std::runtime_error(ec.message());
}
}  // namespace

connection::listener::listener(asio::io_context& ioc, const std::string& host, std::uint16_t port,
                               const timeout& limits)
    : acceptor_(asio::make_strand(ioc)), limits_(limits) {
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    throw_on(ec);
    // Set before bind, so a restarted service can bind a port whose earlier sockets are still in
    // TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    throw_on(ec);
    acceptor_.bind(endpoint, ec);
    throw_on(ec);
    acceptor_.listen(listen_backlog, ec);
    throw_on(ec);
    // With port 0 the system picks a free port; it is read back here so port() reports it.
    port_ = acceptor_.local_endpoint(ec).port();
}

connection::listener::~listener() {
    beast::error_code ignored;
    // The error_code overload keeps the destructor from throwing. A still-pending accept then
    // completes with operation_aborted, and its future throws.
    acceptor_.close(ignored);
}

std::future<connection> connection::listener::accept_next() {
    auto operation = std::make_shared<async_result>(limits_);
    std::future<connection> result = operation->get_future();
    // The two accept threads call this at the same time: the acceptor is only
    // ever touched on its strand. The listener stays alive until then.
    asio::post(acceptor_.get_executor(),
               [self = shared_from_this(), operation = std::move(operation)] {
                   operation->start(self->acceptor_);
               });
    return result;
}

void connection::listener::async_result::start(tcp::acceptor& acceptor) {
    acceptor.async_accept(beast::bind_front_handler(&async_result::on_accept, shared_from_this()));
}

void connection::listener::async_result::on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec) {
        promise_.set_exception(std::make_exception_ptr(std::runtime_error(ec.message())));
        return;
    }
    std::printf("on_accept**************\n");
    stream_ = std::make_unique<stream_type>(std::move(socket));
    // The stream's executor is the acceptor's strand, which this handler already runs on, so
    // dispatch may call on_run at once instead of queueing it.
    asio::dispatch(stream_->get_executor(),
                   beast::bind_front_handler(&async_result::on_run, shared_from_this()));
}

void connection::listener::async_result::on_run() {
    beast::get_lowest_layer(*stream_).expires_never();
    stream_->set_option(limits_);
    stream_->set_option(websocket::stream_base::decorator(&response_decorator));
    stream_->async_accept(beast::bind_front_handler(&async_result::on_handshake, shared_from_this()));
}

void connection::listener::async_result::on_handshake(beast::error_code ec) {
    if (ec) {
        // stream_ stays and is deleted with this object, closing the socket.
        promise_.set_exception(std::make_exception_ptr(std::runtime_error(ec.message())));
        return;
    }
    connection accepted(std::move(stream_));
    promise_.set_value(std::move(accepted));
}

void response_decorator(websocket::response_type& response) {
    response.set(beast::http::field::server, "Boost.Beast/345");
}

}  // namespace ws
