// Bad input against the real fpmouse_server on the simulated sensor: wrong
// frames, wrong JSON, oversized fields, bad hex, silent and non-websocket
// clients, a crowd of clients. After each group the next client is answered
// and the sensor's store holds exactly the fingers it held before.
#include "codec.h"
#include "service_process.h"
#include "sim_control.h"
#include "sm_crypto.h"
#include "ws_test_support.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace wstest;

namespace {

#ifdef FPMOUSE_SANITIZED
// Sanitizer builds run the service several times slower, so every wait in the file is scaled by
// this factor: answer_limit is 50 seconds there and 10 seconds otherwise.
constexpr int slowdown = 5;
#else
constexpr int slowdown = 1;
#endif
// Far above any polling interval of the service: reaching it means a hang.
const std::chrono::milliseconds answer_limit(10000 * slowdown);

std::string request(const std::string& json) {
    // The service takes each request as the base64 text of its JSON. The length is passed as an
    // int, so one request must fit in an int.
    return base64_encode(reinterpret_cast<const unsigned char*>(json.data()), static_cast<int>(json.size()));
}

rapidjson::Document answer_json(const std::string& base64) {
    // If parsing fails, the document is left as a non-object. Callers detect a bad answer through
    // IsObject, not through a parse error.
    rapidjson::Document document;
    document.Parse(base64_decode(base64).c_str());
    return document;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    // Lower-case hex with two digits per byte, high nibble first: the bytes {0x3c, 0x05} give
    // "3c05".
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// Built once and sent as the probe after each bad message, because is_version_answer can tell its
// answer from any other.
const std::string version_request = request(R"({"req_cmd":"req_device_version"})");
// Gives up an enrolment that may have begun.
const std::string stop_capture = R"({"req_cmd":"req_stopCapture"})";

// Three numbers of one to three digits, with dots between them.
bool is_version_text(const std::string& text) {
    int numbers = 0;
    size_t digits = 0;
    for (char c : text + ".") {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            ++digits;
        } else if (c == '.' && digits >= 1 && digits <= 3) {
            ++numbers;
            digits = 0;
        } else {
            return false;
        }
    }
    return numbers == 3;
}

bool is_version_answer(const std::string& answer) {
    // An answer with a statusCode is not the version answer, so an error reply to the probe is
    // never mistaken for it.
    const rapidjson::Document version = answer_json(answer);
    return version.IsObject() && version.HasMember("deviceVersion") && version["deviceVersion"].IsString() &&
           is_version_text(version["deviceVersion"].GetString()) && !version.HasMember("statusCode");
}

std::string stored_fingers() {
    const sim::control::Reply reply = sim_control({"fingers"});
    // A failed query is wrapped in parentheses, so it shows up as such in the mismatch message of
    // any comparison with fingers_before.
    return reply.ok ? reply.text : "(" + reply.text + ")";
}

// 4 + 28 = 32 bytes of uid and 5 + 26 = 31 bytes of name. The oversized test appends one byte to
// each.
const std::string uid32 = "bob-" + std::string(28, 'b');
const std::string name31 = "ring-" + std::string(26, 'r');

}  // namespace

