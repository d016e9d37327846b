// Enrolment, request by request, against the simulated mouse.
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "codec.h"
#include "device_state.h"
#include "log_capture.h"
#include "logger.h"
#include "session_support.h"
#include "sm_crypto.h"

namespace {

using session_test::answer_json;
using session_test::hex;
using session_test::member_names;

std::string register_request(const std::string& uid, const std::string& name, int key_index = 0,
                             int reg_or_add = 0) {
    return "{\"req_cmd\":\"req_registerUser\",\"uid\":\"" + uid + "\",\"fingerName\":\"" + name +
           "\",\"keyIndex\":" + std::to_string(key_index) +
           ",\"reg_or_add_keyid\":" + std::to_string(reg_or_add) + "}";
}

const std::string kStarted = answer_json(5111, nullptr);

class EnrollTest : public session_test::SessionTest {};

TEST_F(EnrollTest, FourTouchesReportProgressThenCompleteWithSignedKeys) {
    // keyIndex 258 reaches the sensor as its low byte and is echoed whole.
    const std::string request = register_request("alice", "thumb", 258);
    ASSERT_EQ(send(request), kStarted);
    for (const char* process : {"0.25", "0.5", "0.75"}) {
        EXPECT_EQ(send_touch(request, "alice-thumb"), answer_json(5000, nullptr, process));
        EXPECT_TRUE(finger_->sensor_open()) << "the sensor stays open between touches";
        EXPECT_TRUE(m_enrolling.load());
    }

    // Another request arriving while the last touch waits resets the
    // connection's finger name and key index; the touch keeps its own.
    submit(request);
    ASSERT_TRUE(fpsim::wait_for_waiter(8000));
    submit("{\"req_cmd\":\"no_such_command\"}");
    const int closes = fpsim::call_count("fp_close");
    fpsim::touch("alice-thumb");
    const std::string json = core_test::wait_answer(*finger_, 8000);
    ASSERT_FALSE(json.empty());
    // Closed before the answer came; the other request, which opens the
    // sensor again as soon as the touch is over, closes nothing.
    EXPECT_EQ(fpsim::call_count("fp_close"), closes + 1) << "the completing touch closes the sensor";
    EXPECT_NE(json.find("\"process\": 1.0,"), std::string::npos) << json;

    const auto doc = parse(json);
    EXPECT_EQ(member_names(doc), (std::vector<std::string>{"statusCode", "data"}));
    EXPECT_EQ(doc["statusCode"].GetInt(), 5000);
    const auto& data = doc["data"];
    EXPECT_EQ(member_names(data),
              (std::vector<std::string>{"process", "uid", "userfingerPub", "keyId", "devices", "fingerName",
                                        "keyIndex", "fingerSign", "statusCode", "message"}));
    EXPECT_STREQ(data["uid"].GetString(), "alice");
    EXPECT_STREQ(data["fingerName"].GetString(), "thumb");
    EXPECT_EQ(data["keyIndex"].GetInt(), 258);
    EXPECT_EQ(data["statusCode"].GetInt(), 5000);
    EXPECT_STREQ(data["message"].GetString(), "操作成功");
    const std::string device_id = hex(fpsim::serial_id());
    EXPECT_EQ(member_names(data["devices"]), (std::vector<std::string>{"deviceId", "deviceType"}));
    EXPECT_EQ(data["devices"]["deviceId"].GetString(), device_id);
    EXPECT_EQ(data["devices"]["deviceType"].GetInt(), 1);

    const auto stored = fpsim::fingers();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].uid, "alice");
    EXPECT_EQ(stored[0].name, "thumb");
    EXPECT_EQ(stored[0].key_index, 2);
    const std::string pub = data["userfingerPub"].GetString();
    const std::string key_id = data["keyId"].GetString();
    EXPECT_EQ(pub, "04" + hex(stored[0].public_key));
    EXPECT_EQ(key_id, hex(stored[0].key_id));

    // Signed with device key 2 (the "devicePub" of req_getMouseInfo).
    const auto sign = hex_to_vector(data["fingerSign"].GetString());
    EXPECT_TRUE(smcrypto::verify(fpsim::device_public_key(), smcrypto::default_user_id(),
                                 pub + key_id + device_id, sign))
        << "fingerSign " << data["fingerSign"].GetString();

    EXPECT_FALSE(m_enrolling.load());
    EXPECT_EQ(fpsim::call_count("fp_schedule_cancel"), 1) << "only the completion cancels the schedule";
    // The touch's task and the other one may both still be counted, and
    // intake drops a request while two are.
    ASSERT_TRUE(wait_until_done());
    EXPECT_EQ(send(request), answer_json(5238, "此用户已注册"));
}

