// net::server: the service's I/O engine, one io_context run by two threads
// for the whole life of the service. Everything built on ioc_ (the listener
// and its connections) must be destroyed before the server.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace net {

class server {
public:
    server();
    // Stops ioc_ and joins both threads; completions still queued are
    // destroyed without being run.
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    boost::asio::io_context ioc_{2};

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace net