// Every test gets a fresh fixture: a service process, a simulated sensor reset to three enrolled
// fingers, and a snapshot of that store. Helpers send base64 requests, wait at most answer_limit
// for answers, and compare the store with the snapshot.
class BadInputE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        // The service's error output is added to the message so that a failed reset can be traced
        // to the service.
        const sim::control::Reply reset = sim_control({"reset"});
        ASSERT_TRUE(reset.ok) << reset.text << "; the service said: " << service.err();
        // Each enrol names a uid, a finger name, a number that differs per finger, and the name
        // later passed to "touch". Bob's finger uses the 32-byte uid and the 31-byte name, so
        // oversized inputs have a stored neighbour to collide with.
        for (const std::vector<std::string>& finger :
             {std::vector<std::string>{"enroll", "alice", "thumb", "1", "alice-thumb"},
              std::vector<std::string>{"enroll", "alice", "index", "2", "alice-index"},
              std::vector<std::string>{"enroll", uid32, name31, "3", "bob-ring"}}) {
            const sim::control::Reply reply = sim_control(finger);
            ASSERT_TRUE(reply.ok) << reply.text;
        }
        fingers_before = stored_fingers();
        // The listing has one line per finger. Three newlines prove all three enrolments landed
        // before any test compares against the snapshot.
        ASSERT_EQ(std::count(fingers_before.begin(), fingers_before.end(), '\n'), 3) << fingers_before;
    }

    void TearDown() override {
        // A sanitizer report in the service's error output fails the test even when every answer
        // was right.
        EXPECT_EQ(service.err().find("Sanitizer"), std::string::npos) << service.err();
    }

    // The next client is answered correctly and no finger came or went.
    void expect_service_intact(const char* after) {
        SCOPED_TRACE(after);
        Peer next;
        // A new connection each time shows that whatever the previous group left open or
        // half-closed does not block the next accept.
        ASSERT_TRUE(connect_within(next, answer_limit)) << "the next client is not let in";
        next.send(version_request);
        const auto version = receive_within(next, answer_limit);
        ASSERT_TRUE(version.has_value()) << "no answer to the next client";
        EXPECT_TRUE(is_version_answer(*version)) << base64_decode(*version);
        // A second request on the same connection checks that the service keeps serving a client
        // after its first answer.
        next.send(request(R"({"req_cmd":"req_getMouseInfo"})"));
        const auto mouse = receive_within(next, answer_limit);
        ASSERT_TRUE(mouse.has_value()) << "no mouse information for the next client";
        const rapidjson::Document info = answer_json(*mouse);
        ASSERT_TRUE(info.IsObject() && info.HasMember("statusCode")) << base64_decode(*mouse);
        EXPECT_EQ(info["statusCode"].GetInt(), 5000) << base64_decode(*mouse);
        // Errors from the close are ignored; only the answers and the store count here.
        beast::error_code ignored;
        next.ws.close(websocket::close_code::normal, ignored);
        EXPECT_EQ(stored_fingers(), fingers_before);
    }

    // Sends text, which must get no answer: the next answer is the probe's.
    void expect_no_answer(Peer& peer, const std::string& text, const std::string& what) {
        SCOPED_TRACE(what);
        peer.send(text);
        peer.send(version_request);
        const auto answer = receive_within(peer, answer_limit);
        ASSERT_TRUE(answer.has_value()) << "the probe after it got no answer";
        EXPECT_TRUE(is_version_answer(*answer)) << "answered: " << base64_decode(*answer);
    }

    // The decoded answer to json; a failure and an empty document when none came.
    rapidjson::Document ask(Peer& peer, const std::string& json) {
        // On a timeout the returned document is null, so the caller's IsObject checks fail instead
        // of reading members that are not there.
        peer.send(request(json));
        return next_answer(peer, json);
    }

    // The same for a request that waits for a finger: touches with finger
    // once the wait has begun (a request refused early gets no touch).
    rapidjson::Document ask_with_touch(Peer& peer, const std::string& json, const std::string& finger) {
        peer.send(request(json));
        // The touch is given only when the simulator reports, within answer_limit, that the sensor
        // is waiting. A request refused before waiting is answered without one.
        if (sim_control({"wait-waiter", std::to_string(answer_limit.count())}).ok) {
            EXPECT_TRUE(sim_control({"touch", finger}).ok);
        }
        return next_answer(peer, json);
    }

    rapidjson::Document next_answer(Peer& peer, const std::string& json) {
        rapidjson::Document document;
        const auto answer = receive_within(peer, answer_limit);
        if (!answer) {
            // Requests are cut to 200 characters in messages, because some carry fields of 4096 or
            // 10000 characters.
            ADD_FAILURE() << "no answer to " << json.substr(0, 200);
            return document;
        }
        document.Parse(base64_decode(*answer).c_str());
        EXPECT_TRUE(document.IsObject()) << json.substr(0, 200) << " answered " << base64_decode(*answer);
        return document;
    }

    // Constructed with each fixture, so once per test. Its out() and err() are searched by the
    // tests and by TearDown.
    ServiceProcess service;
    std::string fingers_before;
};

