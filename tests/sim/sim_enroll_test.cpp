// Enrolment as the service drives it: begin, one wait per touch, end, key.
#include <cstring>

#include "sim_test_support.h"

// Fixture from the support header: each test starts from `fpsim::reset()` with a device opened as
// the service opens it, and teardown clears the notify callback and resets again.
class SimEnrol : public simtest::SimTest {};

namespace {

// One touch the way the service takes it: work mode, then the wait.
int take_touch(fp_enroll_info& info) {
    // The work mode has to be set before each wait; a mode code other than FP_OK is returned
    // unchanged and the wait is skipped, so a failing test shows which of the two steps failed.
    const int mode = fp_enroll_set_workmode(&info.enrolled);
    return mode != FP_OK ? mode : fp_enroll_timedwait_Kestal(&info, 0);
}

// The record starts zero-filled and the name is copied without a terminator, cut to the field size
// if longer; the 31-byte name used below still fits whole.
fp_finger_info finger_record(uint8_t key_index, const std::string& name) {
    fp_finger_info finger{};
    finger.key_index = key_index;
    std::memcpy(finger.name, name.data(), std::min(name.size(), sizeof finger.name));
    return finger;
}

}  // namespace

TEST_F(SimEnrol, EnrolmentStoresTheFingerWithItsOwnKey) {
    // With the maximum set to 3, begin reports 3 through `info.max`, and the three touches below
    // are each accepted with result 0.
    fpsim::set_enroll_max(3);
    fp_enroll_info info{};
    const auto uid = simtest::uid_field(std::string(32, 'u'));
    ASSERT_EQ(fp_enroll_begin_Kestal(&info.max, uid.data()), FP_OK);
    EXPECT_EQ(info.max, 3);
    // The thumb touches twice; the finger stored in the end is still the one from the first
    // accepted touch.
    for (const char* finger : {"alice-thumb", "alice-index", "alice-thumb"}) {
        ASSERT_EQ(fpsim::touch(finger), fpsim::TouchOutcome::Queued);
        ASSERT_EQ(take_touch(info), FP_OK);
        EXPECT_EQ(info.result, 0);
    }
    const std::string name(31, 'n');
    const fp_finger_info finger = finger_record(7, name);
    fp_enroll_end_info end{};
    // End takes the same uid as begin and returns the finger id and key id used below.
    ASSERT_EQ(fp_enroll_end_Kestal(&end, uid.data(), &finger), FP_OK);
    EXPECT_EQ(end.result, 0);
    // The public key is looked up by the finger id that end returned and written into `info`; it
    // must be 64 bytes long.
    ASSERT_EQ(fp_enrolled_pbKey(end.finger_id, &info), FP_OK);
    ASSERT_EQ(info.public_key_len, 64);

    // Three accepted touches still store exactly one finger, holding the uid, name and key index
    // given to end and both keys read back above.
    const auto stored = fpsim::fingers();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].uid, std::string(32, 'u'));
    EXPECT_EQ(stored[0].name, name) << "a 31-byte name is kept whole";
    EXPECT_EQ(stored[0].key_index, 7);
    EXPECT_EQ(stored[0].finger, "alice-thumb") << "the finger of the first accepted touch";
    EXPECT_EQ(stored[0].key_id, std::vector<uint8_t>(end.key_id, end.key_id + 16));
    EXPECT_EQ(stored[0].public_key, std::vector<uint8_t>(info.public_key, info.public_key + 64));
}

