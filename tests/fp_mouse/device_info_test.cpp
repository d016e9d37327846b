// Device information commands, device caches and device events on the
// simulated mouse.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "../base/capture.h"
#include "core_support.h"
#include "device_state.h"
#include "log_capture.h"
#include "maker_key.h"
#include "sm_crypto.h"
#include "text_count.h"

namespace {

using namespace core_test;

// The answer expected for "req_device_offline"; status_json builds it so its spacing and newlines
// match the service's status layout byte for byte.
const std::string kOffline = status_json(5011, "未检测到设备,请重新拔插设备！");

// Read from the simulator on each call, so after fpsim::reset in SetUp it always matches the mouse
// of the current case.
std::string device_id() { return hex(fpsim::serial_id()); }
// The device key as the answers report it: "04" followed by the hex of the simulated device's
// public key; the signature checks below use this same text.
std::string device_pub() { return "04" + hex(fpsim::device_public_key()); }

// The whole "req_getMouseInfo" answer, four-space indented. The version is a parameter because
// cases change it with fpsim::set_version, while the id and key come live from the simulator.
std::string mouse_info_json(const std::string& version) {
    return "{\n"
           "    \"data\": {\n"
           "        \"deviceId\": \"" + device_id() + "\",\n"
           "        \"deviceType\": 1,\n"
           "        \"deviceName\": \"VORNIX Fingerprint Mouse\",\n"
           "        \"deviceVersion\": \"" + version + "\",\n"
           "        \"devicePub\": \"" + device_pub() + "\",\n"
           "        \"clientId\": \"tervak_server\"\n"
           "    },\n"
           "    \"statusCode\": 5000,\n"
           "    \"message\": \"操作成功\"\n"
           "}";
}

// Same layout as the mouse answer, but without a version or public key and with its own "name"
// text.
std::string client_info_json() {
    return "{\n"
           "    \"data\": {\n"
           "        \"deviceId\": \"" + device_id() + "\",\n"
           "        \"deviceType\": 1,\n"
           "        \"name\": \"Tesmarin VORNIX\",\n"
           "        \"clientId\": \"tervak_server\"\n"
           "    },\n"
           "    \"statusCode\": 5000,\n"
           "    \"message\": \"操作成功\"\n"
           "}";
}

// The two keys are passed in because signatures differ from run to run. Callers take them from the
// answer itself, so only the text around them is checked byte for byte.
std::string sign_info_json(const std::string& manu, const std::string& device) {
    return "{\n"
           "    \"data\": {\n"
           "        \"manuPubkey\": \"" + manu + "\",\n"
           "        \"devicePubkey\": \"" + device + "\"\n"
           "    },\n"
           "    \"statusCode\": 5000,\n"
           "    \"message\": \"操作成功\"\n"
           "}";
}

// "data" member `name` of an answer, "" when absent.
std::string data_member(const std::string& json, const char* name) {
    // Any parse failure, a non-object "data" or a non-string member all give "". That lets a
    // signature that failed as an empty string be checked the same way as a missing one.
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    if (!doc.IsObject() || !doc.HasMember("data") || !doc["data"].IsObject()) return "";
    const auto& data = doc["data"];
    return data.HasMember(name) && data[name].IsString() ? data[name].GetString() : "";
}

// request_for can only carry "req_cmd", so this request is built by hand. "deviceInfo" is pasted
// in unescaped, so callers pass plain text without quotes.
std::string sign_request(const std::string& device_info) {
    return b64(R"({"req_cmd":"req_getSignInfo","deviceInfo":")" + device_info + "\"}");
}

// Adds nothing to ServiceTest, so every case here is skipped unless it is the first in its
// process.
class DeviceInfo : public ServiceTest {};