TEST_F(BadInputE2ETest, FramesOfTheWrongKindOrSizeGetNoAnswerAndTheServiceGoesOn) {
    {
        Peer peer;
        ASSERT_TRUE(connect_within(peer, answer_limit));

        // A request is a request in either kind of message.
        peer.ws.binary(true);
        // In binary mode a valid request is answered exactly as in a text frame. This sets up the
        // contrast with the binary garbage below.
        peer.send(version_request);
        const auto binary_answer = receive_within(peer, answer_limit);
        ASSERT_TRUE(binary_answer.has_value());
        EXPECT_TRUE(is_version_answer(*binary_answer)) << base64_decode(*binary_answer);
        // The length is given explicitly so that the leading NUL byte is kept in the message.
        expect_no_answer(peer, std::string("\0\xff\x80 binary\x01", 11), "binary bytes");
        expect_no_answer(peer, "", "empty binary message");
        peer.ws.binary(false);

        expect_no_answer(peer, "", "empty text message");
        // Each text must fail base64 decoding: stray symbols, truncated and unpadded input,
        // padding alone, spaced characters, 4096 slashes, a newline inside a valid request, and
        // URL-safe characters in place of its first two.
        for (const std::string& text : {std::string("!!!!"), std::string("eyJ"), std::string("===="),
                                        std::string("eyJyZXFfY21kIjoicmVxX2RldmljZV92ZXJzaW9uIn0"),
                                        std::string("e y J y Z X F f Y 2 1 k I j o i c m V x"),
                                        std::string(4096, '/'),
                                        version_request.substr(0, 21) + "\n" + version_request.substr(21),
                                        "-_" + version_request.substr(2)}) {
            expect_no_answer(peer, text, "invalid base64: " + text.substr(0, 60));
        }
        // These decode as base64 but are no request: empty text, JSON that is not an object,
        // malformed JSON, trailing text or comma, an empty object, an unknown command, and the key
        // in the wrong case.
        for (const char* json : {"", "[]", "5", "\"req_device_version\"", "null", "true", "{",
                                 "{\"req_cmd\":\"req_device_version\"} x", "{\"req_cmd\":\"req_device_version\",}",
                                 "{}", "{\"req_cmd\":\"req_no_such_command\"}", "{\"REQ_CMD\":\"req_device_version\"}"}) {
            expect_no_answer(peer, request(json), std::string("not a request: ") + json);
        }
        peer.ws.close(websocket::close_code::normal);
    }
    expect_service_intact("after wrong frames and texts");

    {
        // Text frames must be UTF-8: the websocket layer ends the connection.
        Peer peer;
        ASSERT_TRUE(connect_within(peer, answer_limit));
        // Three bytes that cannot occur in UTF-8. Beast rejects such a text frame itself, before
        // the service sees it.
        peer.send(std::string("\xff\xfe\xfd", 3));
        std::string text;
        // Any outcome but a timeout passes: what is checked is that the connection does not hang
        // open.
        EXPECT_NE(read_within(peer, text, answer_limit), asio::error::timed_out);
    }
    expect_service_intact("after a text message that is not UTF-8");

    {
        Peer peer;
        ASSERT_TRUE(connect_within(peer, answer_limit));
        // With automatic fragmentation off, the message goes out as a single frame whose header
        // already exceeds the limit.
        peer.ws.auto_fragment(false);
        // (16 << 20) + 1 = 16777217 bytes: one byte over 16 MiB, the size the expectation below
        // names.
        const std::string huge((16u << 20) + 1, 'A');
        beast::error_code ignored;
        // The service may close while the write is still going on, so write errors are ignored.
        peer.ws.write(asio::buffer(huge), ignored);
        std::string text;
        const beast::error_code end = read_within(peer, text, answer_limit);
        // The read must end with a real error, such as a close or a reset. A timeout means the
        // connection stayed open.
        EXPECT_TRUE(end && end != asio::error::timed_out) << "the connection of a 16 MiB + 1 message goes on: "
                                                          << end.message();
    }
    expect_service_intact("after a message of 16 MiB + 1");
    // The service writes Beast's message-too-big error to its standard output.
    EXPECT_NE(service.out().find("Async exception: The WebSocket message exceeded the locally configured limit"),
              std::string::npos);
}

