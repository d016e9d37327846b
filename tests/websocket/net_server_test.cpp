// net::server: two run threads for the owner's io_context.
#include "net_server.h"
#include "ws_test_support.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

TEST(NetServerTest, BuiltAndDestroyedAtOnceEnds) {
    // The stop may come before, while or after the threads enter run: each
    // order must end, so try many.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        net::server io;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, wstest::hang_limit);
}

TEST(NetServerTest, EscapedHandlerExceptionIsReportedAndTheThreadsGoOn) {
    net::server io;
    wstest::StdoutCapture keep_quiet;
    wstest::StreamCapture errors(stderr);
    // One throw for each run thread: without the run loop both would be gone.
    for (int i = 0; i < 2; ++i)
        boost::asio::post(io.ioc_, [] { throw std::runtime_error("handler fault"); });
    const std::string both = "I/O thread: handler fault\nI/O thread: handler fault\n";
    const bool reported = errors.wait_for(both);

    std::promise<std::thread::id> ran;
    boost::asio::post(io.ioc_, [&] { ran.set_value(std::this_thread::get_id()); });
    std::future<std::thread::id> where = ran.get_future();
    const bool completed = where.wait_for(wstest::hang_limit) == std::future_status::ready;
    const std::string report = errors.finish();

    EXPECT_TRUE(reported) << report;
    ASSERT_TRUE(completed) << "a completion must still run";
    EXPECT_NE(where.get(), std::this_thread::get_id());
    EXPECT_EQ(report, both);
}