// The version is set after start() and then changed again below, and each answer follows the new
// value, so the version is read per request rather than cached.
TEST_F(DeviceInfo, AnswersWithTheirLayoutByteForByteAndLeaveTheSensorClosed) {
    FingePrint& finger = start();
    fpsim::set_version(1, 0, 12);

    EXPECT_EQ(ask(finger, "req_device_offline"), kOffline);
    EXPECT_EQ(ask(finger, "req_device_version"), "{\n    \"deviceVersion\": \"1.0.12\"\n}");
    EXPECT_EQ(ask(finger, "req_getMouseInfo"), mouse_info_json("1.0.12"));
    EXPECT_EQ(ask(finger, "req_getClientInfo"), client_info_json());

    // Submitted directly because ask() only sends a bare "req_cmd".
    ASSERT_EQ(finger.submit_request(sign_request("some device")), 0);
    const std::string signed_answer = wait_answer(finger);
    const std::string manu = data_member(signed_answer, "manuPubkey");
    const std::string device = data_member(signed_answer, "devicePubkey");
    // Comparing against the keys taken from the same answer checks everything except the key
    // values.
    EXPECT_EQ(signed_answer, sign_info_json(manu, device));
    // rfind at 0 tests a prefix. "30" is the DER SEQUENCE tag, so both keys are hex-encoded DER.
    EXPECT_EQ(manu.rfind("30", 0), 0u) << "hex DER expected: " << manu;
    EXPECT_EQ(device.rfind("30", 0), 0u) << "hex DER expected: " << device;

    // 255 shows each version byte printed as an unsigned decimal, not as a signed char.
    fpsim::set_version(255, 0, 7);
    EXPECT_EQ(ask(finger, "req_device_version"), "{\n    \"deviceVersion\": \"255.0.7\"\n}");
    // Both the simulator and the service's own flag must agree that no request left the sensor
    // open.
    EXPECT_FALSE(fpsim::is_open());
    EXPECT_FALSE(finger.sensor_open());
}