namespace {

// One member of one command to be sent with wrong types. "integer" selects the set of wrong
// values, and "others" holds the members that make the command otherwise complete.
struct MemberCase {
    const char* command;
    const char* member;
    bool integer;
    const char* valid;   // a meaningful value, hidden inside the wrong-typed ones
    const char* others;  // further members, written as they stand
};

// Where a misread value would enrol, delete or match something, it does so
// visibly: the store check or the answer shows it.
const MemberCase member_cases[] = {
    {"req_registerUser", "uid", false, "\"carol\"", R"("fingerName":"thumb")"},
    {"req_registerUser", "fingerName", false, "\"thumb\"", R"("uid":"alice","reg_or_add_keyid":1)"},
    {"req_registerUser", "keyIndex", true, "1", R"("uid":"carol","fingerName":"little")"},
    {"req_registerUser", "reg_or_add_keyid", true, "1", R"("uid":"alice","fingerName":"little")"},
    {"req_getFingerList", "uid", false, "\"alice\"", ""},
    {"req_getSignInfo", "deviceInfo", false, "\"abc\"", ""},
    {"req_deleteFinger", "isAll", true, "1", ""},
    {"req_deleteFinger", "fingerName", false, "\"thumb\"", R"("uid":"alice")"},
    {"req_deleteFinger", "uid", false, "\"alice\"", R"("fingerName":"thumb")"},
    {"req_deleteUser", "uid", false, "\"alice\"", ""},
    {"req_startUafAuth", "uid", false, "\"alice\"", ""},
    {"req_startUafAuth", "challengevalue", false, "\"00\"", R"("uid":"alice")"},
    {"req_startUafAuth", "sm4Str", false, "\"04\"", R"("uid":"alice")"},
};

// Every JSON type but the member's own, the meaningful value inside the
// containers; integers also as a float and as one that truncates to 1.
std::vector<std::string> wrong_values(const MemberCase& c) {
    // For {"req_deleteFinger", "isAll", true, "1"} this yields null, true, [1], {"isAll":1}, 1.0,
    // 1e0, 4294967297, -4294967295 and "1". Both large numbers equal 1 modulo 2^32, so a 32-bit
    // truncation would read them as 1. A string member such as uid gets null, true, ["carol"],
    // {"uid":"carol"}, 7 and 7.5.
    std::vector<std::string> values = {"null", "true", "[" + std::string(c.valid) + "]",
                                       "{\"" + std::string(c.member) + "\":" + c.valid + "}"};
    if (c.integer) {
        values.insert(values.end(), {"1.0", "1e0", "4294967297", "-4294967295", "\"1\""});
    } else {
        values.insert(values.end(), {"7", "7.5"});
    }
    return values;
}

// Every command name, each tried below wrapped in an array and in an object.
const char* const commands[] = {"req_registerUser",   "req_getUserList",    "req_getsysUserList",
                                "req_getFingerList",  "req_getMouseInfo",   "req_getClientInfo",
                                "req_getSignInfo",    "req_stopCapture",    "req_deleteFinger",
                                "req_deleteUser",     "req_startUafAuth",   "req_sys_verify",
                                "req_device_offline", "req_device_online",  "req_device_version"};

}  // namespace

