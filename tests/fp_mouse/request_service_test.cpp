// The request service on the simulated mouse: intake, the runner's turn and
// drop rules, the response list, the configuration, the log-size guard and
// teardown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "../base/capture.h"
#include "core_support.h"
#include "device_state.h"
#include "log_capture.h"
#include "text_count.h"
#include "logger.h"

namespace {

using namespace core_test;
using Clock = std::chrono::steady_clock;

// The answer to req_device_offline. With the device unplugged, every command tried below gets this
// answer too.
const std::string kOffline = status_json(5011, "未检测到设备,请重新拔插设备！");
// The answer that the first req_sys_verify after an attach must give.
const std::string kOnline = status_json(5000, "设备已连接上");

// The service's answer to req_device_version, with its four-space indent. For example, after
// set_version(1, 2, 3) the value is "1.2.3".
std::string version_json(const std::string& version) {
    return "{\n    \"deviceVersion\": \"" + version + "\"\n}";
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, because the
// iterator range on the failed stream is empty.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Intake : public ServiceTest {};

// The refused texts are plain text, an array, a string, a number, an object with text after it,
// and the empty string. None of them is a JSON object.
TEST_F(Intake, RefusesTextThatIsNotAJsonObjectAndPrintsWhatItDecoded) {
    FingePrint& finger = start();
    const char* const refused[] = {"not json", "[1,2]", "\"req_device_version\"", "42",
                                   "{\"req_cmd\":\"req_device_version\"} x", ""};
    for (const char* text : refused) {
        // Standard output is captured again for each text, so each search sees only that text's
        // printout.
        FdCapture out(stdout);
        EXPECT_EQ(finger.submit_request(b64(text)), -1) << text;
        EXPECT_NE(out.text().find(std::string(text) + "\nDestroy start\nDestroy end\n"),
                  std::string::npos)
            << "decoded text, then the document's release, for " << text;
    }
    {
        FdCapture out(stdout);
        // An array nested 300000 deep is refused too. Its printout is captured only to keep it out
        // of the test output.
        EXPECT_EQ(finger.submit_request(b64(std::string(300000, '['))), -1);
    }
    // Nothing was queued: the next request is the only one answered.
    fpsim::set_version(1, 2, 3);
    EXPECT_EQ(ask(finger, "req_device_version"), version_json("1.2.3"));
    // An empty string from next_response means the list holds nothing beyond the version answer.
    EXPECT_EQ(finger.next_response(), "");
}

// A missing req_cmd, a numeric one, an unknown one and an upper-case one are all accepted with 0,
// yet none gets an answer. Command matching is therefore case-sensitive.
TEST_F(Intake, RequestsWithoutAKnownCommandAreRunButNotAnswered) {
    FingePrint& finger = start();
    fpsim::set_version(2, 3, 4);
    const char* const unanswered[] = {"{}", R"({"req_cmd":5})", R"({"req_cmd":"req_nothing"})",
                                      R"({"req_cmd":"REQ_DEVICE_VERSION"})"};
    // The capture starts before the loop, so it counts the pop lines of all eight tasks, two per
    // text.
    LogCapture log;
    size_t tasks = 0;
    for (const char* text : unanswered) {
        EXPECT_EQ(finger.submit_request(b64(text)), 0) << text;
        // Runs after the unanswered one: its answer is the only one queued.
        EXPECT_EQ(ask(finger, "req_device_version"), version_json("2.3.4")) << text;
        EXPECT_EQ(finger.next_response(), "") << text;
        // Intake drops a request while two are counted: the next pair goes
        // once both of this one have been uncounted.
        tasks += 2;
        // After the n-th text, 2n pop lines must have appeared before the next pair is sent. For
        // example, the third text needs 6.
        ASSERT_TRUE(log.wait_for("pop size _queue_num =", tasks)) << text;
    }
}

// deviceInfo is a number where a string belongs. The request still ends with status 5000 rather
// than being refused.
TEST_F(Intake, WrongTypedFieldReadsAsAbsent) {
    FingePrint& finger = start();
    ASSERT_EQ(finger.submit_request(b64(R"({"req_cmd":"req_getSignInfo","deviceInfo":17})")), 0);
    const std::string answer = wait_answer(finger);
    EXPECT_NE(answer.find("\"statusCode\": 5000"), std::string::npos) << answer;
}

class Runner : public ServiceTest {};

// Both requests are sent without waiting in between, and the answers come out in submission order:
// offline first, then version.
TEST_F(Runner, TwoRequestsSentTogetherAreAnsweredInOrder) {
    FingePrint& finger = start();
    fpsim::set_version(1, 0, 12);
    ASSERT_EQ(finger.submit_request(request_for("req_device_offline")), 0);
    ASSERT_EQ(finger.submit_request(request_for("req_device_version")), 0);
    EXPECT_EQ(wait_answer(finger), kOffline);
    EXPECT_EQ(wait_answer(finger), version_json("1.0.12"));
}

// After the attach, the first request sits in the pause while the second waits. The two sends that
// follow return 0, yet they are never answered.
TEST_F(Runner, DropsAThirdRequestWhileTwoRunAndPausesTheFirstOpenAfterAnAttach) {
    FingePrint& finger = start();
    fpsim::set_version(1, 0, 12);
    fpsim::emit_event(FP_EVENT_ATTACH);
    LogCapture log;
    const auto sent = Clock::now();
    ASSERT_EQ(finger.submit_request(request_for("req_device_version")), 0);  // pauses 2 s
    ASSERT_EQ(finger.submit_request(request_for("req_device_offline")), 0);  // waits its turn
    // Waiting for the log to show two counted tasks keeps the drops below from depending on
    // timing.
    ASSERT_TRUE(log.wait_for("]: size _queue_num =2\n")) << "both are counted";
    EXPECT_EQ(finger.submit_request(request_for("req_stopCapture")), 0);  // dropped
    EXPECT_EQ(finger.submit_request(request_for("req_device_online")), 0);  // dropped

    EXPECT_EQ(wait_answer(finger), version_json("1.0.12"));
    // The time since the first send covers the attach pause.
    EXPECT_GE(Clock::now() - sent, std::chrono::seconds(2));
    EXPECT_EQ(wait_answer(finger), kOffline);

    // The pause is consumed by the open that followed it. A request that
    // intake had kept would be answered before this one.
    const auto again = Clock::now();
    EXPECT_EQ(ask(finger, "req_device_version"), version_json("1.0.12")) << "a dropped request was answered";
    // Taking under 2 s shows that the attach pause was used only once.
    EXPECT_LT(Clock::now() - again, std::chrono::seconds(2)) << "it paused again";
    EXPECT_EQ(finger.next_response(), "") << "a dropped request was answered";
}

// A worker can be descheduled between the steps that uncount its finished
// task; the hook parks every worker there for a while.
TEST_F(Runner, AClientThatWaitsForEachAnswerLosesNoRequest) {
    // The hook runs inside each worker while it uncounts a finished task. It holds the worker
    // there for 300 ms per task.
    ThreadPool::s_uncount_hook = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    FingePrint& finger = start();
    fpsim::set_version(1, 0, 12);
    for (int i = 0; i < 4; ++i) {
        // Each request goes out only after the previous answer has come. A dropped request fails
        // its comparison.
        EXPECT_EQ(ask(finger, "req_device_version", 3000), version_json("1.0.12")) << "request " << i;
    }
    finger_.reset();  // joins the workers before the hook goes
    ThreadPool::s_uncount_hook = nullptr;
}

// After an attach, req_sys_verify answers kOnline only once the pause is over. Afterwards
// m_need_sleep is clear and the sensor is closed.
TEST_F(Runner, FirstSysVerifyAfterAnAttachIsAnsweredAsDeviceOnline) {
    FingePrint& finger = start();
    fpsim::emit_event(FP_EVENT_ATTACH);
    const auto sent = Clock::now();
    EXPECT_EQ(ask(finger, "req_sys_verify"), kOnline);
    EXPECT_GE(Clock::now() - sent, std::chrono::seconds(2));
    EXPECT_FALSE(m_need_sleep.load());
    EXPECT_FALSE(fpsim::is_open());
}

// Waits until `text` shows in the log; the log so far.
std::string log_with(const LogCapture& log, const std::string& text) {
    // Polls every 2 ms for up to 5 s. On time-out it returns what was logged, and the caller's
    // ordered search then reports the missing step.
    const auto end = Clock::now() + std::chrono::seconds(5);
    std::string all = log.text();
    while (all.find(text) == std::string::npos && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        all = log.text();
    }
    return all;
}

// Checks the order of the logged steps and the level tag on the line of each step.
TEST_F(Runner, LogsItsStepsInOrderAtInfoBetweenTheWorkersDebugLines) {
    FingePrint& finger = start();
    LogCapture log;
    fpsim::reset_call_counts();
    EXPECT_EQ(ask(finger, "req_device_offline"), kOffline);
    const std::string text = log_with(log, "]: work done. \n");

    struct Step {
        const char* text;
        const char* level;
    };
    const Step steps[] = {
        {"]: excuting work... \n", "][DEBUG]["},
        {"size _queue_num =1\n", "][DEBUG]["},
        {"cmd start=>req_device_offline\n", "][INFO]["},
        {"m_need_sleep start=>\n", "][INFO]["},
        {"open start=>\n", "][INFO]["},
        {"open ok=>\n", "][INFO]["},
        {"startcmd=>req_device_offline ***********\n", "][INFO]["},
        {"jason =>{", "][DEBUG]["},
        {"m_response_quene size =>1\n", "][INFO]["},
        {"pop size _queue_num =0\n", "][DEBUG]["},
        {"]: work done. \n", "][DEBUG]["},
    };
    // from moves past each match, so each step must come after the one before it. For example,
    // "open ok=>" found before "open start=>" would fail the search.
    size_t from = 0;
    for (const Step& step : steps) {
        const size_t at = text.find(step.text, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << step.text << text;
        // rfind finds the newline before the step, and the line starts just after it. When the
        // step is on the first line, npos + 1 wraps to 0. The level tag must lie between the line
        // start and the step's text.
        const size_t line = text.rfind('\n', at) + 1;
        EXPECT_NE(text.substr(line, at - line).find(step.level), std::string::npos)
            << step.text << " expected at " << step.level;
        from = at + 1;
    }
    // Counts were reset just before the request, so all five version reads belong to this one
    // request.
    EXPECT_EQ(fpsim::call_count("fp_inno_get_version"), 5) << "five reads after the open";

    // A capture stop opens the sensor without the version reads.
    fpsim::reset_call_counts();
    // Any non-empty answer is enough here, since only the sensor calls are checked.
    EXPECT_NE(ask(finger, "req_stopCapture"), "");
    EXPECT_EQ(fpsim::call_count("fp_open"), 1);
    EXPECT_EQ(fpsim::call_count("fp_inno_get_version"), 0);
}

TEST_F(Runner, KeepsTheNewestFourAnswers) {
    FingePrint& finger = start();
    LogCapture log;
    FdCapture out(stdout);
    for (int i = 1; i <= 5; ++i) {
        fpsim::set_version(1, 0, static_cast<uint8_t>(i));
        // The count is taken before sending, so the wait below ends on this request's close and
        // not on an earlier one.
        const int closes = fpsim::call_count("fp_close");
        ASSERT_EQ(finger.submit_request(request_for("req_device_version")), 0);
        // The handler's close is its last sensor call.
        const auto end = Clock::now() + std::chrono::seconds(30);
        // Polls fp_close for up to 30 s. Sending the next request only after this close keeps the
        // five answers in version order.
        while (fpsim::call_count("fp_close") == closes && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_GT(fpsim::call_count("fp_close"), closes) << "request " << i << " never ended";
    }
    // Five queue-size lines mean every answer reached the list before any is read.
    ASSERT_TRUE(log.wait_for("m_response_quene size =>", 5)) << "five answers queued";
    for (int i = 2; i <= 5; ++i) {
        // next_response gives base64, hence the decode. Version 1.0.1 was pushed out by the fifth
        // answer.
        EXPECT_EQ(base64_decode(finger.next_response()), version_json("1.0." + std::to_string(i)));
    }
    EXPECT_EQ(finger.next_response(), "");
    const std::string printed = out.text();
    const size_t first = printed.find("the list is full \n");
    EXPECT_NE(first, std::string::npos);
    // The message must appear once, when the fifth answer found four already queued.
    EXPECT_EQ(printed.find("the list is full ", first + 1), std::string::npos) << "printed twice";
}

// After unplug, every listed command answers kOffline. The sensor is neither opened nor closed.
TEST_F(Runner, UnpluggedDeviceAnswersEveryCommandAsOffline) {
    FingePrint& finger = start();
    fpsim::unplug();
    fpsim::reset_call_counts();
    for (const char* cmd : {"req_device_version", "req_device_online", "req_getMouseInfo",
                            "req_getClientInfo", "req_getSignInfo", "req_stopCapture",
                            "req_getUserList"}) {
        EXPECT_EQ(ask(finger, cmd), kOffline) << cmd;
    }
    EXPECT_FALSE(finger.sensor_open());
    EXPECT_EQ(fpsim::call_count("fp_close"), 0) << "a sensor that never opened is not closed";
}

TEST_F(Runner, NotesAMissingLogFileOnStandardOutput) {
    FingePrint& finger = start();
    FdCapture out(stdout);
    EXPECT_EQ(ask(finger, "req_device_offline"), kOffline);
    // With no log file in place, the request reports the failed open on standard output.
    EXPECT_NE(out.text().find("Open file  fail!\n"), std::string::npos);
}

TEST_F(Runner, EmptiesTheLogFileOnlyAboveFourMebibytes) {
    write_config(R"(<App log_type="LOG_FILE" log_level="LOG_ERROR" FILENAME="fpmouse.log"/>)");
    FingePrint& finger = start();
    const std::string log = dir_ + "/fpmouse.log";
    ASSERT_TRUE(std::filesystem::exists(log));

    // 4194304 bytes is exactly 4 MiB, which stays untouched.
    std::filesystem::resize_file(log, 4194304);
    EXPECT_EQ(ask(finger, "req_device_offline"), kOffline);
    EXPECT_EQ(std::filesystem::file_size(log), 4194304u) << "a file at the limit is kept";

    // One byte over the limit, and the next request empties the file.
    std::filesystem::resize_file(log, 4194305);
    EXPECT_EQ(ask(finger, "req_device_offline"), kOffline);
    EXPECT_EQ(std::filesystem::file_size(log), 0u);

    // The logger goes on writing into the emptied file.
    LOGE("after the guard\n");
    EXPECT_NE(file_text(log).find("after the guard"), std::string::npos);
}

// ---------------------------------------------------------------- configuration

struct ConfigCase {
    // Suffix of the test name, also what PrintTo shows.
    const char* name;
    std::string apps;      // "App" elements; none: no "Configure.xml"
    // Expected log_threshold_value() after start.
    int threshold;
    const char* log_file;  // file that takes the log, "" for none
    // Expected fp_log_open calls, and btl.txt must exist exactly when this is 1.
    int vendor_log_opens;  // "btl.txt"
};

// Lets gtest print a failing case by its name.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigApplied : public ServiceTest, public testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigApplied, FirstRecordSetsThresholdLogFileAndVendorLog) {
    const ConfigCase& c = GetParam();
    // An empty apps string writes no Configure.xml, which is the no_file case.
    if (!c.apps.empty()) write_config(c.apps);
    FingePrint& finger = start();
    EXPECT_EQ(log_threshold_value(), c.threshold);
    EXPECT_EQ(fpsim::call_count("fp_log_open"), c.vendor_log_opens);
    // Each vendor log open comes with two fp_log_option calls.
    EXPECT_EQ(fpsim::call_count("fp_log_option"), 2 * c.vendor_log_opens);
    EXPECT_EQ(std::filesystem::exists(dir_ + "/btl.txt"), c.vendor_log_opens == 1);
    EXPECT_EQ(ask(finger, "req_device_offline"), kOffline);

    // The table shows that SEV_DEBUG and SEV_INFO let the info-level step line into the file and
    // SEV_ERROR does not, hence the comparison.
    if (*c.log_file != '\0') {
        const std::string text = file_text(dir_ + "/" + c.log_file);
        EXPECT_EQ(text.find("cmd start=>req_device_offline") != std::string::npos,
                  c.threshold >= SEV_INFO)
            << text;
    }
    // Neither file named in the table may appear unless it is this case's own, so b.log from the
    // ignored second record must not exist.
    for (const char* other : {"a.log", "b.log"}) {
        if (std::string(other) != c.log_file) {
            EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + other)) << other;
        }
    }
}

// Only debug-to-file opens the vendor log. An unlisted or empty level falls to SEV_ERROR, and a
// missing configuration gives SEV_INFO.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigApplied,
    testing::Values(
        ConfigCase{"no_file", "", SEV_INFO, "", 0},
        ConfigCase{"debug_to_file",
                   R"(<App log_type="LOG_FILE" log_level="LOG_DEBUG" FILENAME="a.log"/>)",
                   SEV_DEBUG, "a.log", 1},
        ConfigCase{"info_to_file",
                   R"(<App log_type="LOG_FILE" log_level="LOG_INFO" FILENAME="a.log"/>)", SEV_INFO,
                   "a.log", 0},
        ConfigCase{"error_to_file",
                   R"(<App log_type="LOG_FILE" log_level="LOG_ERROR" FILENAME="a.log"/>)",
                   SEV_ERROR, "a.log", 0},
        ConfigCase{"debug_to_console", R"(<App log_type="LOG_CONSOLE" log_level="LOG_DEBUG"/>)",
                   SEV_DEBUG, "", 0},
        // A log file that cannot be opened leaves the vendor log shut too.
        ConfigCase{"debug_to_unopenable_file",
                   R"(<App log_type="LOG_FILE" log_level="LOG_DEBUG" FILENAME="none/a.log"/>)",
                   SEV_DEBUG, "", 0},
        ConfigCase{"unlisted_level", R"(<App log_type="LOG_CONSOLE" log_level="LOG_WARN"/>)",
                   SEV_ERROR, "", 0},
        ConfigCase{"empty_level", "<App/>", SEV_ERROR, "", 0},
        ConfigCase{"second_record_ignored",
                   R"(<App log_type="LOG_CONSOLE" log_level="LOG_INFO"/>)"
                   R"(<App log_type="LOG_FILE" log_level="LOG_DEBUG" FILENAME="b.log"/>)",
                   SEV_INFO, "", 0}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- teardown

class Teardown : public ServiceTest {};

// One request is in the attach pause and the next has logged its start. Destroying the service
// must end both before any sensor open.
TEST_F(Teardown, RequestsNotYetAtTheirHandlerGiveUpWhenTheServiceEnds) {
    FingePrint& finger = start();
    fpsim::emit_event(FP_EVENT_ATTACH);
    LogCapture log;
    ASSERT_EQ(finger.submit_request(request_for("req_device_version")), 0);  // in the pause
    ASSERT_EQ(finger.submit_request(request_for("req_getMouseInfo")), 0);    // waits its turn
    ASSERT_TRUE(log.wait_for("m_need_sleep start=>")) << log.text();
    ASSERT_TRUE(log.wait_for("cmd start=>req_getMouseInfo\n")) << log.text();
    fpsim::reset_call_counts();

    finger_.reset();
    // A single pause line means the second request gave up before its pause.
    EXPECT_EQ(count_of(log.text(), "m_need_sleep start=>"), 1u) << "the waiting request paused as well";
    EXPECT_EQ(fpsim::call_count("fp_open"), 0) << "a request opened the sensor while stopping";
    EXPECT_FALSE(fpsim::is_open());
}

TEST_F(Teardown, EndsAVerificationThatWaitsForAFingerAlsoWhenTheFirstCancelMissesIt) {
    // Each pass calls start() again, since the previous pass ended with reset.
    for (bool first_cancel_misses : {false, true}) {
        FingePrint& finger = start();
        LogCapture log;
        ASSERT_EQ(finger.submit_request(request_for("req_sys_verify")), 0);
        // Up to 10 s for the verification to block in the sensor wait, before the second request
        // is sent.
        ASSERT_TRUE(fpsim::wait_for_waiter(10000)) << "no sensor wait";
        ASSERT_EQ(finger.submit_request(request_for("req_device_version")), 0);  // waits its turn
        ASSERT_TRUE(log.wait_for("cmd start=>req_device_version\n")) << log.text();
        // As if the wait had begun just after the destructor's first cancel.
        if (first_cancel_misses) {
            ASSERT_TRUE(fpsim::fail_next("fp_cancel", 0, 1));
        }
        fpsim::reset_call_counts();

        // Without the cancel repeated while it waits, the destructor would
        // wait for good.
        const auto start_time = Clock::now();
        finger_.reset();
        // The 5 s bound catches a destructor that never returns.
        EXPECT_LT(Clock::now() - start_time, std::chrono::seconds(5))
            << "first cancel misses: " << first_cancel_misses;
        EXPECT_FALSE(fpsim::waiting());
        EXPECT_FALSE(fpsim::is_open());
        // Counts were reset after the second request started, so zero opens shows it never reached
        // the sensor.
        EXPECT_EQ(fpsim::call_count("fp_open"), 0) << "the waiting request gave up";
    }
}

}  // namespace
