// Timed sensor calls: the count-down of ThreadPool_btl::submit and the pool's
// stop, with the simulated library's fp_cancel.
#include "functimeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "fpsim_control.h"
#include "log_capture.h"
#include "text_count.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stand-in for a sensor wait: returns `value` once the count-down has
// logged `after` (at once for ""), so that it returns between two known
// seconds of the count-down, however slow the machine.
struct Call {
    const LogCapture& log;
    std::string after;
    int value;
};

int timed_call(Call* call, int) {
    if (!call->after.empty()) call->log.wait_for(call->after);
    return call->value;
}

struct CountdownCase {
    const char* name;
    int seconds;
    const char* after;  // the count-down line the call returns behind
    int call_value;
    int expected;       // what submit reports
    int cancels;        // fp_cancel calls
    const char* lines;  // "timeout =>" values logged, in order
};

void PrintTo(const CountdownCase& c, std::ostream* os) { *os << c.name; }

class Countdown : public testing::TestWithParam<CountdownCase> {};

TEST_P(Countdown, ReportsTheCallOrTheTimeOut) {
    const CountdownCase& c = GetParam();
    fpsim::reset_call_counts();
    LogCapture log;
    ThreadPool_btl pool;
    Call call{log, c.after, c.call_value};

    EXPECT_EQ(pool.submit(c.seconds, timed_call, &call, 0), c.expected);
    pool.stop();

    const std::string text = log.text();
    EXPECT_EQ(fpsim::call_count("fp_cancel"), c.cancels);
    std::string lines;
    for (size_t at = text.find("timeout =>"); at != std::string::npos;
         at = text.find("timeout =>", at + 1)) {
        lines += text.substr(at + 10, text.find('\n', at) - at - 10) + " ";
    }
    EXPECT_EQ(lines, c.lines) << text;
    EXPECT_NE(text.find("ready! end =>" + std::to_string(c.expected) + "\n"), std::string::npos)
        << text;
}

INSTANTIATE_TEST_SUITE_P(
    ThreadPoolBtl, Countdown,
    testing::Values(
        CountdownCase{"ReturnInFirstSecond", 3, "", 7, 7, 0, ""},
        CountdownCase{"ReturnBeforeCountRunsOut", 2, "timeout =>2\n", 5, 5, 0, "2 "},
        CountdownCase{"ZeroInSecondAfterCancelIsTimeOut", 1, "timeout =>1\n", 0, -1000, 1, "1 "},
        CountdownCase{"CancelledLaterReportsOwnValue", 1, "timeout =>0\n", -9, -9, 1, "1 0 "}),
    [](const testing::TestParamInfo<CountdownCase>& info) { return info.param.name; });

TEST(ThreadPoolBtl, CancelledSensorWaitIsTimeOut) {
    // The real use: the simulated wait blocks until fp_cancel ends it, which
    // happens right after the count-down, so the answer is the time-out.
    fpsim::reset();
    ASSERT_EQ(fp_init(), 0);
    ASSERT_EQ(fp_open(FPMOUSE_VENDOR_ID, FPMOUSE_PRODUCT_ID, 3), 0);
    ASSERT_EQ(fp_verify_set_workmode_Kestal(), 0);
    ThreadPool_btl pool;
    identify_info_Kestal info{};
    const auto start = Clock::now();
    EXPECT_EQ(pool.submit(1, fp_verify_timedwait_Kestal, &info, 0), -1000);
    EXPECT_GE(Clock::now() - start, 1s) << "the wait ended before the cancel";
    pool.stop();
    fp_close();
}

TEST(ThreadPoolBtl, ExceptionOfTheCallReachesTheCaller) {
    ThreadPool_btl pool;
    int record = 0;
    auto throwing = [](int*, int) -> int { throw std::runtime_error("sensor gone"); };
    EXPECT_THROW(pool.submit(2, throwing, &record, 0), std::runtime_error);
    pool.stop();
}

TEST(ThreadPoolBtl, StopWhileIdleEndsTheWorker) {
    LogCapture log;
    {
        ThreadPool_btl pool;
        ASSERT_TRUE(log.wait_for("threadpool [0]: waiting task\n")) << log.text();
        pool.stop();
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("threadpool [0]: enter.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("threadpool [0]: exit.\n"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "excuting work"), 0u) << text;
}

TEST(ThreadPoolBtl, SubmitRacingStopNeverLosesTheCaller) {
    // Whichever comes first, the submitter gets either the call's result or
    // an error; it is never left waiting for a task nobody runs.
    for (int round = 0; round < 50; ++round) {
        ThreadPool_btl pool;
        std::atomic<bool> ran{false};
        auto call = [&ran](int* value, int) {
            ran = true;
            return *value;
        };
        int value = 7;
        auto result = std::async(std::launch::async, [&] {
            try {
                return pool.submit(1, call, &value, 0);
            } catch (const std::future_error&) {
                return -1;
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
        pool.stop();
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "round " << round;
        const int got = result.get();
        EXPECT_EQ(got, ran ? 7 : -1) << "round " << round;
    }
}

TEST(ThreadPoolBtl, TaskQueuedBehindRunningOneIsDroppedAtStop) {
    ThreadPool_btl pool;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    int record = 0;
    auto blocking = [&](int*, int) {
        started.set_value();
        released.wait();
        return 3;
    };
    std::atomic<bool> second_ran{false};
    auto second = [&](int*, int) {
        second_ran = true;
        return 4;
    };

    LogCapture log;
    auto first_result = std::async(std::launch::async, [&] { return pool.submit(30, blocking, &record, 0); });
    started.get_future().wait();
    auto second_result = std::async(std::launch::async, [&] {
        try {
            return pool.submit(30, second, &record, 0);
        } catch (const std::future_error&) {
            return -1;
        }
    });
    // A submitter counts down only once its task is queued: one line each.
    EXPECT_TRUE(log.wait_for("timeout =>30\n", 2)) << log.text();
    auto stopped = std::async(std::launch::async, [&] { pool.stop(); });
    const auto end = Clock::now() + 10s;
    while (!pool.stopping() && Clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(pool.stopping()) << "the stop never set its flag";
    release.set_value();

    EXPECT_EQ(first_result.get(), 3);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second_result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second_result.get(), -1);
    EXPECT_FALSE(second_ran);
}

TEST(LockedQueue, KeepsOrderAndEmptiesOnClear) {
    LockedQueue<std::string> queue;
    std::string out;
    EXPECT_FALSE(queue.pop(out));
    queue.push("a");
    queue.push("b");
    queue.push("c");
    EXPECT_EQ(queue.size(), 3u);
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out, "a");
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.pop(out));
}

}  // namespace