// The "{}" request has no "req_cmd", so it gets no answer. The loop polls for up to 5 s until the
// service has opened the sensor for it.
TEST_F(DeviceInfo, OfflineAndOnlineCloseAnOpenSensorAndAnswerTheSame) {
    FingePrint& finger = start();
    // An unanswered request leaves the sensor open.
    ASSERT_EQ(finger.submit_request(b64("{}")), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!finger.sensor_open() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(fpsim::is_open());
    // The count is taken first, so the check after "req_device_online" shows it closed the sensor
    // exactly once.
    const int closes = fpsim::call_count("fp_close");
    EXPECT_EQ(ask(finger, "req_device_online"), status_json(5000, "设备已连接上"));
    EXPECT_EQ(fpsim::call_count("fp_close"), closes + 1);
    EXPECT_FALSE(fpsim::is_open());
}

// One request, and how many times each log and stdout line should appear while it is handled.
struct LogCase {
    const char* name;
    std::string request;
    const char* failing;     // simulated function that fails once, or ""
    bool detach_first;       // caches invalid before the request
    int documents;           // "Destroy start" lines: intake's and the handler's
    int jason;               // "jason =>" lines
    const char* time_label;  // the handler's stopwatch label, "" for none
    int time_p;              // "time_p =>" lines
    int devkey_valid;        // "m_has_devkey=1\n " lines
    int devkey_invalid;      // "m_has_devkey=0\n " lines
};

// All rows share one FingePrint, so caches filled by earlier rows stay filled. Only the row that
// emits a detach first makes the device key fill again.
TEST_F(DeviceInfo, LogTheirAnswersAndTimesAndReleaseTheirDocuments) {
    FingePrint& finger = start();
    const LogCase cases[] = {
        {"offline", request_for("req_device_offline"), "", false, 1, 1, "", 0, 0, 0},
        {"version", request_for("req_device_version"), "", false, 1, 0, "", 0, 0, 0},
        {"mouse_info", request_for("req_getMouseInfo"), "", false, 2, 1, "process_getMouseInfo",
         0, 2, 0},
        // The flag is logged before it is tested, so before the fill.
        {"mouse_info_refill", request_for("req_getMouseInfo"), "", true, 2, 1,
         "process_getMouseInfo", 0, 1, 1},
        {"client_info", request_for("req_getClientInfo"), "", false, 2, 1, "process_getClientInfo",
         0, 0, 0},
        {"sign_info", sign_request("x"), "", false, 2, 1, "process_req_getSignInfo", 1, 0, 0},
        {"sign_info_failed", sign_request("x"), "fp_employ_priv_key_sign_data", false, 2, 0, "",
         0, 0, 0},
    };
    for (const LogCase& c : cases) {
        // The detach and the armed failure both happen before the captures start, so the event's
        // own log line is not counted.
        if (c.detach_first) fpsim::emit_event(FP_EVENT_DETACH);
        // An empty string means no failure is armed for this row.
        if (*c.failing != '\0') {
            ASSERT_TRUE(fpsim::fail_next(c.failing, -1, 1)) << c.failing;
        }
        LogCapture log;
        FdCapture out(stdout);
        ASSERT_EQ(finger.submit_request(c.request), 0) << c.name;
        // The captures are read only after the answer has arrived.
        ASSERT_NE(wait_answer(finger), "") << c.name;
        const std::string printed = out.text();
        const std::string text = log.text();

        // Start and end lines are counted separately, so a document whose release never finishes
        // shows up as a mismatch.
        EXPECT_EQ(count_of(printed, "Destroy start\n"), static_cast<size_t>(c.documents)) << c.name;
        EXPECT_EQ(count_of(printed, "Destroy end\n"), static_cast<size_t>(c.documents)) << c.name;
        EXPECT_EQ(count_of(text, "jason =>"), static_cast<size_t>(c.jason)) << c.name;
        // At most one handler stopwatch line per request; the label check below then confirms
        // which handler it was.
        EXPECT_EQ(count_of(text, "time of process_"), *c.time_label != '\0' ? 1u : 0u) << c.name;
        if (*c.time_label != '\0') {
            EXPECT_NE(text.find(std::string("time of ") + c.time_label + "=>"), std::string::npos)
                << c.name;
        }
        EXPECT_EQ(count_of(text, "time_p =>"), static_cast<size_t>(c.time_p)) << c.name;
        // The trailing "\n \n" matches only the exact line shape of this log, not other text that
        // contains the flag.
        EXPECT_EQ(count_of(text, "m_has_devkey=1\n \n"), static_cast<size_t>(c.devkey_valid))
            << c.name;
        EXPECT_EQ(count_of(text, "m_has_devkey=0\n \n"), static_cast<size_t>(c.devkey_invalid))
            << c.name;
        // find returns the first occurrence: the cleared flag must be logged before the refilled
        // one, as the row's comment says.
        if (c.devkey_invalid > 0) {
            EXPECT_LT(text.find("m_has_devkey=0"), text.find("m_has_devkey=1")) << c.name;
        }
    }
}

// A request, the vendor call armed to fail for it, and the full answer or a piece of it that must
// appear.
struct FailureCase {
    const char* name;
    std::string request;
    const char* failing;  // simulated function that fails
    int count;            // its calls that fail (the runner's five version reads count)
    std::string expected;  // "" for a check by the row's `contains`
    const char* contains;
};

// The sensor is checked closed after every failure, so no failure path leaves it open.
TEST_F(DeviceInfo, FailuresGiveTheirAnswersAndLeaveTheSensorClosed) {
    FingePrint& finger = start();
    fpsim::set_version(1, 0, 12);
    const std::string no_id = status_json(5301, "获取设备标识失败");
    const std::string no_sign = status_json(5302, "设备签名失败");
    const FailureCase cases[] = {
        {"mouse_info_serial", request_for("req_getMouseInfo"), "fp_innoGet_SUID", 1, no_id, ""},
        {"mouse_info_key", request_for("req_getMouseInfo"), "fp_create_key_2", 1, no_id, ""},
        {"mouse_info_version", request_for("req_getMouseInfo"), "fp_inno_get_version", 6, "",
         "\"deviceVersion\": \"0.0.0\""},
        {"client_info_serial", request_for("req_getClientInfo"), "fp_innoGet_SUID", 1, no_id, ""},
        {"sign_info_signature", sign_request("x"), "fp_employ_priv_key_sign_data", 1, no_sign, ""},
        {"sign_info_serial", sign_request("x"), "fp_innoGet_SUID", 1, no_sign, ""},
        {"sign_info_device_sign", sign_request("x"), "fp_download_priv_key_se", 1, "",
         "\"manuPubkey\": \"\""},
        {"version", request_for("req_device_version"), "fp_inno_get_version", 6,
         "{\n    \"deviceVersion\": \"0.0.0\"\n}", ""},
    };
    for (const FailureCase& c : cases) {
        // The detach clears every cache, so each request really reaches the armed fill call
        // instead of using a cached value.
        fpsim::emit_event(FP_EVENT_DETACH);  // every cache is filled again
        // count 6 for the version read covers the five reads the runner makes, whose results are
        // ignored, plus the one that goes into the answer.
        ASSERT_TRUE(fpsim::fail_next(c.failing, -1, c.count)) << c.failing;
        ASSERT_EQ(finger.submit_request(c.request), 0);
        const std::string answer = wait_answer(finger);
        // Rows with no full text are partial failures: the piece must appear and the answer must
        // still report status 5000.
        if (!c.expected.empty()) {
            EXPECT_EQ(answer, c.expected) << c.name;
        } else {
            EXPECT_NE(answer.find(c.contains), std::string::npos) << c.name << ": " << answer;
            EXPECT_NE(answer.find("\"statusCode\": 5000"), std::string::npos) << c.name;
        }
        EXPECT_FALSE(fpsim::is_open()) << c.name;
        EXPECT_FALSE(finger.sensor_open()) << c.name;
    }
    // Fills that failed are tried again by the next request.
    EXPECT_EQ(ask(finger, "req_getMouseInfo"), mouse_info_json("1.0.12"));
}

// ---------------------------------------------------------------- caches

class DeviceCaches : public ServiceTest {};

// The flags are already set right after start(), so construction fills all three caches. Call
// counts are then zeroed, so only the requests' own calls are counted below.
TEST_F(DeviceCaches, FilledOnceSoRequestsMakeNoSecondSerialReadOrKeyCreation) {
    FingePrint& finger = start();
    EXPECT_TRUE(m_has_suid.load() && m_has_devkey.load() && m_has_devsign.load());
    fpsim::reset_call_counts();

    EXPECT_NE(ask(finger, "req_getMouseInfo").find("\"statusCode\": 5000"), std::string::npos);
    ASSERT_EQ(finger.submit_request(sign_request("text")), 0);
    EXPECT_NE(wait_answer(finger).find("\"statusCode\": 5000"), std::string::npos);
    EXPECT_EQ(fpsim::call_count("fp_innoGet_SUID"), 0);
    EXPECT_EQ(fpsim::call_count("fp_create_key_2"), 0);
    EXPECT_EQ(fpsim::call_count("fp_download_priv_key_se"), 0);
    EXPECT_EQ(fpsim::call_count("fp_download_pub_key_se"), 0);
    // The request's "deviceInfo" is signed on every request, while the device signature stays
    // cached, so exactly one sign call is made.
    EXPECT_EQ(fpsim::call_count("fp_employ_priv_key_sign_data"), 1) << "deviceInfo is signed";
}

TEST_F(DeviceCaches, DetachInvalidatesThemAndTheNextRequestsFillThemOnce) {
    FingePrint& finger = start();
    // A copy is kept to show that the detach clears only the flags and leaves the cached text in
    // place.
    const std::string old_suid = m_suid;
    fpsim::emit_event(FP_EVENT_DETACH);
    EXPECT_FALSE(m_has_suid.load() || m_has_devkey.load() || m_has_devsign.load());
    EXPECT_EQ(m_suid, old_suid) << "the text stays until it is filled again";
    fpsim::reset_call_counts();

    // Two rounds of both requests still make one call of each fill, so the first fill sets its
    // flag for the second round.
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(ask(finger, "req_getMouseInfo").find("\"statusCode\": 5000"), std::string::npos);
        ASSERT_EQ(finger.submit_request(sign_request("text")), 0);
        EXPECT_NE(wait_answer(finger).find("\"statusCode\": 5000"), std::string::npos);
    }
    EXPECT_EQ(fpsim::call_count("fp_innoGet_SUID"), 1);
    EXPECT_EQ(fpsim::call_count("fp_create_key_2"), 1);
    EXPECT_EQ(fpsim::call_count("fp_download_priv_key_se"), 1);
}

