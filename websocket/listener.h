// ws::connection::listener: the service's listening endpoint. Each
// accept_next accepts one TCP client, runs the websocket server handshake on
// it and hands over the result as a ws::connection through a future.
//
// Made only with std::make_shared. The acceptor lives on a strand, and every
// accepted stream takes that strand as its executor, so all completion steps
// of the listener and its connections run one at a time.
#pragma once

#include "connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace ws {

class connection::listener : public std::enable_shared_from_this<connection::listener> {
public:
    using timeout = boost::beast::websocket::stream_base::timeout;

    // Opens, binds (address reuse on) and listens with backlog 128. Throws
    // std::runtime_error with the system's text when that fails. limits: the
    // time-outs of every accepted stream (handshake, idle, keep-alive pings).
    listener(boost::asio::io_context& ioc, const std::string& host, std::uint16_t port,
             const timeout& limits = timeout::suggested(boost::beast::role_type::server));
    ~listener();
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    // Returns at once; the future yields the next client once its websocket
    // handshake is done, or throws std::runtime_error with the failure's text.
    std::future<connection> accept_next();

    // The bound port (useful when 0 was asked for).
    std::uint16_t port() const { return port_; }

    class async_result;

private:
    boost::asio::ip::tcp::acceptor acceptor_;
    timeout limits_;
    std::uint16_t port_ = 0;
};

// One accept-and-handshake; alive only while one of its steps is pending.
class connection::listener::async_result
    : public std::enable_shared_from_this<connection::listener::async_result> {
public:
    explicit async_result(const timeout& limits) : limits_(limits) {}

    std::future<connection> get_future() { return promise_.get_future(); }
    void start(boost::asio::ip::tcp::acceptor& acceptor);

    void on_accept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
    void on_run();
    void on_handshake(boost::beast::error_code ec);

private:
    std::promise<connection> promise_;
    std::unique_ptr<stream_type> stream_;
    timeout limits_;
};

// Sets "Server" of the handshake response (also of its error responses).
void response_decorator(boost::beast::websocket::response_type& response);

}  // namespace ws
