// ws::connection::connector: the client's connect operation. Resolves the
// service's address, opens the TCP connection, runs the websocket client
// handshake and hands the finished connection to the waiting caller through a
// future. Alive only while one of its steps is pending; made with
// std::make_shared by net::client::async_connect.
#pragma once

#include "connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include <future>
#include <memory>
#include <string>

namespace ws {

class connection::connector : public std::enable_shared_from_this<connection::connector> {
public:
    using timeout = boost::beast::websocket::stream_base::timeout;

    connector(boost::asio::io_context& ioc, const std::string& host, const std::string& port,
              const std::string& target,
              const timeout& limits = timeout::suggested(boost::beast::role_type::client));

    std::future<connection> get_future() { return promise_.get_future(); }
    const std::string& host() const { return host_; }
    const std::string& port() const { return port_; }

    void on_resolve(boost::beast::error_code ec, boost::asio::ip::tcp::resolver::results_type results);
    void on_connect(boost::beast::error_code ec, boost::asio::ip::tcp::endpoint endpoint);
    void on_handshake(boost::beast::error_code ec);

private:
    void start_connect(boost::asio::ip::tcp::resolver::results_type results);
    void fail(const boost::beast::error_code& ec);

    stream_type ws_;
    std::string host_;
    std::string port_;
    std::string target_;
    timeout limits_;
    std::promise<connection> promise_;
};

// Handshake request fields: "Host" without the port, "User-Agent".
void request_decorator(boost::beast::websocket::request_type& request, const std::string& host);

}  // namespace ws
