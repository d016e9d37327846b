// Device faults against a connection's FingePrint on the simulated mouse: the
// mouse unplugged or suspended while a request waits for a finger or between
// two touches, and every vendor call failing once. Each fault gets the answer
// that its outcome calls for, nothing stays blocked, and the service works
// again once the mouse is back.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "device_state.h"
#include "session_support.h"
#include "sm_crypto.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core_test::status_json;
using session_test::answer_json;
using session_test::hex;

const std::string kOffline = status_json(5011, "未检测到设备,请重新拔插设备！");
const std::string kOnline = status_json(5000, "设备已连接上");
const std::string kStarted = answer_json(5111, nullptr);
const std::string kSysVerify = R"({"req_cmd":"req_sys_verify"})";
const std::string kMouseInfo = R"({"req_cmd":"req_getMouseInfo"})";
const std::string kVersion = R"({"req_cmd":"req_device_version"})";
const std::string kVersionAnswer = "{\n    \"deviceVersion\": \"1.0.0\"\n}";

std::string enrol_request(const std::string& uid) {
    return R"({"req_cmd":"req_registerUser","uid":")" + uid + R"(","fingerName":"thumb"})";
}

std::string auth_request(const std::string& uid, const std::string& challenge = "",
                         const std::string& sm4 = "") {
    return R"({"req_cmd":"req_startUafAuth","uid":")" + uid + R"(","challengevalue":")" + challenge +
           R"(","sm4Str":")" + sm4 + "\"}";
}