TEST_F(BadInputE2ETest, MembersOfEveryWrongTypeChangeNothing) {
    Peer peer;
    ASSERT_TRUE(connect_within(peer, answer_limit));

    // A command name of the wrong type names no command, however destructive
    // the members beside it.
    const std::string destructive = R"(,"uid":"alice","isAll":1,"fingerName":"thumb","reg_or_add_keyid":1)";
    for (const char* scalar : {"null", "true", "7", "7.5"}) {
        expect_no_answer(peer, request(std::string("{\"req_cmd\":") + scalar + destructive + "}"),
                         std::string("req_cmd ") + scalar);
    }
    // A wrapped name must not be unwrapped: each of these is sent with the destructive members and
    // must get no answer.
    for (const char* command : commands) {
        const std::string name = std::string("\"") + command + "\"";
        expect_no_answer(peer, request("{\"req_cmd\":[" + name + "]" + destructive + "}"), name + " in an array");
        expect_no_answer(peer, request("{\"req_cmd\":{\"req_cmd\":" + name + "}" + destructive + "}"),
                         name + " in an object");
    }
    ASSERT_EQ(stored_fingers(), fingers_before) << "after req_cmd of the wrong type";

    for (const MemberCase& c : member_cases) {
        for (const std::string& value : wrong_values(c)) {
            // For example {"req_cmd":"req_deleteFinger","uid":null,"fingerName":"thumb"}. Unlike
            // the cases above, these may be answered; only the store must be unchanged.
            std::string json = std::string("{\"req_cmd\":\"") + c.command + "\",\"" + c.member + "\":" + value;
            // Others is appended only when it has text, so no stray comma is written.
            if (*c.others) json += std::string(",") + c.others;
            json += "}";
            SCOPED_TRACE(json);
            const std::string command = c.command;
            // req_startUafAuth waits for a finger, so each case is touched with alice's thumb once
            // the sensor waits. A misread uid could then match and show in the answer.
            if (command == "req_startUafAuth") {
                // uid "alice" matches alice's thumb; any other uid matches nothing.
                ask_with_touch(peer, json, "alice-thumb");
            } else {
                ask(peer, json);
            }
            if (command == "req_registerUser") {
                // An enrolment that began is given up before the next case.
                ask(peer, stop_capture);
            }
            // Checked after every case, so a failure names the exact JSON through the trace above.
            ASSERT_EQ(stored_fingers(), fingers_before);
        }
    }
    peer.ws.close(websocket::close_code::normal);
    expect_service_intact("after members of the wrong type");
}

TEST_F(BadInputE2ETest, OversizedUidsAndNamesAreRefusedAndNeverTruncatedOntoAStoredOne) {
    // Cut to the sensor's field sizes, each would name bob's finger.
    const std::string uid33 = uid32 + "x";
    // Exactly 4096 bytes, with bob's 32-byte uid as its prefix.
    const std::string uid4k = uid32 + std::string(4096 - uid32.size(), 'x');
    const std::string name32 = name31 + "x";

    Peer peer;
    ASSERT_TRUE(connect_within(peer, answer_limit));
    for (const std::string& uid : {uid33, uid4k}) {
        SCOPED_TRACE("uid of " + std::to_string(uid.size()) + " bytes");
        const auto enrol = ask(peer, R"({"req_cmd":"req_registerUser","uid":")" + uid +
                                         R"(","fingerName":"other","reg_or_add_keyid":1})");
        // An enrolment for an oversized uid is refused with 5203. stop_capture then ends any
        // enrolment that began anyway.
        EXPECT_TRUE(enrol.IsObject() && enrol.HasMember("statusCode") && enrol["statusCode"].GetInt() == 5203);
        ask(peer, stop_capture);

        const auto list = ask(peer, R"({"req_cmd":"req_getFingerList","uid":")" + uid + "\"}");
        ASSERT_TRUE(list.IsObject() && list.HasMember("data") && list["data"].IsArray());
        // A lookup that truncated the uid to 32 bytes would list bob's finger here.
        EXPECT_EQ(list["data"].Size(), 0u) << "fingers listed for a uid that cannot be stored";

        for (const std::string& json :
             {R"({"req_cmd":"req_deleteFinger","isAll":0,"uid":")" + uid + R"(","fingerName":")" + name31 + "\"}",
              R"({"req_cmd":"req_deleteUser","uid":")" + uid + "\"}"}) {
            // Both the single-finger delete, with bob's exact finger name, and the whole-user
            // delete must answer 5001 and leave bob's finger stored.
            const auto deleted = ask(peer, json);
            ASSERT_TRUE(deleted.IsObject() && deleted.HasMember("statusCode")) << json;
            EXPECT_EQ(deleted["statusCode"].GetInt(), 5001) << json;
        }

        // Refused before the sensor waits: no touch needed.
        const auto auth = ask(peer, R"({"req_cmd":"req_startUafAuth","uid":")" + uid + "\"}");
        ASSERT_TRUE(auth.IsObject() && auth.HasMember("statusCode"));
        EXPECT_EQ(auth["statusCode"].GetInt(), 5102);
        // An assertion, so that the second uid is not tried once the store has changed.
        ASSERT_EQ(stored_fingers(), fingers_before);
    }

    SCOPED_TRACE("name of 32 bytes");
    // A 32-byte name is refused for a new uid and also for bob's uid, where a truncated name would
    // equal his stored one.
    for (const std::string& uid : {std::string("carol"), uid32}) {
        const auto enrol = ask(peer, R"({"req_cmd":"req_registerUser","uid":")" + uid + R"(","fingerName":")" +
                                         name32 + R"(","reg_or_add_keyid":1})");
        ASSERT_TRUE(enrol.IsObject() && enrol.HasMember("message")) << uid;
        EXPECT_EQ(enrol["statusCode"].GetInt(), 5203) << uid;
        // The exact refusal text the service sends for this name.
        EXPECT_STREQ(enrol["message"].GetString(), "指纹别名长度过长") << uid;
        ask(peer, stop_capture);
    }
    const auto deleted = ask(peer, R"({"req_cmd":"req_deleteFinger","uid":")" + uid32 + R"(","fingerName":")" +
                                       name32 + "\"}");
    ASSERT_TRUE(deleted.IsObject() && deleted.HasMember("data") && deleted["data"].IsArray());
    // The delete names bob's uid with a 32-byte name whose first 31 bytes are his finger's name.
    // An empty data list shows nothing matched.
    EXPECT_EQ(deleted["data"].Size(), 0u) << "a 32-byte name matched a stored 31-byte one";

    // The same for the touches of an enrolment that has begun: refused
    // before the sensor waits, so no touch is needed.
    const auto begun = ask(peer, R"({"req_cmd":"req_registerUser","uid":"carol","fingerName":"little"})");
    ASSERT_TRUE(begun.IsObject() && begun.HasMember("statusCode"));
    ASSERT_EQ(begun["statusCode"].GetInt(), 5111);
    // Both an oversized uid and an oversized name must be refused with 5203 during the begun
    // enrolment.
    for (const std::string& json : {R"({"req_cmd":"req_registerUser","uid":")" + uid33 + R"(","fingerName":"little"})",
                                    R"({"req_cmd":"req_registerUser","fingerName":")" + name32 + "\"}"}) {
        const auto touch = ask(peer, json);
        ASSERT_TRUE(touch.IsObject() && touch.HasMember("statusCode")) << json;
        EXPECT_EQ(touch["statusCode"].GetInt(), 5203) << json;
    }
    // Ends the begun enrolment, so the store check in expect_service_intact sees no new finger.
    ask(peer, stop_capture);
    peer.ws.close(websocket::close_code::normal);
    expect_service_intact("after oversized uids and names");
}

