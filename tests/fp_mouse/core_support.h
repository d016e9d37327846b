// Shared pieces of the request service tests: a data directory with a maker
// key, request texts, and polling for answers.
//
// The first FingePrint of a process applies the configuration and registers
// the device-event callback, and the device caches are process-wide; so every
// case needs a process of its own, as CTest runs them (one process per case).
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "finprint_parse.h"
#include "fpsim_control.h"

namespace core_test {

inline std::string b64(const std::string& json) {
    return base64_encode(reinterpret_cast<const unsigned char*>(json.data()),
                         static_cast<int>(json.size()));
}

inline std::string request_for(const std::string& cmd) {
    return b64("{\"req_cmd\":\"" + cmd + "\"}");
}

inline std::string hex(const std::vector<uint8_t>& bytes) {
    return buffer_to_hex(bytes.data(), static_cast<int>(bytes.size()));
}

// Polls like the connection does; the decoded answer, or "" when none came.
inline std::string wait_answer(IFinger& finger, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string answer = finger.next_response();
        if (!answer.empty()) return base64_decode(answer);
        if (std::chrono::steady_clock::now() >= end) return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline std::string ask(IFinger& finger, const std::string& cmd, int timeout_ms = 5000) {
    EXPECT_EQ(finger.submit_request(request_for(cmd)), 0) << cmd;
    return wait_answer(finger, timeout_ms);
}

// The answer layout of a plain status answer.
inline std::string status_json(int code, const std::string& message) {
    return "{\n    \"statusCode\": " + std::to_string(code) + ",\n    \"message\": \"" + message +
           "\"\n}";
}

inline void write_maker_key(const std::string& dir) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(key, nullptr);
    FILE* file = std::fopen((dir + "/maker_key.pem").c_str(), "w");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(file);
    EVP_PKEY_free(key);
}

// True for the first case that runs in this process.
inline bool first_case_in_process() {
    static bool used = false;
    const bool first = !used;
    used = true;
    return first;
}

// A fresh simulated mouse (present, closed, counts zeroed) and a data
// directory with a maker key; `config` becomes its "Configure.xml".
class ServiceTest : public testing::Test {
protected:
    void SetUp() override {
        if (!first_case_in_process()) {
            GTEST_SKIP() << "needs a process of its own (run it through ctest)";
        }
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "fpmouse-core-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fpsim::reset();
        write_maker_key(dir_);
    }
    void TearDown() override {
        finger_.reset();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    void write_config(const std::string& apps) {
        std::ofstream(dir_ + "/Configure.xml")
            << "<?xml version=\"1.0\"?>\n<ConfigEntity><Apps>" << apps << "</Apps></ConfigEntity>\n";
    }

    FingePrint& start() {
        finger_ = std::make_shared<FingePrint>(dir_);
        return *finger_;
    }

    std::string dir_;
    std::shared_ptr<FingePrint> finger_;
};

}  // namespace core_test
