// User and finger lists, capture stop and deletion, driven through the request
// service against the simulated mouse with fingers stored directly.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../base/capture.h"
#include "codec.h"
#include "device_state.h"
#include "finprint_parse.h"
#include "fpsim_control.h"
#include "log_capture.h"
#include "text_count.h"

namespace {

using namespace std::chrono_literals;

// A stored finger; its key id is 16 copies of key_byte.
struct Stored {
    std::string uid;
    std::string name;
    // Narrowed to uint8_t when stored, so values past 255 wrap; the listing reports it back as
    // keyIndex.
    int key_index;
    // Becomes every one of the 16 key bytes, so stored_keys can read it back from the first byte
    // alone.
    int key_byte;
};

// For example key_of(2) is sixteen bytes of 0x02; the byte is narrowed to uint8_t, so 258 would
// give the same key as 2.
std::vector<uint8_t> key_of(int key_byte) { return std::vector<uint8_t>(16, uint8_t(key_byte)); }

// The size goes through int for buffer_to_hex; entry and the tests compare against this text, so
// it must match how the service writes keyId.
std::string hex_of(const std::vector<uint8_t>& bytes) {
    return buffer_to_hex(bytes.data(), static_cast<int>(bytes.size()));
}

// How a finger appears in a listing: uid/keyIndex/keyId.
std::string entry(const std::string& uid, int key_index, int key_byte) {
    // For example entry("bob", 1, 1) is "bob/1/" followed by the hex of sixteen 0x01 bytes, the
    // same shape listing builds from an answer.
    return uid + "/" + std::to_string(key_index) + "/" + hex_of(key_of(key_byte));
}

// Names come back in document order, so comparing with a vector checks member order as well as
// which members are there.
std::vector<std::string> member_names(const rapidjson::Value& object) {
    std::vector<std::string> names;
    for (const auto& m : object.GetObject()) names.push_back(m.name.GetString());
    return names;
}

// The elements of a "data" array as entries, checking each one's member order.
std::vector<std::string> listing(const rapidjson::Value& data) {
    std::vector<std::string> out;
    for (const auto& e : data.GetArray()) {
        // The answer must give keyIndex, uid, keyId in exactly this order, though the entry text
        // joins them as uid/keyIndex/keyId.
        EXPECT_EQ(member_names(e), (std::vector<std::string>{"keyIndex", "uid", "keyId"}));
        if (!e["keyIndex"].IsInt() || !e["uid"].IsString() || !e["keyId"].IsString()) {
            // A mistyped element is reported and left out, so the caller's comparison then also
            // fails on the count.
            ADD_FAILURE() << "keyIndex is an integer, uid and keyId are strings";
            continue;
        }
        out.push_back(std::string(e["uid"].GetString()) + "/" +
                      std::to_string(e["keyIndex"].GetInt()) + "/" + e["keyId"].GetString());
    }
    return out;
}

// Key bytes of the fingers the secure element still holds, in store order.
std::vector<int> stored_keys() {
    std::vector<int> keys;
    // at(0) throws rather than reads past the end if a stored key were ever empty; enroll always
    // stores 16 bytes.
    for (const auto& f : fpsim::fingers()) keys.push_back(f.key_id.at(0));
    return keys;
}

// Answers are compared as whole strings, so the four-space indent, the newlines and the order
// data, statusCode, message must match the service byte for byte.
std::string layout(const std::string& data, int code, const std::string& message) {
    return "{\n    \"data\": " + data + ",\n    \"statusCode\": " + std::to_string(code) +
           ",\n    \"message\": \"" + message + "\"\n}";
}

class ListsTest : public testing::Test {
protected:
    void SetUp() override {
        // The simulator is reset before the service is built, so the new service sees an empty
        // store and a closed sensor.
        fpsim::reset();
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array; every
        // test gets a fresh directory.
        char tmpl[] = "/tmp/fplists-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fp_ = std::make_shared<FingePrint>(dir_);
        // Counts restart after construction, so a test's call counts never include calls made
        // while the service started.
        fpsim::reset_call_counts();
    }