TEST_F(BadInputE2ETest, HexOfOddOrHugeLengthIsAnsweredAndNeverSigned) {
    // The client's side of a good authentication: an SM4 key, as hex,
    // encrypted for the device key; the challenge, as upper-case hex with
    // block padding, under that key.
    const sim::control::Reply identity = sim_control({"identity"});
    ASSERT_TRUE(identity.ok) << identity.text;
    // The device key is read from the simulator's identity text as the 128 hex digits after
    // "public-key ", that is 64 bytes.
    const std::string public_key_hex = identity.text.substr(identity.text.find("public-key ") + 11, 128);
    const auto device_key = hex_to_vector(public_key_hex);
    const auto sm4_key = smcrypto::random_bytes(16);
    // The SM4 key is sent as "04" followed by the hex of its encryption under the device key.
    auto encrypted_key = [&](const std::string& plain) { return "04" + hex(smcrypto::encrypt(device_key, plain)); };
    auto encrypted_challenge = [&](std::string plain) {
        std::transform(plain.begin(), plain.end(), plain.begin(), [](unsigned char c) { return std::toupper(c); });
        // A 32-digit challenge has 32 % 16 = 0, so 16 bytes of 0x10 are appended and 48 bytes are
        // encrypted into 96 hex digits. For "ABC", 13 bytes are appended.
        plain.append(16 - plain.size() % 16, '\x10');
        return hex(smcrypto::sm4_ecb_encrypt(sm4_key, plain));
    };
    // The key is encrypted as its 32-digit hex text, not as raw bytes.
    const std::string good_key = encrypted_key(hex(sm4_key));
    const std::string good_challenge = encrypted_challenge(hex(smcrypto::random_bytes(16)));
    const std::string huge_hex(10000, 'a');

    // One authentication attempt: the key and challenge strings to send, and whether a non-empty
    // signature must come back.
    struct HexCase {
        const char* what;
        std::string sm4;
        std::string challenge;
        bool signs;
    };
    // Each bad case spoils only one of the two fields, either in its outer hex or in the text
    // hidden inside, so a refusal can be laid to that field.
    const HexCase cases[] = {
        {"good", good_key, good_challenge, true},
        {"odd key", good_key + "a", good_challenge, false},
        {"huge key", "04" + huge_hex, good_challenge, false},
        {"key of odd length inside", encrypted_key(hex(sm4_key).substr(1)), good_challenge, false},
        {"not hex key", "04" + std::string(good_key.size() - 2, 'z'), good_challenge, false},
        {"odd challenge", good_key, good_challenge + "a", false},
        {"one digit challenge", good_key, "a", false},
        {"huge challenge", good_key, huge_hex, false},
        {"challenge of odd length inside", good_key, encrypted_challenge("ABC"), false},
        {"challenge too long inside", good_key, encrypted_challenge(std::string(130, 'A')), false},
    };
    Peer peer;
    ASSERT_TRUE(connect_within(peer, answer_limit));
    for (const HexCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case is touched with alice's thumb, because each is expected to reach the sensor
        // wait and be answered.
        const auto auth = ask_with_touch(peer,
                                         R"({"req_cmd":"req_startUafAuth","uid":"alice","challengevalue":")" +
                                             c.challenge + R"(","sm4Str":")" + c.sm4 + "\"}",
                                         "alice-thumb");
        // Bad hex still gets a 5000 answer with a signInfo member. Only the emptiness of signInfo
        // tells a refusal from a signature.
        ASSERT_TRUE(auth.IsObject() && auth.HasMember("statusCode") && auth.HasMember("data"));
        EXPECT_EQ(auth["statusCode"].GetInt(), 5000);
        ASSERT_TRUE(auth["data"].HasMember("signInfo"));
        EXPECT_EQ(std::string(auth["data"]["signInfo"].GetString()).empty(), !c.signs);
    }
    // A device signature over a long text.
    const auto sign = ask(peer, R"({"req_cmd":"req_getSignInfo","deviceInfo":")" + huge_hex + "\"}");
    EXPECT_TRUE(sign.IsObject() && sign.HasMember("statusCode"));
    peer.ws.close(websocket::close_code::normal);
    expect_service_intact("after bad hex");
}

