// net::client: the offline client's I/O owner, an io_context run by one I/O
// thread and a TCP resolver on its own strand. async_connect starts the
// connect sequence (ws::connection::connector).
#pragma once

#include "connection.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include <future>
#include <string>
#include <thread>

namespace net {

class client {
public:
    using timeout = boost::beast::websocket::stream_base::timeout;

    // limits: the time-outs of every connection made (handshake, also
    // bounding the closing handshake; idle; keep-alive pings).
    explicit client(const timeout& limits = timeout::suggested(boost::beast::role_type::client));
    // Stops the context (pending operations are abandoned) and joins the
    // thread. A connection made here must be destroyed before.
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Connects to host:port and runs the handshake with the request-target
    // "/" + target. The future throws std::runtime_error with the error's
    // text when any step fails.
    std::future<ws::connection> async_connect(const std::string& host, const std::string& port,
                                              const std::string& target);

private:
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::ip::tcp::resolver resolver_;
    timeout limits_;
    std::thread thread_;
};

}  // namespace net