    void TearDown() override {
        // The service is released before its directory is removed; the error_code overload keeps a
        // failed removal from throwing in teardown.
        fp_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void enroll(const std::vector<Stored>& fingers) {
        for (const auto& f : fingers) {
            // An ASSERT here returns only from enroll, not from the test, which then runs on with
            // fewer fingers stored.
            ASSERT_TRUE(fpsim::enroll_direct(f.uid, f.name, uint8_t(f.key_index),
                                             "finger-" + f.name, key_of(f.key_byte)));
        }
    }

    void send(const std::string& json) {
        const std::string text = base64_encode(reinterpret_cast<const unsigned char*>(json.data()),
                                               static_cast<int>(json.size()));
        // A return of 0 only means the request was taken; its answer is fetched later through
        // next_response.
        ASSERT_EQ(fp_->submit_request(text), 0);
    }

    // The next answer's JSON text; "" when none comes in time.
    std::string answer(std::chrono::milliseconds limit = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string a = fp_->next_response();
            if (!a.empty()) return base64_decode(a);
            if (std::chrono::steady_clock::now() >= deadline) return std::string();
            std::this_thread::sleep_for(5ms);
        }
    }

    // Takes whatever answer comes next, so an unread answer from an earlier request would be
    // matched to this one.
    std::string ask(const std::string& json) {
        send(json);
        return answer();
    }

    static rapidjson::Document parse(const std::string& text) {
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        EXPECT_FALSE(doc.HasParseError()) << text;
        // After a failed parse the document becomes an empty object, so the error is reported once
        // and later member checks simply find nothing.
        if (doc.HasParseError() || !doc.IsObject()) doc.SetObject();
        return doc;
    }

    void expect_closed(const std::string& what) {
        // Both sides are checked because the service's flag and the simulator's state can differ,
        // as OpenFlagAfterAFailedClose shows.
        EXPECT_FALSE(fp_->sensor_open()) << what;
        EXPECT_FALSE(fpsim::is_open()) << what;
    }

