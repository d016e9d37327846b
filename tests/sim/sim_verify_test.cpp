// Verification, and how any wait ends: touch, cancel, unplug, close.
#include <chrono>
#include <functional>
#include <thread>

#include "sim_test_support.h"

class SimVerify : public simtest::SimTest {};

namespace {

// The touch is queued before the work mode and the wait, which picks it up; a timeout of 0 lets a
// wait block until a touch, cancel, unplug or close ends it, as the `start_wait` cases show.
identify_info_Kestal verify_with(const std::string& finger, int forced = -1) {
    identify_info_Kestal info{};
    fpsim::touch(finger, forced);
    EXPECT_EQ(fp_verify_set_workmode_Kestal(), FP_OK);
    EXPECT_EQ(fp_verify_timedwait_Kestal(&info, 0), FP_OK);
    return info;
}

}  // namespace

// A match fills in the stored finger's uid, key id and key index.
TEST_F(SimVerify, MatchNamesTheStoredFinger) {
    const std::vector<uint8_t> key_id(16, 0xa5);
    ASSERT_TRUE(fpsim::enroll_direct("alice", "thumb", 9, "alice-thumb", key_id));
    const identify_info_Kestal info = verify_with("alice-thumb");
    EXPECT_EQ(info.result, 0);
    EXPECT_EQ(simtest::text_of(info.uid, 32), "alice");
    EXPECT_EQ(std::vector<uint8_t>(info.key_id, info.key_id + 16), key_id);
    EXPECT_EQ(info.key_index, 9);
}

// Without a match, the result is non-zero, the uid is empty and the key index is 0.
TEST_F(SimVerify, NoMatchGivesANonZeroResultAndNoFinger) {
    ASSERT_TRUE(fpsim::enroll_direct("alice", "thumb", 9, "alice-thumb"));
    const identify_info_Kestal info = verify_with("mallory-thumb");
    EXPECT_NE(info.result, 0);
    EXPECT_EQ(simtest::text_of(info.uid, 32), "");
    EXPECT_EQ(info.key_index, 0);

    // A forced result is reported even for an enrolled finger.
    EXPECT_EQ(verify_with("alice-thumb", 7).result, 7) << "a forced result wins over a match";
}

TEST_F(SimVerify, UidWaitMatchesOnlyFingersOfTheGivenUid) {
    // The same finger is enrolled under two uids with different key ids and key indexes.
    ASSERT_TRUE(
        fpsim::enroll_direct("alice", "thumb", 1, "shared-thumb", std::vector<uint8_t>(16, 1)));
    ASSERT_TRUE(
        fpsim::enroll_direct("bob", "thumb", 2, "shared-thumb", std::vector<uint8_t>(16, 2)));
    const auto bob = simtest::uid_field("bob");
    const auto carol = simtest::uid_field("carol");
    identify_info_Kestal info{};

    fpsim::touch("shared-thumb");
    // The uid wait matches only bob's record, so key index 2 comes back; for carol, who has no
    // such finger, the result is non-zero.
    ASSERT_EQ(fp_verify_set_workmode_Kestal_UID(bob.data()), FP_OK);
    ASSERT_EQ(fp_verify_timedwait_Kestal_UID(&info, 0), FP_OK);
    EXPECT_EQ(info.result, 0);
    EXPECT_EQ(simtest::text_of(info.uid, 32), "bob");
    EXPECT_EQ(info.key_index, 2);

    fpsim::touch("shared-thumb");
    ASSERT_EQ(fp_verify_set_workmode_Kestal_UID(carol.data()), FP_OK);
    ASSERT_EQ(fp_verify_timedwait_Kestal_UID(&info, 0), FP_OK);
    EXPECT_NE(info.result, 0) << "carol has no such finger";
}

TEST_F(SimVerify, AWaitEndsByTouchCancelUnplugOrClose) {
    struct Case {
        const char* what;
        std::function<void()> act;
        int expected;
    };
    const Case cases[] = {
        {"touch", [] { EXPECT_EQ(fpsim::touch("alice-thumb"), fpsim::TouchOutcome::Delivered); },
         FP_OK},
        {"fp_cancel", [] { EXPECT_EQ(fp_cancel(), FP_OK); }, FP_ERR_CANCELLED},
        {"unplug", [] { fpsim::unplug(); }, FP_ERR_USB},
        {"fp_close", [] { fp_close(); }, FP_ERR_USB},
    };
    for (const Case& c : cases) {
        // Each case resets, enrols and reopens, so a close or unplug from the previous case does
        // not carry over.
        fpsim::reset();
        ASSERT_TRUE(fpsim::enroll_direct("alice", "thumb", 0, "alice-thumb"));
        ASSERT_EQ(simtest::open_device(), FP_OK);
        identify_info_Kestal info{};
        // `start_wait` returns only once the wait is registered, so `waiting()` already holds
        // before the action.
        auto wait = simtest::start_wait([&] { return fp_verify_timedwait_Kestal(&info, 0); });
        EXPECT_TRUE(fpsim::waiting()) << c.what;
        c.act();
        // A touch during a wait is delivered, not queued; cancel ends the wait with
        // FP_ERR_CANCELLED, while unplug and close end it with FP_ERR_USB.
        EXPECT_EQ(wait.get(), c.expected) << c.what;
        EXPECT_FALSE(fpsim::waiting()) << c.what;
    }
}

