// The loop of a thread that runs an io_context for its owner.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdio>

namespace net {

// Runs ioc until it is stopped. An exception that escapes a completion
// handler is reported on report and the loop runs again, so the thread is
// not lost and every pending future can still complete.
void run_until_stopped(boost::asio::io_context& ioc, std::FILE* report) noexcept;

}  // namespace net