    std::string dir_;
    std::shared_ptr<FingePrint> fp_;
};

const char* const kOk = "操作成功";
const char* const kFail = "操作失败";

TEST_F(ListsTest, UserListsNameEachUserOnceInFirstOrder) {
    // 32 bytes fill the uid field exactly, so this uid is stored and listed whole.
    const std::string full(32, 'u');
    // The sensor reports "bob" and "bob\0x" apart; both read as "bob".
    enroll({{"bob", "b1", 1, 1}, {full, "l1", 2, 2}, {std::string("bob\0x", 5), "b2", 3, 3}});
    // Both commands must give the same listing, member order and status, and close the sensor
    // afterwards.
    for (const char* cmd : {"req_getUserList", "req_getsysUserList"}) {
        const auto doc = parse(ask(std::string(R"({"req_cmd":")") + cmd + "\"}"));
        ASSERT_TRUE(doc.HasMember("data")) << cmd;
        EXPECT_EQ(member_names(doc), (std::vector<std::string>{"data", "statusCode", "message"}));
        std::vector<std::string> uids;
        for (const auto& e : doc["data"].GetArray()) {
            EXPECT_EQ(member_names(e), std::vector<std::string>{"uid"});
            uids.push_back(e["uid"].GetString());
        }
        // The second bob record is dropped as a repeat, and users keep the order in which they
        // first appear.
        EXPECT_EQ(uids, (std::vector<std::string>{"bob", full})) << cmd;
        EXPECT_EQ(doc["statusCode"].GetInt(), 5000);
        expect_closed(cmd);
    }
}

TEST_F(ListsTest, EmptyUserListIsAnEmptyArray) {
    EXPECT_EQ(ask(R"({"req_cmd":"req_getUserList"})"), layout("[]", 5000, kOk));
}

TEST_F(ListsTest, UnreadableUserList) {
    enroll({{"bob", "b1", 1, 1}});
    // The next call of that library function alone returns -1; the answer then has no data member
    // at all.
    fpsim::fail_next("fp_sync_inno_uid", -1);
    EXPECT_EQ(ask(R"({"req_cmd":"req_getUserList"})"),
              "{\n    \"statusCode\": 5901,\n    \"message\": \"获取用户列表失败\"\n}");
    expect_closed("5901");

    // The all-users finger listing treats it as no users.
    fpsim::fail_next("fp_sync_inno_uid", -1);
    // The listing without a uid answers success with an empty array instead of the 5901 error.
    EXPECT_EQ(ask(R"({"req_cmd":"req_getFingerList"})"), layout("[]", 5000, kOk));
}

TEST_F(ListsTest, FingerListReadsWholeFieldsAndPrintsEachRecord) {
    const std::string name31 = "abcdefghijklmnopqrstuvwxyz01234";
    std::vector<uint8_t> key = key_of(0x33);
    // A newline byte and a high byte inside the key check that keyId is the hex of all 16 bytes,
    // not text cut at an odd byte.
    key[0] = 0x0a;
    key[1] = 0xff;
    ASSERT_TRUE(fpsim::enroll_direct("alice", name31, 7, "thumb", key));
    enroll({{"alice", "x", 2, 4}, {"bob", "y", 1, 5}});

    FdCapture out(stdout);
    const std::string text = ask(R"({"req_cmd":"req_getFingerList","uid":"alice"})");
    const std::string printed = out.text();

    const auto doc = parse(text);
    EXPECT_EQ(listing(doc["data"]),
              (std::vector<std::string>{"alice/7/" + hex_of(key), entry("alice", 2, 4)}));
    EXPECT_EQ(std::string(doc["data"][0]["keyId"].GetString()).substr(0, 4), "0aff");
    // The finger name is only printed to stdout, never put into the answer.
    EXPECT_EQ(text.find(name31), std::string::npos) << "names are not answered";

    // The expected stdout block: header, a hex line starting 07 and then the name's bytes, the
    // name as text after figname:, then the key in hex.
    std::string record = "tplt_info2[0]->name:\n07";
    record += hex_of(std::vector<uint8_t>(name31.begin(), name31.end())) + "\n";
    record += "figname:" + name31 + "\n" + hex_of(key) + "\n";
    EXPECT_NE(printed.find(record), std::string::npos) << printed;
    EXPECT_NE(printed.find("tplt_info2[1]->name:\n"), std::string::npos);
    expect_closed("finger list");
}

TEST_F(ListsTest, FingerListWithoutUidGroupsEveryUsersFingers) {
    enroll({{"bob", "b1", 1, 1}, {"alice", "a1", 2, 2}, {"bob", "b2", 3, 3}});
    // Without a uid the fingers are grouped per user in first-seen user order, so bob's two
    // fingers come before alice's.
    const std::vector<std::string> all = {entry("bob", 1, 1), entry("bob", 3, 3),
                                          entry("alice", 2, 2)};
    struct Case {
        const char* request;
        std::vector<std::string> expected;
    } cases[] = {
        {R"({"req_cmd":"req_getFingerList"})", all},
        {R"({"req_cmd":"req_getFingerList","uid":""})", all},
        {R"({"req_cmd":"req_getFingerList","uid":"carol"})", {}},
    };
    for (const auto& c : cases) {
        const auto doc = parse(ask(c.request));
        ASSERT_TRUE(doc.HasMember("data")) << c.request;
        EXPECT_EQ(listing(doc["data"]), c.expected) << c.request;
        EXPECT_EQ(doc["statusCode"].GetInt(), 5000) << c.request;
    }
}

TEST_F(ListsTest, UidLongerThanItsFieldIsRefusedWithoutSensorCall) {
    const std::string full(32, 'u');
    enroll({{full, "f", 1, 1}});
    // 33 bytes: cutting it to the field would find the stored user, so the request must be refused
    // before any sensor call.
    const std::string longer = full + "z";  // the first 32 bytes name a real user
    struct Case {
        std::string request;
        std::string expected;
    } cases[] = {
        {R"({"req_cmd":"req_getFingerList","uid":")" + longer + "\"}", layout("[]", 5000, kOk)},
        {R"({"req_cmd":"req_deleteFinger","fingerName":"f","uid":")" + longer + "\"}",
         layout("[]", 5001, kFail)},
        {R"({"req_cmd":"req_deleteUser","uid":")" + longer + "\"}", layout("false", 5001, kFail)},
    };
    for (const auto& c : cases) {
        fpsim::reset_call_counts();
        EXPECT_EQ(ask(c.request), c.expected);
        for (const char* fn : {"fp_sync_inno_uid", "fp_sync_finger_by_uid", "fp_delete_fid_se",
                               "fp_delete_uid_se"}) {
            EXPECT_EQ(fpsim::call_count(fn), 0) << c.request << ": " << fn;
        }
        expect_closed(c.request);
    }
    // None of the three requests removed the stored finger.
    EXPECT_EQ(stored_keys(), std::vector<int>{1});
}