TEST_F(BadInputE2ETest, SilentClientsAndPlainHttpDoNotKeepTheNextClientWaiting) {
    {
        // Holds one accept in its handshake; the other accept serves.
        RawClient silent(9000);
        expect_service_intact("beside a TCP client that never sends");
        // Checked twice, because one check could be served while the silent connection still
        // occupies the service.
        expect_service_intact("beside it, a second time");
    }
    {
        Peer silent;
        ASSERT_TRUE(connect_within(silent, answer_limit));
        // The read runs on another thread because it blocks. It should end once the check's client
        // connects and displaces this one.
        auto silent_end = std::async(std::launch::async, [&] {
            std::string text;
            return read_within(silent, text, answer_limit);
        });
        expect_service_intact("after a websocket client that never sends");
        EXPECT_EQ(silent_end.get(), websocket::error::closed);
        // The service must close the displaced client with a normal close, not just drop the
        // connection.
        EXPECT_EQ(silent.ws.reason().code, websocket::close_code::normal);
    }
    // Requests the websocket layer must reject: plain GET and POST, HTTP/1.0, an upgrade with
    // method PUT, an upgrade with version 99, and two texts that are not HTTP.
    for (const std::string& text :
         {std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
          std::string("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nabcd"),
          std::string("GET / HTTP/1.0\r\n\r\n"), upgrade_request("X: y\r\n").replace(0, 3, "PUT"),
          upgrade_request().replace(upgrade_request().find("Version: 13"), 11, "Version: 99"),
          std::string("hello\r\n\r\n"), std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14)}) {
        SCOPED_TRACE(text);
        RawClient http(9000);
        http.send(text);
        // The layer's error answer, or none at all for what is not HTTP; the
        // connection is closed either way.
        std::string response;
        bool closed = false;
        char buffer[4096];
        // Reads until any error, end of stream included, and collects everything the service sends
        // before closing.
        std::function<void()> read_more = [&] {
            http.socket.async_read_some(asio::buffer(buffer), [&](beast::error_code ec, std::size_t n) {
                response.append(buffer, n);
                if (ec) {
                    closed = true;
                } else {
                    read_more();
                }
            });
        };
        read_more();
        // Bounds the whole exchange. If the service keeps the connection open, closed stays false.
        http.ioc.run_for(answer_limit);
        EXPECT_TRUE(closed) << "still open";
        // Any response must not be a switch of protocols.
        EXPECT_EQ(response.find("HTTP/1.1 101"), std::string::npos) << response;
        if (!response.empty()) {
            // A response, when one comes, must carry the Server header that the websocket layer
            // writes.
            EXPECT_NE(response.find("\r\nServer: Boost.Beast/345\r\n"), std::string::npos);
        }
    }
    expect_service_intact("after plain HTTP and other non-websocket requests");
}

