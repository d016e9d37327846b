// The real fpmouse_server started before the mouse is plugged in: once it is,
// the device signature that "req_getSignInfo" reports verifies with the
// maker's key over the identity that "req_getMouseInfo" reports.
#include "codec.h"
#include "maker_key.h"
#include "service_process.h"
#include "sim_control.h"
#include "sm_crypto.h"
#include "ws_test_support.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace wstest;

namespace {

// Far above the 2 s pause of the first request after the plug; sanitizers
// slow the service down.
#ifdef FPMOUSE_SANITIZED
const std::chrono::milliseconds answer_limit(50000);
#else
const std::chrono::milliseconds answer_limit(10000);
#endif

// SetUp writes a fresh key pair to this path before the service is started, and the test keeps its
// public half to check the signatures the service reports.
const std::string maker_key_path = std::string(service_data_dir) + "/maker_key.pem";

// Gives "" when object is not an object, lacks name, or holds a non-string there, so callers
// compare against "" instead of checking types; a number under name also gives "".
std::string text_member(const rapidjson::Value& object, const char* name) {
    return object.IsObject() && object.HasMember(name) && object[name].IsString() ? object[name].GetString() : "";
}

// status stays 0 when no reply came or the reply has no integer "statusCode", so a missing answer
// never passes for 5000 or 5011.
struct Answer {
    int status = 0;
    std::string text;  // the decoded JSON
    rapidjson::Document json;

    std::string data(const char* name) const {
        return json.IsObject() && json.HasMember("data") ? text_member(json["data"], name) : "";
    }
};

// Sends json base64-encoded and waits up to answer_limit for the reply; on timeout it records a
// failure but still returns the empty Answer, so the caller's own checks then report status 0.
Answer ask(Peer& peer, const std::string& json) {
    Answer answer;
    peer.send(base64_encode(reinterpret_cast<const unsigned char*>(json.data()), static_cast<int>(json.size())));
    const auto reply = receive_within(peer, answer_limit);
    if (!reply) {
        ADD_FAILURE() << "no answer to " << json;
        return answer;
    }
    // text keeps the decoded JSON so that failure messages can show what the service said.
    answer.text = base64_decode(*reply);
    answer.json.Parse(answer.text.c_str());
    if (answer.json.IsObject() && answer.json.HasMember("statusCode") && answer.json["statusCode"].IsInt()) {
        answer.status = answer.json["statusCode"].GetInt();
    }
    return answer;
}

}  // namespace

class PlugLaterE2ETest : public ::testing::Test {
protected:
    // The key must exist before the service starts, and FPSIM_PRESENT must be set only while the
    // ServiceProcess is constructed.
    void SetUp() override {
        // The data directory is this process's own, empty tmpfs.
        ASSERT_TRUE(maker_key::create(maker_key_path)) << "cannot write " << maker_key_path;
        maker_public_ = maker_key::public_key_of(maker_key_path);
        ASSERT_FALSE(maker_public_.empty()) << "cannot read back " << maker_key_path;
        // The service inherits the environment: its simulated mouse starts unplugged.
        setenv("FPSIM_PRESENT", "0", 1);
        service_ = std::make_unique<ServiceProcess>();
        // Unset at once so that no later ServiceProcess started by this test process inherits an
        // unplugged mouse.
        unsetenv("FPSIM_PRESENT");
    }

    void TearDown() override {
        // service_ is null when an ASSERT in SetUp returned before the service was constructed.
        if (service_) {
            EXPECT_EQ(service_->err().find("Sanitizer"), std::string::npos) << service_->err();
            service_.reset();
        }
    }

    // manu is the hex form of the DER signature; it is checked with the maker's public key and the
    // default user id over the identity text.
    bool signs_identity(const std::string& manu, const std::string& identity) const {
        const std::vector<unsigned char> der = hex_to_vector(manu);
        return smcrypto::verify(maker_public_, smcrypto::default_user_id(), identity,
                                smcrypto::Bytes(der.begin(), der.end()));
    }

    std::vector<uint8_t> maker_public_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(PlugLaterE2ETest, DeviceSignatureVerifiesOverTheIdentityOnceTheMouseIsPluggedIn) {
    Peer peer;
    ASSERT_TRUE(connect_within(peer, answer_limit)) << service_->err();
    EXPECT_EQ(ask(peer, R"({"req_cmd":"req_getSignInfo","deviceInfo":"absent"})").status, 5011)
        << "the mouse is not plugged in yet";
    const sim::control::Reply before = sim_control({"status"}, answer_limit);
    EXPECT_NE(before.text.find("present no\n"), std::string::npos) << before.text;

    const sim::control::Reply plugged = sim_control({"plug"}, answer_limit);
    ASSERT_TRUE(plugged.ok) << plugged.text;

    // Signatures are asked for both before and after "req_getMouseInfo"; an empty one is skipped
    // when verifying, but the second must be present.
    std::vector<std::string> manu;
    Answer first = ask(peer, R"({"req_cmd":"req_getSignInfo","deviceInfo":"first"})");
    EXPECT_EQ(first.status, 5000) << first.text;
    manu.push_back(first.data("manuPubkey"));
    const Answer info = ask(peer, R"({"req_cmd":"req_getMouseInfo"})");
    ASSERT_EQ(info.status, 5000) << info.text;
    Answer second = ask(peer, R"({"req_cmd":"req_getSignInfo","deviceInfo":"second"})");
    EXPECT_EQ(second.status, 5000) << second.text;
    manu.push_back(second.data("manuPubkey"));

    const std::string identity = info.data("deviceId") + info.data("devicePub");
    // The identity is the two strings joined, and the reply must give 162 characters in all before
    // any signature is checked.
    ASSERT_EQ(identity.size(), 32u + 130u) << info.text;
    for (const std::string& signature : manu) {
        if (!signature.empty()) {
            EXPECT_TRUE(signs_identity(signature, identity))
                << "\"manuPubkey\" " << signature << " does not verify over " << identity;
        }
    }
    EXPECT_NE(manu[1], "") << second.text;
}
