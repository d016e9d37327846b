// Shared by the simulator tests: a fresh, open device per test and the
// helpers that build the vendor records.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "bf63160_api.h"
#include "fpsim_control.h"

namespace simtest {

using Field32 = std::array<uint8_t, FP_UID_SIZE>;

inline Field32 uid_field(const std::string& uid) {
    Field32 field{};
    std::copy_n(uid.begin(), std::min(uid.size(), field.size()), field.begin());
    return field;
}

inline std::string text_of(const uint8_t* field, size_t size) {
    size_t used = 0;
    while (used < size && field[used] != 0) ++used;
    return std::string(reinterpret_cast<const char*>(field), used);
}

inline int open_device() { return fp_open(FPSIM_VENDOR_ID, FPSIM_PRODUCT_ID, 3); }

// Each test starts from a fresh device, opened as the service opens it.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        fpsim::reset();
        ASSERT_EQ(open_device(), FP_OK);
    }
    void TearDown() override {
        fp_notify(nullptr, nullptr);
        fpsim::reset();
    }
};

// Runs a blocking vendor wait on another thread and returns once it waits
// (reaching the limit means it never will, also on a busy machine).
template <typename Call>
std::future<int> start_wait(Call call) {
    std::future<int> result = std::async(std::launch::async, call);
    EXPECT_TRUE(fpsim::wait_for_waiter(30000)) << "the wait never started";
    return result;
}

}  // namespace simtest