TEST_F(EnrollTest, FailedFinishingCallAnswersProgressAloneAndKeepsTheEnrolmentOpen) {
    fpsim::set_enroll_max(1);
    for (int i = 0; i < 19; ++i) {
        ASSERT_TRUE(fpsim::enroll_direct("u" + std::to_string(i), "f", 0, "f" + std::to_string(i)));
    }
    const std::string request = register_request("hana", "thumb");
    ASSERT_EQ(send(request), kStarted);

    // The store fills up between the begin and the touch, so the finishing
    // call fails: no status, the count stays, the sensor stays open.
    ASSERT_TRUE(fpsim::enroll_direct("u19", "f", 0, "f19"));
    EXPECT_EQ(send_touch(request, "hana-thumb"), "{\n    \"data\": {\n        \"process\": 0.0\n    }\n}");
    EXPECT_TRUE(finger_->sensor_open());
    EXPECT_TRUE(m_enrolling.load());
    EXPECT_EQ(fpsim::call_count("fp_schedule_cancel"), 0);

    // Still open: the next request is a touch, not a new begin.
    EXPECT_EQ(send(request), answer_json(5015, nullptr, "0.0"));
    EXPECT_EQ(fpsim::call_count("fp_enroll_begin_Kestal"), 1);
}

TEST_F(EnrollTest, AddingAFingerToAListedUserLeavesOutDevices) {
    ASSERT_TRUE(fpsim::enroll_direct("bob", "thumb", 1, "bob-thumb"));
    fpsim::set_enroll_max(1);
    const std::string request = register_request("bob", "index", 4, 1);
    ASSERT_EQ(send(request), kStarted);
    const auto doc = parse(send_touch(request, "bob-index"));
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(member_names(doc["data"]),
              (std::vector<std::string>{"process", "uid", "userfingerPub", "keyId", "fingerName", "keyIndex",
                                        "fingerSign", "statusCode", "message"}));
    EXPECT_EQ(doc["data"]["process"].GetDouble(), 0.25);
    EXPECT_EQ(fpsim::fingers().size(), 2u);
}

struct BeginCase {
    const char* name;
    std::function<void()> setup;
    std::string request;
    std::string answer;
    bool open_after;
};

TEST_F(EnrollTest, ChecksAndBeginAnswerEachCase) {
    const std::string name31(31, 'n');
    const std::string uid33(33, 'u');
    const BeginCase cases[] = {
        {"listed user", [] { fpsim::enroll_direct("bob", "thumb", 1, "bob-thumb"); },
         register_request("bob", "index"), answer_json(5238, "此用户已注册"), false},
        {"name taken", [] { fpsim::enroll_direct("bob", "thumb", 1, "bob-thumb"); },
         register_request("bob", "thumb", 0, 1), answer_json(5701, "已经有相同的别名，请更换指纹别名"), false},
        {"name of 32 bytes", [] {}, register_request("carol", name31 + "n"),
         answer_json(5203, "指纹别名长度过长"), false},
        {"store full",
         [] {
             for (int i = 0; i < 20; ++i) fpsim::enroll_direct("u" + std::to_string(i), "f", 0, "f" + std::to_string(i));
         },
         register_request("dave", "thumb"), answer_json(5109, "最大存储20枚指纹，指纹已满"), false},
        {"user list unreadable", [] { fpsim::fail_next("fp_sync_inno_uid", -1); },
         register_request("dave", "thumb"), answer_json(5902, "读取用户列表失败"), false},
        {"begin fails", [] { fpsim::fail_next("fp_enroll_begin_Kestal", -1); },
         register_request("dave", "thumb"), answer_json(5120, "指纹设备错误"), true},
        {"name of 31 bytes", [] {}, register_request("carol", name31), kStarted, true},
        {"unlisted user adding", [] {}, register_request("erin", "thumb", 0, 1), kStarted, true},
    };
    for (const BeginCase& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        c.setup();
        EXPECT_EQ(send(c.request), c.answer);
        EXPECT_EQ(finger_->sensor_open(), c.open_after);
    }

    // A uid that does not fit the sensor's 32-byte field never reaches it.
    restart();
    finger_->set_current_uid("keep");
    fpsim::reset_call_counts();
    EXPECT_EQ(send(register_request(uid33, "thumb")), answer_json(5203, "指纹录入失败"));
    EXPECT_EQ(fpsim::call_count("fp_sync_inno_uid"), 0);
    EXPECT_EQ(fpsim::call_count("fp_enroll_begin_Kestal"), 0);
    EXPECT_EQ(finger_->current_uid(), "keep");
    EXPECT_FALSE(finger_->sensor_open());
}

