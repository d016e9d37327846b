// Request documents and the request pool, without a sensor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "core_support.h"
#include "functimeout2.h"
#include "request_json.h"

namespace {

using core_test::b64;

// ---------------------------------------------------------------- reading rule

struct ReadCase {
    const char* name;
    std::string json;
    bool ok;
    std::string text;  // "s" read as a string
    int number;        // "n" read as an integer
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class RequestRead : public testing::TestWithParam<ReadCase> {};

TEST_P(RequestRead, ReadsPresentMembersOfTheRightTypeOnly) {
    const ReadCase& c = GetParam();
    RequestDoc doc(b64(c.json));
    EXPECT_EQ(doc.ok(), c.ok);
    EXPECT_EQ(doc.decoded(), c.json);
    EXPECT_EQ(doc.get_string("s"), c.text);
    EXPECT_EQ(doc.get_int("n"), c.number);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestRead,
    testing::Values(
        ReadCase{"both_present", R"({"s":"abc","n":-7})", true, "abc", -7},
        ReadCase{"absent", "{}", true, "", 0},
        ReadCase{"padded_with_whitespace", " \n{\"s\":\"x\"}\t ", true, "x", 0},
        ReadCase{"escaped_nul_ends_text", R"({"s":"ab\u0000cd"})", true, "ab", 0},
        ReadCase{"int_limits", R"({"n":2147483647})", true, "", INT_MAX},
        ReadCase{"int_low_limit", R"({"n":-2147483648})", true, "", INT_MIN},
        ReadCase{"int_out_of_range", R"({"n":2147483648})", true, "", 0},
        ReadCase{"fraction_is_no_int", R"({"n":1.0})", true, "", 0},
        ReadCase{"exponent_is_no_int", R"({"n":1e2})", true, "", 0},
        ReadCase{"wrong_types", R"({"s":5,"n":"5"})", true, "", 0},
        ReadCase{"names_match_case", R"({"S":"x","N":1})", true, "", 0},
        ReadCase{"array_root", R"([{"s":"x"}])", false, "", 0},
        ReadCase{"string_root", R"("s")", false, "", 0},
        ReadCase{"trailing_text", R"({"s":"x"} x)", false, "", 0},
        ReadCase{"trailing_comma", R"({"s":"x",})", false, "", 0},
        ReadCase{"comment", "{/*c*/}", false, "", 0},
        ReadCase{"empty", "", false, "", 0}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(RequestReadEdge, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    const std::string deep(200000, '[');
    RequestDoc doc(b64(deep));
    EXPECT_FALSE(doc.ok());
    const std::string closed = std::string(100000, '[') + std::string(100000, ']');
    RequestDoc array_root(b64(closed));
    EXPECT_FALSE(array_root.ok());
    // Accepted deep inside an object, and released without recursion.
    const std::string nested = R"({"s":"x","a":)" + closed + "}";
    RequestDoc object_root(b64(nested));
    EXPECT_TRUE(object_root.ok());
    EXPECT_EQ(object_root.get_string("s"), "x");
}

// ---------------------------------------------------------------- request pool

struct Counter {
    std::atomic<int> runs{0};
};

int count_run(void* owner, std::string, std::string) {
    static_cast<Counter*>(owner)->runs.fetch_add(1);
    return 0;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(RequestPool, RunsEveryTaskAddedWhileWorkersGoIdle) {
    Counter counter;
    ThreadPool pool;
    constexpr int kTasks = 2000;
    for (int i = 0; i < kTasks; ++i) {
        pool.add_task(RequestTask{count_run, &counter, "", ""});
        // Let the workers fall asleep between some of the tasks.
        if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(wait_until([&] { return counter.runs.load() == kTasks; }, 10000))
        << "ran " << counter.runs.load() << " of " << kTasks << " tasks";
    pool.stop();
}

// A task that runs until released, and one that looks at the turn rule.
struct Turn {
    ThreadPool* pool = nullptr;
    std::atomic<bool> release{false};
    std::atomic<int> earlier{-1};
    std::atomic<uint64_t> seq{0};
};

int hold_until_released(void* owner, std::string, std::string) {
    auto* turn = static_cast<Turn*>(owner);
    while (!turn->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// Looks as the runner does: a capture stop waits for earlier requests that
// are not stops, every other request for any earlier one.
int look_at_turn(void* owner, std::string cmd, std::string) {
    auto* turn = static_cast<Turn*>(owner);
    turn->seq.store(ThreadPool::current_seq());
    const bool count_stops = cmd != "req_stopCapture";
    turn->earlier.store(turn->pool->earlier_running(ThreadPool::current_seq(), count_stops) ? 1 : 0);
    return 0;
}

struct TurnCase {
    const char* name;
    const char* running_cmd;
    const char* looking_cmd;
    bool waits;
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class RequestPoolTurn : public testing::TestWithParam<TurnCase> {};

TEST_P(RequestPoolTurn, WaitsOnlyForEarlierRequestsAndAStopNeverForAStop) {
    const TurnCase& c = GetParam();
    Turn turn;
    ThreadPool pool;
    turn.pool = &pool;
    pool.add_task(RequestTask{hold_until_released, &turn, "", c.running_cmd});
    ASSERT_TRUE(wait_until([&] { return pool.busy() == 1; }, 2000));
    pool.add_task(RequestTask{look_at_turn, &turn, "", c.looking_cmd});
    ASSERT_TRUE(wait_until([&] { return turn.earlier.load() >= 0; }, 2000));
    EXPECT_EQ(turn.earlier.load(), c.waits ? 1 : 0);
    EXPECT_EQ(turn.seq.load(), 2u) << "tasks are numbered from 1 in the order taken";
    turn.release.store(true);
    pool.stop();
    EXPECT_EQ(pool.busy(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestPoolTurn,
    testing::Values(TurnCase{"behind_a_request", "req_sys_verify", "req_getUserList", true},
                    TurnCase{"stop_behind_a_request", "req_registerUser", "req_stopCapture", true},
                    TurnCase{"request_behind_a_stop", "req_stopCapture", "req_registerUser", true},
                    TurnCase{"stop_behind_a_stop", "req_stopCapture", "req_stopCapture", false}),
    [](const testing::TestParamInfo<TurnCase>& info) { return std::string(info.param.name); });

TEST(RequestPoolTurnEdge, OffThePoolThereIsNoTaskNumber) {
    EXPECT_EQ(ThreadPool::current_seq(), 0u);
}

TEST(RequestPoolStop, RepeatsTheWaitingCallbackUntilTheWorkersEnd) {
    Turn turn;
    ThreadPool pool;
    pool.add_task(RequestTask{hold_until_released, &turn, "", "req_sys_verify"});
    ASSERT_TRUE(wait_until([&] { return pool.busy() == 1; }, 2000));
    int calls = 0;
    // The blocked task ends only at the third call, as a wait that began
    // after the first cancel would.
    pool.stop([&] {
        if (++calls == 3) turn.release.store(true);
    });
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(pool.stopping());
}

TEST(RequestPoolStop, StopsIdleWorkersWithoutTheCallbacksHelp) {
    // The callback here could end no wait: idle workers must end on the stop
    // itself, also right after the start, while one may still be between its
    // test of the flag and its wait. How often the callback runs meanwhile is
    // up to the scheduler.
    for (int round = 0; round < 50; ++round) {
        ThreadPool pool;
        pool.stop([] {});
        EXPECT_EQ(pool.busy(), 0u) << "round " << round;
    }
}

}  // namespace