// getDeviceId is called outside any request, so the sensor is closed and both reads fail. Two
// calls mean a failed fill is not remembered.
TEST_F(DeviceCaches, AFillThatFailsIsTriedAgain) {
    FingePrint& finger = start();
    fpsim::emit_event(FP_EVENT_DETACH);
    fpsim::reset_call_counts();
    // The sensor is closed here, so the reads fail.
    EXPECT_EQ(finger.getDeviceId(), "");
    EXPECT_EQ(finger.getDeviceId(), "");
    EXPECT_FALSE(m_has_suid.load());
    EXPECT_EQ(fpsim::call_count("fp_innoGet_SUID"), 2);
}

// "manuPubkey" verifies with the maker's key over the serial id and key 2.
testing::AssertionResult signs_identity(const std::string& manu, const std::string& maker_pem,
                                        const std::string& identity) {
    // An empty result means the maker key PEM could not be read as a public key.
    const std::vector<uint8_t> maker = maker_key::public_key_of(maker_pem);
    if (maker.empty()) return testing::AssertionFailure() << "no maker key in " << maker_pem;
    const std::vector<unsigned char> der = hex_to_vector(manu);
    // Verified with the default user id over the identity text itself: the hex id followed by the
    // hex public key.
    if (smcrypto::verify(maker, smcrypto::default_user_id(), identity,
                         smcrypto::Bytes(der.begin(), der.end()))) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "\"manuPubkey\" " << manu << " does not verify over "
                                       << identity;
}