// Whoever comes first ends the wait; a touch that lost the race is kept for
// the next wait, never lost and never delivered twice.
TEST_F(SimVerify, TouchAndCancelRacingAWait) {
    for (int round = 0; round < 50; ++round) {
        identify_info_Kestal info{};
        auto wait = simtest::start_wait([&] { return fp_verify_timedwait_Kestal(&info, 0); });
        // One promise releases the touch and cancel threads together, so fifty rounds give both
        // orders a chance to occur.
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto touch = std::async(std::launch::async, [start] {
            start.wait();
            return fpsim::touch("anyone");
        });
        auto cancel = std::async(std::launch::async, [start] {
            start.wait();
            return fp_cancel();
        });
        go.set_value();
        const int result = wait.get();
        const fpsim::TouchOutcome outcome = touch.get();
        EXPECT_EQ(cancel.get(), FP_OK);
        // A delivered touch must have ended the wait with FP_OK; otherwise cancel won and the
        // queued touch has to be served by the next wait.
        if (outcome == fpsim::TouchOutcome::Delivered) {
            ASSERT_EQ(result, FP_OK) << "round " << round;
        } else {
            ASSERT_EQ(result, FP_ERR_CANCELLED) << "round " << round;
            ASSERT_EQ(fp_verify_timedwait_Kestal(&info, 0), FP_OK)
                << "the kept touch, round " << round;
        }
        // With a timeout of 1 and nothing queued, the wait returns -1, so no touch was left over
        // or delivered twice.
        ASSERT_EQ(fp_verify_timedwait_Kestal(&info, 1), -1) << "nothing left over, round " << round;
    }
}

TEST_F(SimVerify, CancelWithoutAWaitDoesNotEndTheNextOne) {
    // A cancel with no wait pending is not remembered for the next wait.
    EXPECT_EQ(fp_cancel(), FP_OK);
    identify_info_Kestal info{};
    fpsim::touch("anyone");
    EXPECT_EQ(fp_verify_timedwait_Kestal(&info, 0), FP_OK);
}

TEST_F(SimVerify, KeptTouchesServeLaterWaitsInOrderUntilTheyExpire) {
    ASSERT_TRUE(fpsim::enroll_direct("alice", "thumb", 1, "alice-thumb"));
    ASSERT_TRUE(fpsim::enroll_direct("bob", "thumb", 2, "bob-thumb"));
    // With no wait pending, touches are queued and served to later waits first in, first out.
    EXPECT_EQ(fpsim::touch("alice-thumb"), fpsim::TouchOutcome::Queued);
    EXPECT_EQ(fpsim::touch("bob-thumb"), fpsim::TouchOutcome::Queued);
    identify_info_Kestal info{};
    ASSERT_EQ(fp_verify_timedwait_Kestal(&info, 0), FP_OK);
    EXPECT_EQ(info.key_index, 1);
    ASSERT_EQ(fp_verify_timedwait_Kestal(&info, 0), FP_OK);
    EXPECT_EQ(info.key_index, 2);

    // The third argument gives the touch an expiry that the 20 ms sleep outlasts, so the wait
    // finds nothing and times out.
    fpsim::touch("alice-thumb", -1, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fp_verify_timedwait_Kestal(&info, 30), -1)
        << "an expired touch is dropped; the wait times out";
}

TEST_F(SimVerify, OnlyOneWaitAtATime) {
    identify_info_Kestal first{};
    identify_info_Kestal second{};
    auto wait = simtest::start_wait([&] { return fp_verify_timedwait_Kestal(&first, 0); });
    // A second wait while one is pending is refused at once with -1; the first then ends by
    // cancel.
    EXPECT_EQ(fp_verify_timedwait_Kestal(&second, 0), -1);
    fp_cancel();
    EXPECT_EQ(wait.get(), FP_ERR_CANCELLED);
}