struct TouchCase {
    const char* name;
    std::function<void()> setup;
    const char* finger;  // nullptr: no touch is made
    int result;
    std::string answer;
    bool open_after;
};

TEST_F(EnrollTest, TouchAnswersEachOutcome) {
    const std::string request = register_request("erin", "thumb");
    const TouchCase cases[] = {
        {"work mode fails", [] { fpsim::fail_next("fp_enroll_set_workmode", -1); }, nullptr, -1,
         answer_json(5015, nullptr, "0.0"), true},
        {"work mode cancelled", [] { fpsim::fail_next("fp_enroll_set_workmode", -9); }, nullptr, -1,
         answer_json(5015, nullptr), true},
        {"wait fails", [] { fpsim::fail_next("fp_enroll_timedwait_Kestal", -5); }, nullptr, -1,
         answer_json(5203, "指纹录入失败", "0.0"), false},
        {"finger enrolled already", [] { fpsim::enroll_direct("zed", "x", 0, "erin-thumb"); }, "erin-thumb", -1,
         answer_json(5108, "重复手指录入，请更换手指再次录入", "0.0"), false},
        {"move the finger", [] {}, "erin-thumb", 55, answer_json(5106, "请挪动手指并再次轻按指纹模块", "0.25"),
         true},
        {"partial image", [] {}, "erin-thumb", 53, answer_json(5103, nullptr, "0.25"), true},
        {"poor image", [] {}, "erin-thumb", 54, answer_json(5103, nullptr, "0.25"), true},
        {"count-down runs out", [this] { finger_->set_wait_seconds(1); }, nullptr, -1,
         answer_json(5013, "操作超时", "0.0"), false},
    };
    for (const TouchCase& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        ASSERT_EQ(send(request), kStarted);
        c.setup();
        const std::string answer = c.finger ? send_touch(request, c.finger, c.result) : send(request);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(finger_->sensor_open(), c.open_after);
        if (!c.open_after) {
            // The close ended the enrolment: the next request begins again.
            EXPECT_EQ(send(request), kStarted);
        }
    }
}

TEST_F(EnrollTest, CancelledTouchAnswersNothingAndEnrolmentStaysOpen) {
    const std::string request = register_request("frank", "thumb");
    ASSERT_EQ(send(request), kStarted);
    submit(request);
    ASSERT_TRUE(fpsim::wait_for_waiter(8000));
    EXPECT_EQ(fp_cancel(), 0);
    ASSERT_TRUE(wait_until_done());
    EXPECT_EQ(finger_->next_response(), "");
    EXPECT_TRUE(finger_->sensor_open());
    EXPECT_TRUE(m_enrolling.load());
    EXPECT_EQ(send_touch(request, "frank-thumb"), answer_json(5000, nullptr, "0.25"));
}

// Step codes 5 and 6 count a touch also when the count is at the sensor's
// maximum already; the progress stops at 1.0 all the same.
TEST_F(EnrollTest, ProgressNeverGoesAboveOne) {
    const std::string request = register_request("ivan", "thumb");
    ASSERT_EQ(send(request), kStarted);
    const char* const move = "请挪动手指并再次轻按指纹模块";
    const struct {
        int result;
        std::string answer;
    } touches[] = {
        {55, answer_json(5106, move, "0.25")}, {53, answer_json(5103, nullptr, "0.5")},
        {54, answer_json(5103, nullptr, "0.75")}, {55, answer_json(5106, move, "1.0")},
        {53, answer_json(5103, nullptr, "1.0")}, {55, answer_json(5106, move, "1.0")},
    };
    for (const auto& t : touches) EXPECT_EQ(send_touch(request, "ivan-thumb", t.result), t.answer);
    const std::string done = send_touch(request, "ivan-thumb");
    EXPECT_NE(done.find("\"process\": 1.0,"), std::string::npos) << done;
    EXPECT_EQ(fpsim::fingers().size(), 1u) << "the accepted touch completed the enrolment";
}