// After the detach all caches are stale. Key 2 failing must stop the device signature before its
// download call, and both flags must stay clear.
TEST_F(DeviceCaches, DeviceSignFillsSerialAndKeyFirstAndGivesNothingWhenTheyFail) {
    FingePrint& finger = start();
    fpsim::emit_event(FP_EVENT_DETACH);
    ASSERT_TRUE(fpsim::fail_next("fp_create_key_2", -1, 1));
    fpsim::reset_call_counts();
    ASSERT_EQ(finger.submit_request(sign_request("x")), 0);
    const std::string failed = wait_answer(finger);
    EXPECT_EQ(fpsim::call_count("fp_create_key_2"), 1) << "key 2 is filled before the signature";
    EXPECT_NE(failed.find("\"manuPubkey\": \"\","), std::string::npos) << failed;
    EXPECT_NE(failed.find("\"statusCode\": 5000"), std::string::npos) << failed;
    EXPECT_EQ(fpsim::call_count("fp_download_priv_key_se"), 0) << "nothing signed";
    EXPECT_FALSE(m_has_devkey.load() || m_has_devsign.load());

    ASSERT_EQ(finger.submit_request(sign_request("x")), 0);
    // The retry fills serial, key and signature in order, and the result must verify with the
    // maker key written in SetUp.
    EXPECT_TRUE(signs_identity(data_member(wait_answer(finger), "manuPubkey"),
                               dir_ + "/maker_key.pem", device_id() + device_pub()));
    EXPECT_TRUE(m_has_devkey.load() && m_has_devsign.load());
}