TEST_F(SimEnrol, EnrolmentTouchReportsItsResultByte) {
    // Alice's thumb is enrolled directly so that touching it during bob's enrolment counts as the
    // same finger.
    ASSERT_TRUE(fpsim::enroll_direct("alice", "thumb", 0, "alice-thumb"));
    struct Case {
        const char* what;
        const char* finger;
        int forced;
        int expected;
    };
    // A `forced` of -1 lets the simulator decide the result; any other value replaces it, so 0
    // accepts even an already enrolled finger.
    const Case cases[] = {
        {"a new finger", "bob-thumb", -1, 0},
        {"an enrolled finger", "alice-thumb", -1, FP_ENROLL_SAME_FINGER},
        {"forced partial", "bob-thumb", FP_ENROLL_PARTIAL, FP_ENROLL_PARTIAL},
        {"forced poor image", "bob-thumb", FP_ENROLL_IMAGE_QUALITY, FP_ENROLL_IMAGE_QUALITY},
        {"forced move", "bob-thumb", FP_ENROLL_MOVE_FINGER, FP_ENROLL_MOVE_FINGER},
        {"forced accept of an enrolled finger", "alice-thumb", 0, 0},
    };
    fp_enroll_info info{};
    const auto uid = simtest::uid_field("bob");
    ASSERT_EQ(fp_enroll_begin_Kestal(&info.max, uid.data()), FP_OK);
    // All cases run inside one enrolment opened once; every touch is taken with FP_OK, and only
    // `info.result` carries the outcome.
    for (const Case& c : cases) {
        fpsim::touch(c.finger, c.forced);
        ASSERT_EQ(take_touch(info), FP_OK) << c.what;
        EXPECT_EQ(info.result, c.expected) << c.what;
    }
}

TEST_F(SimEnrol, EndWithoutAnAcceptedTouchFailsAndKeepsTheEnrolmentOpen) {
    fp_enroll_info info{};
    const auto uid = simtest::uid_field("bob");
    const fp_finger_info finger = finger_record(1, "index");
    ASSERT_EQ(fp_enroll_begin_Kestal(&info.max, uid.data()), FP_OK);
    // A forced partial touch is the only touch here, so no touch has been accepted yet.
    fpsim::touch("bob-index", FP_ENROLL_PARTIAL);
    ASSERT_EQ(take_touch(info), FP_OK);

    fp_enroll_end_info end{};
    // The failing end reports a non-zero result and stores nothing, yet the enrolment stays open,
    // as the accepted touch and the successful second end with the same uid and finger show.
    EXPECT_NE(fp_enroll_end_Kestal(&end, uid.data(), &finger), FP_OK);
    EXPECT_NE(end.result, 0);
    EXPECT_TRUE(fpsim::fingers().empty());

    fpsim::touch("bob-index");
    ASSERT_EQ(take_touch(info), FP_OK);
    ASSERT_EQ(fp_enroll_end_Kestal(&end, uid.data(), &finger), FP_OK);
    EXPECT_EQ(end.result, 0);
    EXPECT_EQ(fpsim::fingers().size(), 1u);
}

TEST_F(SimEnrol, FullStoreRefusesTheBeginAndLeavesTheMaximumAlone) {
    // Twenty direct enrolments fill the store, and the twenty-first is refused.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(
            fpsim::enroll_direct("u" + std::to_string(i), "f", 0, "finger" + std::to_string(i)));
    }
    EXPECT_FALSE(fpsim::enroll_direct("one", "too", 0, "many"));
    // The maximum starts at 0 so that a begin writing anything into it would show up.
    uint8_t max = 0;
    const auto uid = simtest::uid_field("late");
    EXPECT_EQ(fp_enroll_begin_Kestal(&max, uid.data()), FP_ERR_STORE_FULL);
    EXPECT_EQ(max, 0) << "a non-zero maximum would look like an open enrolment";
}

TEST_F(SimEnrol, ClosingEndsTheEnrolment) {
    fp_enroll_info info{};
    const auto uid = simtest::uid_field("bob");
    ASSERT_EQ(fp_enroll_begin_Kestal(&info.max, uid.data()), FP_OK);
    // Closing and reopening drops the open enrolment, so both the work mode and the wait then
    // return -1.
    ASSERT_EQ(fp_close(), FP_OK);
    ASSERT_EQ(simtest::open_device(), FP_OK);
    EXPECT_EQ(fp_enroll_set_workmode(&info.enrolled), -1);
    EXPECT_EQ(fp_enroll_timedwait_Kestal(&info, 0), -1) << "no wait without an enrolment";
}