// The readers offer the library 30 records and read no more than that,
// whatever count it reports.
TEST_F(ListsTest, ReportedCountsOutsideTheOfferedRecordsAreClamped) {
    enroll({{"bob", "b1", 1, 1}, {"alice", "a1", 2, 2}, {"bob", "b2", 3, 3}});
    for (const int reported : {31, 1000, INT_MAX, -1, INT_MIN}) {
        fpsim::set_list_count_override(reported);
        // For example 31, 1000 and INT_MAX all read exactly 30 records, while -1 and INT_MIN read
        // none.
        const size_t read = reported > 0 ? 30 : 0;
        LogCapture log;
        FdCapture out(stdout);
        const auto users = parse(ask(R"({"req_cmd":"req_getUserList"})"));
        const auto fingers = parse(ask(R"({"req_cmd":"req_getFingerList","uid":"bob"})"));
        const std::string printed = out.text();

        // One log line per user record read, and one printed block per finger record.
        EXPECT_EQ(count_of(log.text(), "]: uid_list name:"), read) << "reported " << reported;
        EXPECT_EQ(count_of(printed, "]->name:\n"), read) << "reported " << reported;
        ASSERT_TRUE(users.HasMember("data") && fingers.HasMember("data")) << reported;
        std::vector<std::string> uids;
        for (const auto& e : users["data"].GetArray()) uids.push_back(e["uid"].GetString());
        std::vector<std::string> listed = listing(fingers["data"]);
        if (read == 0) {
            EXPECT_EQ(uids, std::vector<std::string>{}) << "reported " << reported;
            EXPECT_EQ(listed, std::vector<std::string>{}) << "reported " << reported;
        } else {
            // Records the library left empty read as an empty uid and a zero key.
            EXPECT_EQ(uids, (std::vector<std::string>{"bob", "alice", ""})) << "reported " << reported;
            ASSERT_EQ(listed.size(), read) << "reported " << reported;
            EXPECT_EQ(listed[0], entry("bob", 1, 1));
            EXPECT_EQ(listed[1], entry("bob", 3, 3));
            // Records past the three stored ones come back under the requested uid with key index
            // 0 and a key of zero bytes.
            EXPECT_EQ(listed[29], entry("bob", 0, 0));
        }
        EXPECT_EQ(users["statusCode"].GetInt(), 5000) << "reported " << reported;
        EXPECT_EQ(fingers["statusCode"].GetInt(), 5000) << "reported " << reported;
    }
}

TEST_F(ListsTest, StopCaptureWithNothingRunning) {
    // The stop answer puts data last, unlike layout, so it is spelled out in full.
    const std::string ok =
        "{\n    \"statusCode\": 5000,\n    \"message\": \"操作成功\",\n    \"data\": true\n}";
    const std::string failed =
        "{\n    \"statusCode\": 5001,\n    \"message\": \"操作失败\",\n    \"data\": false\n}";
    for (bool cancel_fails : {false, true}) {
        fpsim::reset_call_counts();
        if (cancel_fails) fpsim::fail_next("fp_cancel", -1);
        // The flags are set beforehand to show that the stop clears them whether or not the cancel
        // works.
        m_verifying = true;
        m_enrolling = true;
        EXPECT_EQ(ask(R"({"req_cmd":"req_stopCapture"})"), cancel_fails ? failed : ok);
        // The cancel is made once even when nothing is running.
        EXPECT_EQ(fpsim::call_count("fp_cancel"), 1);
        EXPECT_FALSE(m_verifying.load());
        EXPECT_FALSE(m_enrolling.load());
        expect_closed(cancel_fails ? "cancel failed" : "cancel ok");
    }
}