// The simulator unplugs right after the nth call of the named function, so the detach lands after
// the value was read but before the fill is recorded as done.
TEST_F(DeviceCaches, AFillThatADetachOverlapsLeavesItsFlagClear) {
    FingePrint& finger = start();
    struct Case {
        const char* filling;  // the fill's last vendor call, after which the detach lands
        int nth;
        std::string request;
        std::atomic<bool>* flag;
    };
    const Case cases[] = {
        {"fp_innoGet_SUID", 1, request_for("req_getClientInfo"), &m_has_suid},
        {"fp_create_key_2", 1, request_for("req_getMouseInfo"), &m_has_devkey},
        // The request's own "deviceInfo" is signed first.
        {"fp_employ_priv_key_sign_data", 2, sign_request("x"), &m_has_devsign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filling);
        fpsim::emit_event(FP_EVENT_DETACH);
        ASSERT_TRUE(fpsim::unplug_after(c.filling, c.nth));
        ASSERT_EQ(finger.submit_request(c.request), 0);
        EXPECT_NE(wait_answer(finger), "");
        // Confirms the unplug really fired; otherwise a clear flag would prove nothing.
        ASSERT_FALSE(fpsim::present()) << "the detach never came";
        EXPECT_FALSE(c.flag->load()) << "a value read before the detach was kept as valid";

        fpsim::plug();
        // The attach sets the pause flag, which this case does not test, so it is cleared.
        m_need_sleep.store(false);  // the pause after the attach shows nothing here
        const int calls = fpsim::call_count(c.filling);
        ASSERT_EQ(finger.submit_request(c.request), 0);
        EXPECT_NE(wait_answer(finger).find("\"statusCode\": 5000"), std::string::npos);
        // The sign call has nth 2 because the request's "deviceInfo" is signed before the device
        // signature. A full refill repeats exactly nth calls.
        EXPECT_EQ(fpsim::call_count(c.filling) - calls, c.nth) << "not read again after the plug";
        EXPECT_TRUE(c.flag->load());
    }
}

// The mouse is not usable when the service starts; after it is, every
// "manuPubkey" verifies over the "deviceId" and "devicePub" that
// "req_getMouseInfo" reports.
struct StartCase {
    // Actions run around start(): the first makes the mouse unusable at construction, the second
    // makes it usable again.
    const char* name;
    std::function<void()> before_start;
    std::function<void()> after_start;
};

// Gives gtest the case name instead of a byte dump when it prints a parameter.
void PrintTo(const StartCase& start, std::ostream* out) { *out << start.name; }

class DeviceSignature : public ServiceTest, public testing::WithParamInterface<StartCase> {};

// The first signature may be empty if its fill failed; only non-empty ones are verified, but the
// second one must be present.
TEST_P(DeviceSignature, IsMadeOverTheWholeIdentityOnceTheMouseIsUsable) {
    GetParam().before_start();
    FingePrint& finger = start();
    GetParam().after_start();

    std::vector<std::string> manu;
    ASSERT_EQ(finger.submit_request(sign_request("first")), 0);
    manu.push_back(data_member(wait_answer(finger), "manuPubkey"));
    const std::string info = ask(finger, "req_getMouseInfo");
    ASSERT_EQ(finger.submit_request(sign_request("second")), 0);
    manu.push_back(data_member(wait_answer(finger), "manuPubkey"));

    // The identity comes from the service's own answer and must match the simulator, so the
    // signature is checked over what clients actually see.
    const std::string identity = data_member(info, "deviceId") + data_member(info, "devicePub");
    ASSERT_EQ(identity, device_id() + device_pub()) << info;
    for (const std::string& signature : manu) {
        if (!signature.empty()) {
            EXPECT_TRUE(signs_identity(signature, dir_ + "/maker_key.pem", identity));
        }
    }
    EXPECT_NE(manu[1], "");
}

