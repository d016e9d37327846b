// Verification of any finger and of one user's finger with a signed challenge,
// against the simulated mouse.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>
#include <string>

#include "codec.h"
#include "device_state.h"
#include "session_support.h"
#include "sm_crypto.h"

namespace {

using session_test::answer_json;
using session_test::hex;
using session_test::member_names;

// Verification of any enrolled finger, so the request carries no uid.
const std::string kSysVerify = "{\"req_cmd\":\"req_sys_verify\"}";

// Builds req_startUafAuth. Tests that only look at the sensor outcome pass just the uid.
std::string auth_request(const std::string& uid, const std::string& challenge = "", const std::string& sm4 = "") {
    return "{\"req_cmd\":\"req_startUafAuth\",\"uid\":\"" + uid + "\",\"challengevalue\":\"" + challenge +
           "\",\"sm4Str\":\"" + sm4 + "\"}";
}

class VerifyTest : public session_test::SessionTest {};

// The answer is the sensor's record with no statusCode. keyId is the lower-case hex of the 16
// stored bytes, so 0x0a, 0xff becomes "0aff". The uid is all 32 bytes, and keyIndex is 7.
TEST_F(VerifyTest, SysVerifyMatchAnswersTheSensorsRecordWithoutStatus) {
    // A uid of 32 bytes fills the record's field with no NUL after it.
    const std::string uid32(32, 'c');
    ASSERT_TRUE(fpsim::enroll_direct(uid32, "index", 7, "carol-index",
                                     {0x0a, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(send_touch(kSysVerify, "carol-index"),
              "{\n    \"keyId\": \"0aff0102030405060708090a0b0c0d0e\",\n    \"uid\": \"" + uid32 +
                  "\",\n    \"keyIndex\": 7\n}");
    EXPECT_FALSE(m_verifying.load());
    EXPECT_FALSE(finger_->sensor_open());
    // A match is followed by exactly one schedule cancel.
    EXPECT_EQ(fpsim::call_count("fp_schedule_cancel"), 1);
}

struct SysCase {
    const char* name;
    // Runs while the verification waits on the sensor.
    std::function<void()> during_wait;
    std::string answer;
    // Expected m_verifying once the answer has come.
    bool verifying_after;
    // Expected fp_schedule_cancel calls for the case.
    int schedule_cancels;
};

// Covers a non-match and a cancel during the wait, then two failures injected before any touch.
TEST_F(VerifyTest, SysVerifyAnswersEachOtherOutcome) {
    ASSERT_TRUE(fpsim::enroll_direct("carol", "index", 7, "carol-index"));
    const SysCase cases[] = {
        {"no match", [] { fpsim::touch("stranger"); }, answer_json(5102, "对比失败"), true, 1},
        {"cancelled", [] { fp_cancel(); }, "{}", true, 0},
    };
    for (const SysCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each case, because both cases leave it true.
        m_verifying = false;
        fpsim::reset_call_counts();
        submit(kSysVerify);
        ASSERT_TRUE(fpsim::wait_for_waiter(8000));
        c.during_wait();
        EXPECT_EQ(core_test::wait_answer(*finger_), c.answer);
        EXPECT_EQ(m_verifying.load(), c.verifying_after);
        EXPECT_FALSE(finger_->sensor_open());
        EXPECT_EQ(fpsim::call_count("fp_schedule_cancel"), c.schedule_cancels);
    }

    SCOPED_TRACE("USB error");
    fpsim::reset_call_counts();
    fpsim::fail_next("fp_verify_timedwait_Kestal", -12);
    // The timed wait failing with -12 gives 5002 with no message.
    EXPECT_EQ(send(kSysVerify), answer_json(5002, nullptr));
    EXPECT_FALSE(finger_->sensor_open());

    SCOPED_TRACE("work mode fails");
    m_verifying = false;
    fpsim::fail_next("fp_verify_set_workmode_Kestal", -1);
    EXPECT_EQ(send(kSysVerify), answer_json(5120, "指纹设备错误"));
    EXPECT_FALSE(m_verifying.load());
    // A failed work mode leaves m_verifying false and schedules no cancel.
    EXPECT_EQ(fpsim::call_count("fp_schedule_cancel"), 0);
}

// With set_enroll_max(1), the first enrolment send answers 5111. The second takes the touch and
// returns the finger's public key and keyId.
TEST_F(VerifyTest, AuthMatchSignsTheChallengeWithTheEnrolledFingersKey) {
    // Enrol through the service, as the desktop program does.
    fpsim::set_enroll_max(1);
    const std::string enrol =
        "{\"req_cmd\":\"req_registerUser\",\"uid\":\"dave\",\"fingerName\":\"ring\",\"keyIndex\":3}";
    ASSERT_EQ(send(enrol), answer_json(5111, nullptr));
    const auto enrolled = parse(send_touch(enrol, "dave-ring"));
    ASSERT_TRUE(enrolled.IsObject() && enrolled.HasMember("data"));
    const std::string finger_pub = enrolled["data"]["userfingerPub"].GetString();
    const std::string key_id = enrolled["data"]["keyId"].GetString();

    // The client's side: an SM4 key, written as hex, encrypted for device key
    // 2; the challenge, as upper-case hex with block padding, under that key.
    const auto sm4_key = smcrypto::random_bytes(16);
    const auto key_cipher = smcrypto::encrypt(fpsim::device_public_key(), hex(sm4_key));
    ASSERT_FALSE(key_cipher.empty());
    std::string challenge = hex(smcrypto::random_bytes(16));
    std::string padded = challenge;
    std::transform(padded.begin(), padded.end(), padded.begin(), [](unsigned char c) { return std::toupper(c); });
    // The 32 hex characters plus 16 bytes of 0x10 make 48 bytes, three SM4 blocks.
    padded.append(16, '\x10');
    const auto challenge_cipher = smcrypto::sm4_ecb_encrypt(sm4_key, padded);
    ASSERT_FALSE(challenge_cipher.empty());

    // The seconds before and after the request bound the timeStamp the service writes.
    const long long before = static_cast<long long>(std::time(nullptr));
    const std::string json = send_touch(auth_request("dave", hex(challenge_cipher), "04" + hex(key_cipher)), "dave-ring");
    const long long after = static_cast<long long>(std::time(nullptr));
    const auto doc = parse(json);
    ASSERT_TRUE(doc.IsObject()) << json;
    // member_names keeps document order, so the order of the answer's fields is checked too.
    EXPECT_EQ(member_names(doc), (std::vector<std::string>{"data", "statusCode", "message"}));
    EXPECT_EQ(doc["statusCode"].GetInt(), 5000);
    EXPECT_STREQ(doc["message"].GetString(), "操作成功");
    const auto& data = doc["data"];
    EXPECT_EQ(member_names(data),
              (std::vector<std::string>{"timeStamp", "signInfo", "keyId", "uid", "devices", "keyIndex"}));
    const std::string stamp = data["timeStamp"].GetString();
    EXPECT_GE(std::stoll(stamp), before);
    EXPECT_LE(std::stoll(stamp), after);
    // Converting to a number and back rejects a stamp with leading zeros, a sign or trailing text.
    EXPECT_EQ(std::to_string(std::stoll(stamp)), stamp);
    EXPECT_EQ(data["keyId"].GetString(), key_id);
    EXPECT_STREQ(data["uid"].GetString(), "dave");
    EXPECT_EQ(data["keyIndex"].GetInt(), 3);
    EXPECT_EQ(data["devices"]["deviceId"].GetString(), hex(fpsim::serial_id()));
    EXPECT_EQ(data["devices"]["deviceType"].GetInt(), 1);

    const auto pub = hex_to_vector(finger_pub.substr(2));
    // The signature covers the lower-case challenge hex followed by the decimal stamp, checked
    // with the key from userfingerPub without its first two hex characters.
    EXPECT_TRUE(smcrypto::verify(pub, smcrypto::default_user_id(), challenge + stamp,
                                 hex_to_vector(data["signInfo"].GetString())))
        << "signInfo " << data["signInfo"].GetString();
    EXPECT_FALSE(m_verifying.load());
    EXPECT_FALSE(finger_->sensor_open());
}

struct AuthCase {
    const char* name;
    std::function<void()> setup;
    const char* finger;  // nullptr: no touch is made
    std::string answer;
    int schedule_cancels;
};

TEST_F(VerifyTest, AuthAnswersEachFailure) {
    const AuthCase cases[] = {
        {"other finger", [] {}, "stranger", answer_json(5102, "对比失败"), 1},
        // Enrolled, but under another uid.
        {"finger of another user", [] { fpsim::enroll_direct("erin", "thumb", 0, "erin-thumb"); }, "erin-thumb",
         answer_json(5102, "对比失败"), 1},
        {"wait fails", [] { fpsim::fail_next("fp_verify_timedwait_Kestal_UID", -5); }, nullptr,
         answer_json(5102, "对比失败"), 0},
        {"work mode fails", [] { fpsim::fail_next("fp_verify_set_workmode_Kestal_UID", -1); }, nullptr,
         answer_json(5120, "指纹设备错误"), 0},
        {"count-down runs out", [this] { finger_->set_wait_seconds(1); }, nullptr, answer_json(5013, "操作超时"),
         0},
    };
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case restarts with dave's ring enrolled, so an enrolment or an injected failure
        // does not carry into the next case.
        restart();
        ASSERT_TRUE(fpsim::enroll_direct("dave", "ring", 3, "dave-ring"));
        c.setup();
        const std::string request = auth_request("dave");
        EXPECT_EQ(c.finger ? send_touch(request, c.finger) : send(request), c.answer);
        EXPECT_FALSE(finger_->sensor_open());
        EXPECT_EQ(fpsim::call_count("fp_schedule_cancel"), c.schedule_cancels);
    }

    // A uid that does not fit the sensor's 32-byte field never reaches it.
    restart();
    finger_->set_current_uid("dave");
    fpsim::reset_call_counts();
    // A 33-byte uid is one byte over the field. It fails with 5102 before any work-mode call and
    // leaves current_uid as it was.
    EXPECT_EQ(send(auth_request(std::string(33, 'u'))), answer_json(5102, "对比失败"));
    EXPECT_EQ(fpsim::call_count("fp_verify_set_workmode_Kestal_UID"), 0);
    EXPECT_EQ(finger_->current_uid(), "dave");
    EXPECT_FALSE(finger_->sensor_open());
}

TEST_F(VerifyTest, AuthMatchAnswersTheSensorsRecordNotTheRequest) {
    // A match reported for a finger the store does not know leaves the
    // record's uid and key id empty; the request's uid must not show through,
    // and the failing signature still gives 5000 with an empty "signInfo".
    ASSERT_TRUE(fpsim::enroll_direct("dave", "ring", 3, "dave-ring"));
    // Result 0 makes the sensor report a match for the unknown finger.
    const auto doc = parse(send_touch(auth_request("dave"), "stranger", 0));
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(doc["statusCode"].GetInt(), 5000);
    const auto& data = doc["data"];
    EXPECT_STREQ(data["uid"].GetString(), "");
    EXPECT_STREQ(data["keyId"].GetString(), "00000000000000000000000000000000");
    EXPECT_EQ(data["keyIndex"].GetInt(), 0);
    EXPECT_STREQ(data["signInfo"].GetString(), "");
    EXPECT_EQ(fpsim::call_count("fp_schedule_cancel"), 1);
    EXPECT_FALSE(m_verifying.load());
}

// Unlike a cancelled sys verify, which answers "{}" and closes the sensor, a cancelled auth gives
// no answer and leaves both the sensor open and m_verifying set.
TEST_F(VerifyTest, CancelledAuthAnswersNothingAndLeavesTheSensorOpen) {
    ASSERT_TRUE(fpsim::enroll_direct("dave", "ring", 3, "dave-ring"));
    m_verifying = false;
    submit(auth_request("dave"));
    ASSERT_TRUE(fpsim::wait_for_waiter(8000));
    EXPECT_EQ(fp_cancel(), 0);
    // Once the handler has returned, the empty response list is final.
    ASSERT_TRUE(wait_until_done());
    EXPECT_EQ(finger_->next_response(), "");
    EXPECT_TRUE(finger_->sensor_open());
    EXPECT_TRUE(m_verifying.load());
}

}  // namespace