TEST_F(ListsTest, StopCaptureEndsAWaitingVerification) {
    send(R"({"req_cmd":"req_sys_verify"})");
    // Waiting until the simulator has a waiter makes the stop land inside the wait, not before it.
    ASSERT_TRUE(fpsim::wait_for_waiter(5000)) << "the verification never waited for a finger";
    send(R"({"req_cmd":"req_stopCapture"})");

    // The stop answers only once the cancelled verification has ended.
    EXPECT_EQ(answer(), "{}") << "the cancelled verification's answer comes first";
    const auto doc = parse(answer());
    ASSERT_TRUE(doc.HasMember("data"));
    EXPECT_EQ(member_names(doc), (std::vector<std::string>{"statusCode", "message", "data"}));
    EXPECT_EQ(doc["statusCode"].GetInt(), 5000);
    EXPECT_TRUE(doc["data"].IsBool() && doc["data"].GetBool());
    EXPECT_FALSE(fpsim::waiting());
    EXPECT_FALSE(m_verifying.load());
    expect_closed("after the stop");
}

// A stop waits only for the requests taken before it that are not stops, so a
// stop next to another request can never wait for it in a circle.
TEST_F(ListsTest, StopCaptureBesideAnotherRequestBothAnswer) {
    LogCapture log;
    // The log capture spans every pair, so the count waited for is cumulative: 2 after the first
    // pair, 4 after the second, 6 after the third.
    size_t tasks = 0;
    for (const char* second : {"req_stopCapture", "req_getUserList", "req_deleteUser"}) {
        send(R"({"req_cmd":"req_stopCapture"})");
        send(std::string(R"({"req_cmd":")") + second + "\"}");
        int answered = 0;
        // Each answer may take up to five seconds; both must come, in whatever order.
        for (int i = 0; i < 2; ++i) answered += answer().empty() ? 0 : 1;
        EXPECT_EQ(answered, 2) << "stop then " << second;
        // Intake drops a request while two are counted: the next pair goes
        // once both tasks of this one have been uncounted.
        tasks += 2;
        ASSERT_TRUE(log.wait_for("pop size _queue_num =", tasks)) << "stop then " << second;
    }
}

// A stop sent right behind a request that waits for a finger often cancels
// before that wait has begun, and such a cancel does not end a later wait.
// The stop has to end the wait all the same, every time, and quickly.
TEST_F(ListsTest, StopCaptureRightBehindAWaitingRequestEndsItEveryRound) {
    const std::string stopped =
        "{\n    \"statusCode\": 5000,\n    \"message\": \"操作成功\",\n    \"data\": true\n}";
    const std::string begin =
        R"({"req_cmd":"req_registerUser","uid":"rita","fingerName":"thumb","reg_or_add_keyid":0})";
    struct Case {
        const char* what;
        std::string before;    // answered first each round ("" for none)
        std::string waiting;   // the request the stop cancels
        std::string cancelled; // its answer ("" for none)
    } cases[] = {
        {"sys_verify", "", R"({"req_cmd":"req_sys_verify"})", "{}"},
        {"startUafAuth", "", R"({"req_cmd":"req_startUafAuth","uid":"rita"})", ""},
        {"enrolment touch", begin, begin, ""},
    };
    constexpr int kRounds = 25;
    LogCapture log;
    size_t tasks = 0;
    for (const Case& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            if (!c.before.empty()) {
                ASSERT_EQ(parse(ask(c.before))["statusCode"].GetInt(), 5111);
                // Its answer is queued before its task is uncounted: while
                // that is still counted, the stop below would be dropped.
                ASSERT_TRUE(log.wait_for("pop size _queue_num =", ++tasks)) << c.what << ", round " << round;
            }
            send(c.waiting);
            send(R"({"req_cmd":"req_stopCapture"})");
            // A stop that missed the wait would leave it to its count-down
            // (30 s) or, for "req_sys_verify", for good.
            if (!c.cancelled.empty()) {
                // Only the verification answers "{}" when cancelled; the other two waits give no
                // answer of their own.
                ASSERT_EQ(answer(), c.cancelled) << c.what << ", round " << round;
            }
            ASSERT_EQ(answer(), stopped) << c.what << ", round " << round;
            // A single poll: no third answer may be queued behind the stop's.
            EXPECT_EQ(answer(0ms), "") << c.what << ", round " << round;
            EXPECT_FALSE(fpsim::waiting()) << c.what << ", round " << round;
            // Intake drops a request while two are counted: the next pair
            // goes once every task of this round has been uncounted.
            tasks += 2;
            ASSERT_TRUE(log.wait_for("pop size _queue_num =", tasks)) << c.what << ", round " << round;
        }
    }
}