// Test names come from StartCase::name, so each case reads as its own named test.
INSTANTIATE_TEST_SUITE_P(
    DeviceCaches, DeviceSignature,
    testing::Values(StartCase{"MouseAbsent", [] { fpsim::unplug(); }, [] { fpsim::plug(); }},
                    StartCase{"KeyTwoFillFailed",
                              [] { ASSERT_TRUE(fpsim::fail_next("fp_create_key_2", -1, 1)); },
                              [] {}}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- events

TEST_F(DeviceCaches, EventsSetTheirFlagsAndCancelOnlyABusySensor) {
    {
        // The workers of the request pool and of the timed calls log their
        // start-up whenever they get to it; once all three wait for work,
        // they log nothing more here, so each capture below holds only what
        // the event logged.
        LogCapture start_up;
        // start() happens inside this scope, so the start-up capture ends before the event loop.
        // It waits for all three workers to report idle so their late start-up lines cannot leak
        // into the event captures.
        start();
        ASSERT_TRUE(start_up.wait_for(": waiting task\n", 3)) << start_up.text();
    }
    // Which operation the busy flags claim is running when the event arrives.
    enum Busy { kIdle, kVerifying, kEnrolling };
    // 9 is not one of the four events: it must log nothing, change no cache flag and ask for no
    // pause.
    for (int event : {FP_EVENT_ATTACH, FP_EVENT_DETACH, FP_EVENT_PM_SUSPEND, FP_EVENT_PM_RESUME, 9}) {
        for (Busy busy : {kIdle, kVerifying, kEnrolling}) {
            // Every row starts from all caches valid, no pause pending, and only the chosen busy
            // flag set; call counts are zeroed.
            m_has_suid.store(true);
            m_has_devkey.store(true);
            m_has_devsign.store(true);
            m_need_sleep.store(false);
            m_verifying.store(busy == kVerifying);
            m_enrolling.store(busy == kEnrolling);
            fpsim::reset_call_counts();

            LogCapture log;
            fpsim::emit_event(event);
            const std::string logged = log.text();

            const std::string row = "event " + std::to_string(event) + " busy " + std::to_string(busy);
            // One INFO line per known event, none for another number.
            const char* const texts[] = {"", "FP_EVENT_ATTACH=>***********\n",
                                         "FP_EVENT_DETACH=>***********\n",
                                         "FP_EVENT_PM_SUSPEND \r\n\n",
                                         "FP_EVENT_PM_RESUME=>***********\n"};
            // texts is indexed by the event number itself, with slot 0 unused. The range check
            // keeps 9 out of the array.
            if (event < FP_EVENT_ATTACH || event > FP_EVENT_PM_RESUME) {
                EXPECT_EQ(logged, "") << row;
            } else {
                EXPECT_NE(logged.find(std::string("][INFO][")), std::string::npos) << row << logged;
                EXPECT_NE(logged.find(texts[event]), std::string::npos) << row << logged;
                // Log lines begin with "[", so finding no "\n[" means the event wrote a single
                // line.
                EXPECT_EQ(count_of(logged, "\n["), 0u) << row << ": one line only\n" << logged;
            }
            // Every event, the unknown one included, makes exactly one cancel call while a
            // verification or enrolment is marked busy, and none when idle.
            EXPECT_EQ(fpsim::call_count("fp_cancel"), busy == kIdle ? 0 : 1) << row;
            // Only attach and resume ask for the pause before the next open.
            EXPECT_EQ(m_need_sleep.load(), event == FP_EVENT_ATTACH || event == FP_EVENT_PM_RESUME)
                << row;
            // Only a detach invalidates the three caches.
            const bool valid = event != FP_EVENT_DETACH;
            EXPECT_EQ(m_has_suid.load(), valid) << row;
            EXPECT_EQ(m_has_devkey.load(), valid) << row;
            EXPECT_EQ(m_has_devsign.load(), valid) << row;
            // The callback cancels the work but leaves the busy flags to whoever set them.
            EXPECT_EQ(m_verifying.load(), busy == kVerifying) << row << ": not the callback's flag";
            EXPECT_EQ(m_enrolling.load(), busy == kEnrolling) << row;
        }
    }
    // These flags are process-wide, so they are put back to idle after the loop.
    m_verifying.store(false);
    m_enrolling.store(false);
    m_need_sleep.store(false);
}

}  // namespace
