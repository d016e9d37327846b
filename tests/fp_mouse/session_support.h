// A connection's FingePrint over a fresh simulated mouse, for the tests that
// drive enrolment and verification request by request, with touches made on
// the simulated sensor while a request waits for them.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_support.h"
#include "finprint_parse.h"
#include "fpsim_control.h"

namespace session_test {

using core_test::b64;
using core_test::hex;

inline std::vector<std::string> member_names(const rapidjson::Value& object) {
    std::vector<std::string> names;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) names.emplace_back(it->name.GetString());
    return names;
}

// {"statusCode": code[, "message": message][, "data": {"process": process}]}
// as the service lays it out.
inline std::string answer_json(int code, const char* message, const char* process = nullptr) {
    std::string json = "{\n    \"statusCode\": " + std::to_string(code);
    if (message != nullptr) json += ",\n    \"message\": \"" + std::string(message) + "\"";
    if (process != nullptr) json += ",\n    \"data\": {\n        \"process\": " + std::string(process) + "\n    }";
    return json + "\n}";
}

// Requests whose task the pool has uncounted (ThreadPool::s_uncount_hook):
// by then the handler has returned and its answer, if any, is queued.
inline std::atomic<int> g_requests_ended{0};

class SessionTest : public testing::Test {
protected:
    void SetUp() override {
        ThreadPool::s_uncount_hook = [] { ++g_requests_ended; };
        std::string tmpl = (std::filesystem::temp_directory_path() / "fpmouse-session-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        core_test::write_maker_key(dir_);
        restart();
    }

    void TearDown() override {
        finger_.reset();
        ThreadPool::s_uncount_hook = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A new connection on a fresh mouse (empty store, counts zeroed).
    void restart(int wait_seconds = 5) {
        finger_.reset();
        submitted_ = 0;
        g_requests_ended = 0;
        fpsim::reset();
        finger_ = std::make_shared<FingePrint>(dir_);
        finger_->set_wait_seconds(wait_seconds);
    }

    void submit(const std::string& json) {
        ASSERT_EQ(finger_->submit_request(b64(json)), 0) << json;
        ++submitted_;
    }

    // Waits until every request submitted so far has ended; false on time-out.
    // Then nothing of theirs changes the state any more, and an answer that
    // has not come will not come.
    bool wait_until_done(int timeout_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (g_requests_ended.load() < submitted_) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The decoded answer to one request, "" when none comes.
    std::string send(const std::string& json, int timeout_ms = 8000) {
        submit(json);
        return core_test::wait_answer(*finger_, timeout_ms);
    }

    // Sends a request that waits for a finger and touches the sensor once the
    // wait is in progress.
    std::string send_touch(const std::string& json, const std::string& finger, int result = -1) {
        submit(json);
        EXPECT_TRUE(fpsim::wait_for_waiter(8000)) << "no sensor wait for " << json;
        fpsim::touch(finger, result);
        return core_test::wait_answer(*finger_, 8000);
    }

    static rapidjson::Document parse(const std::string& json) {
        rapidjson::Document doc;
        doc.Parse(json.c_str());
        EXPECT_FALSE(doc.HasParseError()) << json;
        return doc;
    }

    std::string dir_;
    std::shared_ptr<FingePrint> finger_;
    int submitted_ = 0;
};

}  // namespace session_test