TEST_F(ListsTest, DeleteFingerRemovesTheFirstNamedFingerOfItsUserOnly) {
    struct Case {
        const char* what;
        std::vector<Stored> stored;
        const char* request;
        std::vector<std::string> listed;
        std::vector<int> kept;
        // Empty means stdout must hold no "isAll " line at all, checked through the first byte.
        const char* printed = "";  // the "isAll" line, only when the member is there
    } cases[] = {
        {"one finger",
         {{"alice", "thumb", 1, 1}, {"alice", "index", 2, 2}, {"bob", "index", 3, 3}},
         R"({"req_cmd":"req_deleteFinger","uid":"alice","fingerName":"index"})",
         {entry("alice", 2, 2)},
         {1, 3}},
        {"isAll 0 given",
         {{"alice", "thumb", 1, 1}, {"bob", "thumb", 2, 2}},
         R"({"req_cmd":"req_deleteFinger","isAll":0,"uid":"alice","fingerName":"thumb"})",
         {entry("alice", 1, 1)},
         {2},
         "isAll 0\n"},
        {"first of two with one name",
         {{"alice", "dup", 1, 1}, {"alice", "dup", 2, 2}},
         R"({"req_cmd":"req_deleteFinger","uid":"alice","fingerName":"dup"})",
         {entry("alice", 1, 1)},
         {2}},
        {"no finger of that name",
         {{"alice", "thumb", 1, 1}},
         R"({"req_cmd":"req_deleteFinger","uid":"alice","fingerName":"index"})",
         {},
         {1}},
        // Every user's first "x" is listed, but only the empty uid is touched.
        {"no uid",
         {{"alice", "x", 1, 1}, {"", "x", 9, 9}, {"bob", "x", 2, 2}},
         R"({"req_cmd":"req_deleteFinger","fingerName":"x"})",
         {entry("alice", 1, 1), entry("", 9, 9), entry("bob", 2, 2)},
         {1, 2}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty store, since earlier cases deleted fingers.
        fpsim::reset();
        enroll(c.stored);
        FdCapture out(stdout);
        const auto doc = parse(ask(c.request));
        const std::string printed = out.text();
        if (*c.printed != '\0') {
            EXPECT_NE(printed.find(c.printed), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(printed.find("isAll "), std::string::npos) << c.what;
        }
        ASSERT_TRUE(doc.HasMember("data")) << c.what;
        EXPECT_EQ(member_names(doc), (std::vector<std::string>{"data", "statusCode", "message"}));
        EXPECT_EQ(listing(doc["data"]), c.listed) << c.what;
        EXPECT_EQ(doc["statusCode"].GetInt(), 5000) << c.what;
        EXPECT_EQ(stored_keys(), c.kept) << c.what;
        expect_closed(c.what);
    }
}

TEST_F(ListsTest, DeleteAllFingersStopsAtTheFirstFailure) {
    const std::vector<Stored> stored = {
        {"alice", "a1", 1, 1}, {"bob", "b1", 2, 2}, {"alice", "a2", 3, 3}};
    const std::vector<std::string> all = {entry("alice", 1, 1), entry("alice", 3, 3),
                                          entry("bob", 2, 2)};
    for (bool fail : {false, true}) {
        fpsim::reset();
        enroll(stored);
        // With the first deletion failing, no later one is tried: one call instead of three, and
        // all keys stay.
        if (fail) fpsim::fail_next("fp_delete_fid_se", -1);
        FdCapture out(stdout);
        // uid and fingerName are ignored with isAll.
        const auto doc = parse(
            ask(R"({"req_cmd":"req_deleteFinger","isAll":1,"uid":"bob","fingerName":"b1"})"));
        EXPECT_NE(out.text().find("isAll 1\n"), std::string::npos);
        ASSERT_TRUE(doc.HasMember("data"));
        // The listing names every finger grouped by user, alice's 1 and 3 before bob's 2, whether
        // the deletion worked or not.
        EXPECT_EQ(listing(doc["data"]), all) << "every finger is listed";
        EXPECT_EQ(doc["statusCode"].GetInt(), fail ? 5001 : 5000);
        EXPECT_EQ(std::string(doc["message"].GetString()), fail ? kFail : kOk);
        EXPECT_EQ(fpsim::call_count("fp_delete_fid_se"), fail ? 1 : 3);
        EXPECT_EQ(stored_keys(), fail ? (std::vector<int>{1, 2, 3}) : std::vector<int>{});
        expect_closed(fail ? "failed" : "deleted");
    }
}

TEST_F(ListsTest, DeleteAllWithUnreadableUserListKeepsTheSensorOpen) {
    enroll({{"alice", "a1", 1, 1}});
    // The listing's read fails too, which leaves "data" empty.
    fpsim::fail_next("fp_sync_inno_uid", -1, 2);
    EXPECT_EQ(ask(R"({"req_cmd":"req_deleteFinger","isAll":1})"),
              layout("[]", 5902, "读取用户列表失败"));
    EXPECT_EQ(fpsim::call_count("fp_delete_fid_se"), 0);
    // Unlike the other paths, this failure leaves the sensor open on both sides.
    EXPECT_TRUE(fp_->sensor_open());
    EXPECT_TRUE(fpsim::is_open());
    EXPECT_EQ(stored_keys(), std::vector<int>{1});
}

TEST_F(ListsTest, DeleteUser) {
    for (bool fail : {false, true}) {
        fpsim::reset();
        enroll({{"alice", "a1", 1, 1}, {"bob", "b1", 2, 2}, {"alice", "a2", 3, 3}});
        if (fail) fpsim::fail_next("fp_delete_uid_se", -1);
        EXPECT_EQ(ask(R"({"req_cmd":"req_deleteUser","uid":"alice"})"),
                  fail ? layout("false", 5001, kFail) : layout("true", 5000, kOk));
        // Deleting alice removes keys 1 and 3 together; on failure all three remain.
        EXPECT_EQ(stored_keys(), fail ? (std::vector<int>{1, 2, 3}) : std::vector<int>{2});
        expect_closed(fail ? "failed" : "deleted");
    }
}

// Only a close that worked clears the open flag after "req_deleteFinger";
// the user deletion clears it in any case.
TEST_F(ListsTest, OpenFlagAfterAFailedClose) {
    struct Case {
        const char* request;
        bool still_open;
    } cases[] = {
        {R"({"req_cmd":"req_deleteFinger","uid":"alice","fingerName":"a1"})", true},
        {R"({"req_cmd":"req_deleteUser","uid":"alice"})", false},
    };
    for (const auto& c : cases) {
        fpsim::reset();
        enroll({{"alice", "a1", 1, 1}});
        // Only the close fails; the request itself still answers 5000.
        fpsim::fail_next("fp_close", -1);
        EXPECT_EQ(parse(ask(c.request))["statusCode"].GetInt(), 5000) << c.request;
        EXPECT_EQ(fp_->sensor_open(), c.still_open) << c.request;

        // Counts restart so that only the follow-up's fp_open is seen: none while the flag still
        // says open, one after it was cleared.
        fpsim::reset_call_counts();
        EXPECT_FALSE(ask(R"({"req_cmd":"req_getUserList"})").empty());
        EXPECT_EQ(fpsim::call_count("fp_open"), c.still_open ? 0 : 1) << c.request;
    }
}

}  // namespace
