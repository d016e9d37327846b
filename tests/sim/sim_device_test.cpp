// The device handle and the device's identity.
#include <cstring>
#include <functional>

#include "sim_test_support.h"

class SimDevice : public simtest::SimTest {};

// Only the right vendor and product ids on a plugged-in mouse open it, and is_open must agree with
// each result.
TEST_F(SimDevice, OpenNeedsThePresentMouseWithItsUsbIds) {
    struct Case {
        const char* what;
        uint16_t vendor, product;
        bool unplugged;
        int expected;
    };
    const Case cases[] = {
        {"the mouse", FPSIM_VENDOR_ID, FPSIM_PRODUCT_ID, false, FP_OK},
        {"other vendor", FPSIM_VENDOR_ID + 1, FPSIM_PRODUCT_ID, false, FP_ERR_USB},
        {"other product", FPSIM_VENDOR_ID, FPSIM_PRODUCT_ID + 1, false, FP_ERR_USB},
        {"unplugged", FPSIM_VENDOR_ID, FPSIM_PRODUCT_ID, true, FP_ERR_USB},
    };
    for (const Case& c : cases) {
        // Each case starts from a reset so that an earlier open or unplug does not carry over.
        fpsim::reset();
        if (c.unplugged) fpsim::unplug();
        EXPECT_EQ(fp_open(c.vendor, c.product, 3), c.expected) << c.what;
        EXPECT_EQ(fpsim::is_open(), c.expected == FP_OK) << c.what;
    }
}

TEST_F(SimDevice, DeviceCallsFailWithUsbErrorOnceClosedOrUnplugged) {
    uint8_t buf[128];
    uint16_t len = 0;
    uint8_t serial[32], info[16];
    uint8_t max = 0;
    const auto uid = simtest::uid_field("u");
    // Each call needs the open device, so the table is run once after a close and once after an
    // unplug.
    const std::function<int()> calls[] = {
        [&] { return fp_innoGet_SUID(buf, &len); },
        [&] { return fp_inno_get_version(serial, info); },
        [&] { return fp_enroll_begin_Kestal(&max, uid.data()); },
        [&] { return fp_verify_set_workmode_Kestal(); },
        [&] { return fp_delete_uid_se(uid.data()); },
    };
    ASSERT_EQ(fp_close(), FP_OK);
    for (const auto& call : calls) EXPECT_EQ(call(), FP_ERR_USB) << "closed";
    EXPECT_EQ(fp_close(), FP_OK) << "closing twice is harmless";

    ASSERT_EQ(simtest::open_device(), FP_OK);
    fpsim::unplug();
    // Unplugging drops the handle, and plugging back in needs a fresh open.
    EXPECT_FALSE(fpsim::is_open()) << "unplugging closes the handle";
    for (const auto& call : calls) EXPECT_EQ(call(), FP_ERR_USB) << "unplugged";

    fpsim::plug();
    EXPECT_FALSE(fpsim::is_open()) << "plugging in does not open";
    EXPECT_EQ(simtest::open_device(), FP_OK);
}

TEST_F(SimDevice, SerialIdFillsSixteenBytesAndPadsToTheReportedLength) {
    struct Case {
        int reported;
        size_t zeroed;  // bytes written after the serial id
    };
    // Cases traced: at 16 or 4 reported, 16 bytes are written and nothing more. At 40, 24 zero
    // bytes follow the serial id. At 300, 112 follow, so the writing stops at 128 bytes.
    const Case cases[] = {{16, 0}, {4, 0}, {40, 24}, {300, 112}};
    const std::vector<uint8_t> serial = fpsim::serial_id();
    ASSERT_EQ(serial.size(), 16u);
    for (const Case& c : cases) {
        fpsim::set_suid_report_length(c.reported);
        uint8_t buf[129];
        // The 0xaa fill marks bytes the call left alone; buf has 129 bytes so that index 128 can
        // show nothing was written past 128.
        std::memset(buf, 0xaa, sizeof buf);
        uint16_t len = 0;
        ASSERT_EQ(fp_innoGet_SUID(buf, &len), FP_OK);
        EXPECT_EQ(len, c.reported);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16), serial) << "reported " << c.reported;
        for (size_t i = 16; i < 16 + c.zeroed; ++i) ASSERT_EQ(buf[i], 0) << "byte " << i;
        EXPECT_EQ(buf[16 + c.zeroed], 0xaa) << "nothing beyond, reported " << c.reported;
    }
}

TEST_F(SimDevice, VersionIsInBytesFourToSix) {
    // The three version numbers are expected back in info[4], info[5] and info[6].
    fpsim::set_version(1, 0, 12);
    uint8_t serial[32], info[16];
    ASSERT_EQ(fp_inno_get_version(serial, info), FP_OK);
    EXPECT_EQ(info[4], 1);
    EXPECT_EQ(info[5], 0);
    EXPECT_EQ(info[6], 12);
}

TEST_F(SimDevice, KeyTwoIsTheDeviceKeyAndOutlivesReset) {
    uint8_t buf[128] = {0};
    fp_key_info key{};
    key.slot = 2;
    key.type = 2;
    key.key = buf;
    // Key 2 is 64 bytes and equals the device's public key as the simulator reports it.
    ASSERT_EQ(fp_create_key_2(&key), FP_OK);
    ASSERT_EQ(key.len, 64u);
    const std::vector<uint8_t> made(buf, buf + 64);
    EXPECT_EQ(made, fpsim::device_public_key());

    fpsim::reset();
    ASSERT_EQ(simtest::open_device(), FP_OK);
    key.len = 0;
    ASSERT_EQ(fp_create_key_2(&key), FP_OK);
    // After a reset and a fresh open, key 2 is the same 64 bytes as before.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 64), made) << "a second call makes no new key";

    key.slot = 1;
    // A request for slot 1 is refused with -1.
    EXPECT_EQ(fp_create_key_2(&key), -1) << "only slot 2 is made in the device";
}