// An authentication whose challenge the secure element can decrypt and sign,
// so that every call of the signing chain is reached.
std::string signable_auth_request(const std::string& uid) {
    const auto sm4_key = smcrypto::random_bytes(16);
    const auto key_cipher = smcrypto::encrypt(fpsim::device_public_key(), hex(sm4_key));
    std::string padded = hex(smcrypto::random_bytes(16));
    std::transform(padded.begin(), padded.end(), padded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    padded.append(16, '\x10');
    const auto challenge_cipher = smcrypto::sm4_ecb_encrypt(sm4_key, padded);
    return auth_request(uid, hex(challenge_cipher), "04" + hex(key_cipher));
}

bool contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// Set once a case of this file has made a FingePrint in this process.
bool g_constructed = false;

// What only the first construction in a process does, when its vendor calls
// fail. Needs a process of its own (ctest runs one per case).
class FirstConstruction : public core_test::ServiceTest {
protected:
    void SetUp() override {
        if (g_constructed) GTEST_SKIP() << "a FingePrint was made in this process already";
        g_constructed = true;
        ServiceTest::SetUp();
    }
};

TEST_F(FirstConstruction, FailedSetUpCallsAreRetriedSoDeviceEventsStillArrive) {
    write_config(R"(<App log_type="LOG_FILE" log_level="LOG_DEBUG" FILENAME="fpmouse.log"/>)");
    for (const char* function : {"fp_init", "fp_log_option", "fp_log_open", "fp_notify"}) {
        ASSERT_TRUE(fpsim::fail_next(function, -1, 1));
    }
    FingePrint& first = start();
    EXPECT_EQ(core_test::ask(first, "req_device_version"), kVersionAnswer);

    // The next connection sets up what failed; the configuration stays applied once.
    finger_.reset();
    FingePrint& second = start();
    EXPECT_EQ(fpsim::call_count("fp_init"), 2);
    EXPECT_EQ(fpsim::call_count("fp_notify"), 2);
    EXPECT_EQ(fpsim::call_count("fp_log_open"), 1);
    m_need_sleep.store(false);
    fpsim::plug();
    EXPECT_TRUE(m_need_sleep.load()) << "the attach never reached the service";
    const auto start_time = Clock::now();
    EXPECT_EQ(core_test::ask(second, "req_device_version"), kVersionAnswer);
    EXPECT_GE(Clock::now() - start_time, 2s);

    finger_.reset();
    start();
    EXPECT_EQ(fpsim::call_count("fp_init"), 2);
    EXPECT_EQ(fpsim::call_count("fp_notify"), 2) << "registered once it succeeded";
}

class DeviceFaults : public session_test::SessionTest {
protected:
    void SetUp() override {
        g_constructed = true;
        SessionTest::SetUp();
    }

    // A new connection on a fresh mouse that holds one finger, "amy-thumb";
    // short count-downs.
    void fresh() {
        restart(2);
        ASSERT_TRUE(fpsim::enroll_direct("amy", "thumb", 1, "amy-thumb"));
    }

    void begin_enrolment(const std::string& uid) { ASSERT_EQ(send(enrol_request(uid)), kStarted); }

    // The answer to `json` and how long it took to come.
    std::string timed(const std::string& json, Clock::duration& took) {
        const auto start = Clock::now();
        std::string answer = send(json);
        took = Clock::now() - start;
        return answer;
    }

    // The mouse's identity answered afresh, and the sensor closed after it.
    void expect_mouse_info() {
        const std::string info = send(kMouseInfo);
        EXPECT_TRUE(contains(info, "\"deviceId\": \"" + hex(fpsim::serial_id()) + "\"")) << info;
        EXPECT_TRUE(contains(info, "\"statusCode\": 5000")) << info;
        EXPECT_FALSE(finger_->sensor_open());
    }

    // Unplugged, every request is told so. Once the mouse is back the first
    // open pauses 2 s, a "req_sys_verify" that makes it is answered as the
    // device being online, the identity emptied by the detach is read again,
    // and a verification waits for a finger as before.
    void expect_recovery_after_replug() {
        EXPECT_EQ(send(R"({"req_cmd":"req_getUserList"})"), kOffline);
        fpsim::plug();
        Clock::duration took{};
        EXPECT_EQ(timed(kSysVerify, took), kOnline);
        EXPECT_GE(took, 2s) << "the first open after the re-attach pauses";

        const int serial_reads = fpsim::call_count("fp_innoGet_SUID");
        const auto start = Clock::now();
        expect_mouse_info();
        EXPECT_LT(Clock::now() - start, 2s) << "only the first open pauses";
        EXPECT_EQ(fpsim::call_count("fp_innoGet_SUID"), serial_reads + 1);

        const std::string matched = send_touch(kSysVerify, "amy-thumb");
        EXPECT_TRUE(contains(matched, "\"uid\": \"amy\"")) << matched;
    }
};

// A request that waits for a finger, and how each fault ends its wait.
struct WaitCase {
    const char* name;
    bool enrolment;  // an enrolment is begun first and the request is a touch
    std::string request;
    std::string unplugged;  // the answer when the mouse goes away
    std::string suspended;  // the answer when it is suspended; "" : none
    bool open_after_suspend;
    const std::atomic<bool>* busy;
};

std::vector<WaitCase> wait_cases() {
    return {{"enrolment touch", true, enrol_request("bob"), answer_json(5203, "指纹录入失败", "0.0"), "", true,
             &m_enrolling},
            {"req_sys_verify", false, kSysVerify, answer_json(5002, nullptr), "{}", false, &m_verifying},
            {"req_startUafAuth", false, auth_request("amy"), answer_json(5102, "对比失败"), "", true, &m_verifying}};
}

TEST_F(DeviceFaults, UnplugDuringAWaitAnswersTheUsbErrorAndTheServiceRecoversOnReplug) {
    for (const WaitCase& c : wait_cases()) {
        SCOPED_TRACE(c.name);
        fresh();
        if (c.enrolment) begin_enrolment("bob");
        submit(c.request);
        ASSERT_TRUE(fpsim::wait_for_waiter(5000)) << "no sensor wait";
        fpsim::unplug();
        EXPECT_EQ(core_test::wait_answer(*finger_, 5000), c.unplugged);
        EXPECT_FALSE(fpsim::waiting());
        EXPECT_FALSE(finger_->sensor_open());
        EXPECT_FALSE(m_has_suid.load()) << "the detach empties the identity caches";
        expect_recovery_after_replug();
    }
}

TEST_F(DeviceFaults, UnplugBetweenTwoTouchesEndsTheEnrolmentAndANewOneBeginsOnceTheMouseIsBack) {
    for (bool back_before_touch : {false, true}) {
        SCOPED_TRACE(back_before_touch ? "back before the next touch" : "still away at the next touch");
        fresh();
        const std::string request = enrol_request("bob");
        begin_enrolment("bob");
        ASSERT_EQ(send_touch(request, "bob-thumb"), answer_json(5000, nullptr, "0.25"));
        fpsim::unplug();
        if (back_before_touch) fpsim::plug();

        // The sensor is still marked open, so the touch tries no open: its
        // work mode call meets the lost device. That handle is dead for good,
        // so the sensor is closed rather than kept for a next touch.
        EXPECT_EQ(send(request), answer_json(5015, nullptr, "0.25"));
        EXPECT_FALSE(finger_->sensor_open()) << "a touch request after the USB error would fail again";
        if (!back_before_touch) {
            EXPECT_EQ(send(request), kOffline);
            fpsim::plug();
        }

        Clock::duration took{};
        EXPECT_EQ(timed(request, took), kStarted) << "the re-open ended the old enrolment";
        EXPECT_GE(took, 2s);
        EXPECT_EQ(send_touch(request, "bob-thumb"), answer_json(5000, nullptr, "0.25"));
    }
}

TEST_F(DeviceFaults, SuspendCancelsAWaitAndResumeMakesTheNextOpenPause) {
    for (const WaitCase& c : wait_cases()) {
        SCOPED_TRACE(c.name);
        fresh();
        if (c.enrolment) begin_enrolment("bob");
        submit(c.request);
        ASSERT_TRUE(fpsim::wait_for_waiter(5000)) << "no sensor wait";
        fpsim::suspend();
        ASSERT_TRUE(wait_until_done()) << "the suspend never ended the request";
        EXPECT_EQ(core_test::wait_answer(*finger_, 0), c.suspended);
        EXPECT_FALSE(fpsim::waiting()) << "the suspend cancelled the wait";
        EXPECT_TRUE(c.busy->load()) << "a cancelled wait leaves its busy flag set";
        EXPECT_EQ(finger_->sensor_open(), c.open_after_suspend);
        EXPECT_FALSE(m_need_sleep.load()) << "a suspend alone asks for no pause";

        fpsim::resume();
        EXPECT_TRUE(m_need_sleep.load());
        Clock::duration took{};
        EXPECT_EQ(timed(kVersion, took), kVersionAnswer);
        if (c.open_after_suspend) {
            EXPECT_LT(took, 2s) << "the sensor was still open: no open, no pause";
            EXPECT_EQ(timed(kVersion, took), kVersionAnswer);
        }
        EXPECT_GE(took, 2s) << "the first open after the resume pauses";
        EXPECT_FALSE(m_need_sleep.load());
    }
}

// The answer expected while a call fails: the whole text, or pieces of it.
struct Expected {
    bool whole;
    std::vector<std::string> texts;
};
Expected is(std::string text) { return {true, {std::move(text)}}; }
Expected has(std::vector<std::string> pieces) { return {false, std::move(pieces)}; }

struct FailCase {
    const char* function;
    int code;
    int count;                             // calls that fail, from the arming on
    std::function<void()> lead_up;         // requests run before the failure is armed
    std::function<std::string()> request;  // meets the failure; its answer
    Expected answer;
    bool open_after;
};

TEST_F(DeviceFaults, EveryVendorCallFailingOnceIsAnsweredAndTheNextRequestWorks) {
    auto sent = [this](std::string json) { return [this, json] { return send(json); }; };
    auto touched = [this](std::string json, const char* finger) {
        return [this, json, finger] { return send_touch(json, finger); };
    };
    auto enrolment = [this](int touches) {
        return [this, touches] {
            fpsim::set_enroll_max(touches);
            begin_enrolment("bob");
        };
    };
    auto detached = [] { fpsim::emit_event(FP_EVENT_DETACH); };
    auto nothing = [] {};
    const std::string enrol = enrol_request("bob");
    const std::string sign_info = R"({"req_cmd":"req_getSignInfo","deviceInfo":"abc"})";
    const Expected unsigned_auth = has({"\"signInfo\": \"\",", "\"statusCode\": 5000"});
    const Expected device_error = is(status_json(5120, "指纹设备错误"));

    const FailCase cases[] = {
        {"fp_open", -12, 1, nothing, sent(kVersion), is(kOffline), false},
        {"fp_close", -1, 1, nothing, sent(kVersion), is(kVersionAnswer), false},
        // The five reads after the open ignore their results; the sixth is the answer's.
        {"fp_inno_get_version", -1, 6, nothing, sent(kVersion), is("{\n    \"deviceVersion\": \"0.0.0\"\n}"),
         false},
        {"fp_innoGet_SUID", -1, 1, detached, sent(kMouseInfo), is(status_json(5301, "获取设备标识失败")), false},
        {"fp_create_key_2", -1, 1, detached, sent(kMouseInfo), is(status_json(5301, "获取设备标识失败")), false},
        {"fp_download_priv_key_se", -1, 1, detached, sent(sign_info),
         has({"\"manuPubkey\": \"\",", "\"statusCode\": 5000"}), false},
        {"fp_download_pub_key_se", -1, 1, detached, sent(sign_info),
         has({"\"manuPubkey\": \"\",", "\"statusCode\": 5000"}), false},
        {"fp_employ_priv_key_sign_data", -1, 1, nothing, sent(sign_info), is(status_json(5302, "设备签名失败")),
         false},
        {"fp_employ_priv_key_decrypt_data", -1, 1, nothing, touched(signable_auth_request("amy"), "amy-thumb"),
         unsigned_auth, false},
        {"fp_kestal_dwKeySM4", -1, 1, nothing, touched(signable_auth_request("amy"), "amy-thumb"), unsigned_auth,
         false},
        {"fp_employ_sm4_decrypt_data", -1, 1, nothing, touched(signable_auth_request("amy"), "amy-thumb"),
         unsigned_auth, false},
        {"fp_employ_priv_key3_sign_data", -1, 1, nothing, touched(signable_auth_request("amy"), "amy-thumb"),
         unsigned_auth, false},
        {"fp_enroll_begin_Kestal", -1, 1, nothing, sent(enrol), device_error, true},
        {"fp_enroll_set_workmode", -1, 1, enrolment(4), sent(enrol), is(answer_json(5015, nullptr, "0.0")), true},
        {"fp_enroll_set_workmode", -12, 1, enrolment(4), sent(enrol), is(answer_json(5015, nullptr, "0.0")),
         false},
        {"fp_enroll_timedwait_Kestal", -12, 1, enrolment(4), sent(enrol),
         is(answer_json(5203, "指纹录入失败", "0.0")), false},
        // A finishing call that fails is no completion: the touch only counts.
        {"fp_enroll_end_Kestal", -1, 1, enrolment(1), touched(enrol, "bob-thumb"),
         is(answer_json(5000, nullptr, "0.25")), true},
        {"fp_enrolled_pbKey", -1, 1, enrolment(1), touched(enrol, "bob-thumb"),
         is(answer_json(5000, nullptr, "0.25")), true},
        {"fp_verify_set_workmode_Kestal", -1, 1, nothing, sent(kSysVerify), device_error, false},
        {"fp_verify_timedwait_Kestal", -12, 1, nothing, sent(kSysVerify), is(answer_json(5002, nullptr)), false},
        {"fp_verify_timedwait_Kestal", -1, 1, nothing, sent(kSysVerify), is("{}"), false},
        {"fp_verify_set_workmode_Kestal_UID", -1, 1, nothing, sent(auth_request("amy")), device_error, false},
        {"fp_verify_timedwait_Kestal_UID", -12, 1, nothing, sent(auth_request("amy")),
         is(answer_json(5102, "对比失败")), false},
        {"fp_schedule_cancel", -1, 1, nothing, touched(kSysVerify, "amy-thumb"), has({"\"uid\": \"amy\""}), false},
        {"fp_sync_inno_uid", -1, 1, nothing, sent(R"({"req_cmd":"req_getUserList"})"),
         is(status_json(5901, "获取用户列表失败")), false},
        {"fp_sync_finger_by_uid", -1, 1, nothing, sent(R"({"req_cmd":"req_getFingerList","uid":"amy"})"),
         is("{\n    \"data\": [],\n    \"statusCode\": 5000,\n    \"message\": \"操作成功\"\n}"), false},
        {"fp_delete_fid_se", -1, 1, nothing,
         sent(R"({"req_cmd":"req_deleteFinger","uid":"amy","fingerName":"thumb"})"),
         has({"\"uid\": \"amy\"", "\"statusCode\": 5001,\n    \"message\": \"操作失败\""}), false},
        {"fp_delete_uid_se", -1, 1, nothing, sent(R"({"req_cmd":"req_deleteUser","uid":"amy"})"),
         is("{\n    \"data\": false,\n    \"statusCode\": 5001,\n    \"message\": \"操作失败\"\n}"), false},
        // The failed cancel leaves the verification waiting until the stop
        // cancels again; the stop still reports its first cancel's failure.
        {"fp_cancel", -1, 1,
         [this] {
             submit(kSysVerify);
             EXPECT_TRUE(fpsim::wait_for_waiter(5000));
         },
         [this] {
             submit(R"({"req_cmd":"req_stopCapture"})");
             EXPECT_EQ(core_test::wait_answer(*finger_), "{}") << "the repeated cancel ends the wait";
             return core_test::wait_answer(*finger_);
         },
         is("{\n    \"statusCode\": 5001,\n    \"message\": \"操作失败\",\n    \"data\": false\n}"), false},
    };

    for (const FailCase& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " returning " + std::to_string(c.code));
        fresh();
        c.lead_up();
        const int before = fpsim::call_count(c.function);
        ASSERT_TRUE(fpsim::fail_next(c.function, c.code, c.count));
        const std::string answer = c.request();
        EXPECT_GE(fpsim::call_count(c.function) - before, c.count) << "the requests never reached the call";
        if (c.answer.whole) {
            EXPECT_EQ(answer, c.answer.texts.front());
        } else {
            for (const std::string& piece : c.answer.texts) EXPECT_TRUE(contains(answer, piece)) << answer;
        }
        EXPECT_EQ(finger_->sensor_open(), c.open_after);
        EXPECT_FALSE(fpsim::waiting()) << "a sensor wait was left behind";
        expect_mouse_info();
    }
}

}  // namespace