// A DEBUG log stream that holds the thread writing a line with `line`, once,
// until `release` holds (10 s at most). The held thread keeps the stream's
// lock, so DEBUG lines are dropped from then on; a thread already past the
// level check would wait for that lock, so the caller makes sure that no
// thread it needs meanwhile is about to write a DEBUG line.
class HoldAtLogLine {
public:
    HoldAtLogLine(std::string line, std::function<bool()> release)
        : line_(std::move(line)), release_(std::move(release)), held_future_(held_.get_future()),
          stream_(fopencookie(this, "w", {nullptr, &HoldAtLogLine::write, nullptr, nullptr})) {
        if (stream_ != nullptr) set_log_file(stream_, SEV_DEBUG);
        SetSeverity(SEV_DEBUG);
    }
    ~HoldAtLogLine() {
        log_reset_defaults();
        if (stream_ != nullptr) std::fclose(stream_);
    }
    bool ok() const { return stream_ != nullptr; }
    // True once a thread is held at the line.
    bool wait_held(std::chrono::milliseconds limit) {
        return held_future_.wait_for(limit) == std::future_status::ready;
    }
    // False when the hold ended by its time limit instead of `release`.
    bool released() const { return released_.load(); }

private:
    static ssize_t write(void* cookie, const char* data, size_t size) {
        auto* self = static_cast<HoldAtLogLine*>(cookie);
        if (std::string(data, size).find(self->line_) != std::string::npos && !self->fired_.exchange(true)) {
            SetSeverity(SEV_INFO);
            self->held_.set_value();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!self->release_() && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            self->released_ = self->release_();
        }
        return static_cast<ssize_t>(size);
    }

    std::string line_;
    std::function<bool()> release_;
    std::promise<void> held_;
    std::future<void> held_future_;
    std::atomic<bool> fired_{false};
    std::atomic<bool> released_{false};
    FILE* stream_;
};

// The touch closes the sensor, and a capture stop that comes right then opens
// it again, which resets the enrolment record: "process" must not come from
// the record after that.
TEST_F(EnrollTest, ProgressIsTheTouchsOwnAlsoWhenAStopReopensTheSensorAfterTheClose) {
    // The connection starts inside the capture, so that its workers' lines
    // show whenever they come.
    finger_.reset();
    LogCapture log;
    restart();
    const std::string request = register_request("jane", "thumb");
    ASSERT_EQ(send(request), kStarted);
    // Every worker waits for work (two start-up lines of the request workers,
    // one after the begin, one of the timed-call worker): the request worker
    // that will take the stop is not about to write a DEBUG line, which would
    // wait for the held stream.
    ASSERT_TRUE(log.wait_for(": waiting task\n", 4)) << log.text();

    // The touch is held right after its close until the stop has re-opened
    // the sensor; the stop is sent from here, off the held thread.
    HoldAtLogLine held_after_close("指纹录入失败\n", [] { return fpsim::is_open(); });
    ASSERT_TRUE(held_after_close.ok());
    fpsim::fail_next("fp_enroll_timedwait_Kestal", -5);
    submit(request);
    EXPECT_TRUE(held_after_close.wait_held(std::chrono::seconds(10))) << "the touch never failed";
    submit("{\"req_cmd\":\"req_stopCapture\"}");
    EXPECT_EQ(core_test::wait_answer(*finger_, 10000), answer_json(5203, "指纹录入失败", "0.0"));
    EXPECT_TRUE(held_after_close.released()) << "the stop never re-opened the sensor";
    EXPECT_EQ(core_test::wait_answer(*finger_, 10000),
              "{\n    \"statusCode\": 5000,\n    \"message\": \"操作成功\",\n    \"data\": true\n}");
    finger_.reset();  // its threads log no more when the stream goes
}

TEST_F(EnrollTest, AnotherCommandBetweenTouchesEndsTheEnrolment) {
    const std::string request = register_request("gina", "thumb");
    ASSERT_EQ(send(request), kStarted);
    ASSERT_FALSE(send("{\"req_cmd\":\"req_device_version\"}").empty());
    EXPECT_FALSE(finger_->sensor_open());
    EXPECT_EQ(send(request), kStarted);
    EXPECT_EQ(fpsim::call_count("fp_enroll_begin_Kestal"), 2);
}

}  // namespace
