/*
 * Client side of one websocket connection, run as a chain of completion handlers: a resolve result
 * is passed to start_connect on the stream's strand, then the TCP connect, then the client
 * handshake, and the finished stream goes to the caller through promise_. Every handler holds
 * shared_from_this, which keeps the connector alive until the chain ends. Any error ends the chain
 * through fail.
 */
#include "connector.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <cstdio>
#include <stdexcept>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace ws {

connection::connector::connector(asio::io_context& ioc, const std::string& host,
                                 const std::string& port, const std::string& target,
                                 const timeout& limits)
    : ws_(asio::make_strand(ioc)), host_(host), port_(port), target_(target), limits_(limits) {}

void connection::connector::fail(const beast::error_code& ec) {
    // Each error path returns right after this call, so promise_ is set once per chain. The
    // caller's future::get then throws the error's text as std::runtime_error.
    promise_.set_exception(std::make_exception_ptr(std::runtime_error(ec.message())));
}

void connection::connector::on_resolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) return fail(ec);
    // Resolve completions run on the resolver's strand; the stream has its own.
    asio::dispatch(ws_.get_executor(), beast::bind_front_handler(&connector::start_connect,
                                                                 shared_from_this(), std::move(results)));
}

void connection::connector::start_connect(tcp::resolver::results_type results) {
    beast::get_lowest_layer(ws_).async_connect(
        results, beast::bind_front_handler(&connector::on_connect, shared_from_this()));
}

void connection::connector::on_connect(beast::error_code ec, tcp::endpoint) {
    if (ec) return fail(ec);
    // Clears any deadline on the TCP layer, so only the websocket time-outs in limits_, set next,
    // govern the handshake and the open connection.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(limits_);
    // A copy of the host: the decorator stays in the stream after we are gone.
    ws_.set_option(websocket::stream_base::decorator(
        [host = host_](websocket::request_type& request) { request_decorator(request, host); }));
    // For example, target "chat" gives "/chat", and an empty target gives "/".
    const std::string request_target = "/" + target_;
    const std::string handshake_host = host_ + ":" + port_;
    ws_.async_handshake(handshake_host, request_target,
                        beast::bind_front_handler(&connector::on_handshake, shared_from_this()));
}

void connection::connector::on_handshake(beast::error_code ec) {
    if (ec) return fail(ec);
    auto stream = std::make_unique<stream_type>(std::move(ws_));
    std::printf("on_handshake stream_=>%p\n", static_cast<void*>(stream.get()));
    connection made(std::move(stream));
    promise_.set_value(std::move(made));
    std::printf("on_handshake ~connection \n");
}

void request_decorator(websocket::request_type& request, const std::string& host) {
    request.set(beast::http::field::host, host);
    request.set(beast::http::field::user_agent, "Boost.Beast/345");
}

}  // namespace ws