TEST_F(BadInputE2ETest, AHundredClientsAtOnceAreEachAcceptedAndTheLastOneServed) {
    constexpr int count = 100;
    asio::io_context ioc;
    // Keeps run() on the io thread from returning early. Reset below only after the sockets are
    // closed.
    auto guard = asio::make_work_guard(ioc);
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> clients;
    std::vector<beast::flat_buffer> buffers(count);
    std::vector<beast::error_code> ends(count);
    // Atomic because the handlers update the counters on the io thread while the main thread polls
    // them.
    std::atomic<int> handshaken{0};
    std::atomic<int> refused{0};
    std::atomic<int> ended{0};
    for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<websocket::stream<tcp::socket>>(ioc));
    for (int i = 0; i < count; ++i) {
        // A failed connect or handshake counts as refused, so wait_while_moving can finish even
        // when clients are turned away.
        clients[i]->next_layer().async_connect(loopback(9000), [&, i](beast::error_code ec) {
            if (ec) {
                ++refused;
                return;
            }
            clients[i]->async_handshake("127.0.0.1", "/", [&, i](beast::error_code ec) {
                if (ec) {
                    ++refused;
                    return;
                }
                ++handshaken;
                // Reading, so that a displaced client answers the close.
                clients[i]->async_read(buffers[i], [&, i](beast::error_code ec, std::size_t) {
                    ends[i] = ec;
                    ++ended;
                });
            });
        });
    }
    std::thread io([&] { ioc.run(); });

    // Each is accepted in turn and displaced by the next; the last one stays.
    // Waits while that goes on; a standstill of some seconds is a failure.
    auto wait_while_moving = [&](int handshakes, int ends_wanted) {
        int seen = -1;
        auto moved = std::chrono::steady_clock::now();
        while (handshaken + refused < handshakes || ended < ends_wanted) {
            const int now_seen = handshaken + refused + ended;
            if (now_seen != seen) {
                seen = now_seen;
                moved = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - moved > answer_limit) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    // All 100 handshakes and 99 ends: every client but the last has been displaced.
    wait_while_moving(count, count - 1);
    EXPECT_EQ(handshaken.load(), count) << "clients never let in";
    EXPECT_EQ(ended.load(), count - 1) << "clients never displaced";
    expect_service_intact("after a hundred clients at once");

    // The last one was displaced by the check's client in turn.
    if (!HasFatalFailure()) wait_while_moving(count, count);
    // Sockets are closed on the io thread, where the streams are used. This also cancels reads
    // still pending, so run() can return.
    asio::post(ioc, [&] {
        for (auto& client : clients) {
            beast::error_code ignored;
            client->next_layer().close(ignored);
        }
    });
    guard.reset();
    io.join();
    int closed_normally = 0;
    // Only a read that ended with a normal close from the service counts. Clients whose reads were
    // cancelled by the closing above do not.
    for (int i = 0; i < count; ++i) {
        if (ends[i] == websocket::error::closed && clients[i]->reason().code == websocket::close_code::normal)
            ++closed_normally;
    }
    EXPECT_EQ(closed_normally, count);
}
