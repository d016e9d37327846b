/*
 * Owns the client's I/O: the work guard keeps ioc_.run from returning while nothing is pending,
 * and one thread runs it. async_connect starts each connect by posting a resolve onto the
 * resolver's strand, and the connector then carries on by itself.
 */
#include "net_client.h"

#include "connector.h"
#include "io_run.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <cstdio>

namespace net {

client::client(const timeout& limits)
    : work_(boost::asio::make_work_guard(ioc_)),
      resolver_(boost::asio::make_strand(ioc_)),
      limits_(limits),
      thread_([this] { run_until_stopped(ioc_, stdout); }) {}

client::~client() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
}

std::future<ws::connection> client::async_connect(const std::string& host, const std::string& port,
                                                  const std::string& target) {
    auto operation = std::make_shared<ws::connection::connector>(ioc_, host, port, target, limits_);
    std::future<ws::connection> result = operation->get_future();
    boost::asio::post(resolver_.get_executor(), [this, operation = std::move(operation)] {
        resolver_.async_resolve(operation->host(), operation->port(),
                                boost::beast::bind_front_handler(&ws::connection::connector::on_resolve,
                                                                 operation));
    });
    return result;
}

}  // namespace net
