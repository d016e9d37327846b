// The user and finger lists and the deletions.
#include <array>
#include <cstring>

#include "sim_test_support.h"

class SimLists : public simtest::SimTest {};

namespace {

// Hands the list call FP_LIST_RECORDS caller-owned records through an array of pointers; count
// starts at -1, so if it is never written the loop adds nothing, and each uid is read as text up
// to its first zero byte within 32 bytes.
std::vector<std::string> uid_list() {
    std::array<fp_uid_info, FP_LIST_RECORDS> records{};
    std::array<fp_uid_info*, FP_LIST_RECORDS> pointers{};
    for (size_t i = 0; i < records.size(); ++i) pointers[i] = &records[i];
    int count = -1;
    EXPECT_EQ(fp_sync_inno_uid(pointers.data(), &count), FP_OK);
    std::vector<std::string> uids;
    for (int i = 0; i < count; ++i) uids.push_back(simtest::text_of(records[i].uid, 32));
    return uids;
}

std::vector<fp_template_info> finger_list(const std::string& uid) {
    std::vector<fp_template_info> records(FP_LIST_RECORDS);
    std::vector<fp_template_info*> pointers;
    for (auto& r : records) pointers.push_back(&r);
    // Filling the records with 0x5a first makes any byte the call leaves unwritten non-zero; the
    // checks on `reserved[0]` and `name[5]` rely on this.
    std::memset(records.data(), 0x5a, records.size() * sizeof records[0]);
    int count = -1;
    const auto field = simtest::uid_field(uid);
    EXPECT_EQ(fp_sync_finger_by_uid(field.data(), pointers.data(), &count), FP_OK);
    // The vector is cut to the returned count, clamped at zero so a negative count gives an empty
    // list.
    records.resize(static_cast<size_t>(std::max(count, 0)));
    return records;
}

}  // namespace

// The list has one entry per finger, not per user: bob appears twice, the empty uid comes back as
// an empty string, and a 32-byte uid comes back whole.
TEST_F(SimLists, UidListHasOneRecordPerFingerInStoreOrder) {
    const std::string long_uid(32, 'z');
    ASSERT_TRUE(fpsim::enroll_direct("bob", "a", 0, "f1"));
    ASSERT_TRUE(fpsim::enroll_direct(long_uid, "a", 0, "f2"));
    ASSERT_TRUE(fpsim::enroll_direct("bob", "b", 0, "f3"));
    ASSERT_TRUE(fpsim::enroll_direct("", "a", 0, "f4"));
    EXPECT_EQ(uid_list(), (std::vector<std::string>{"bob", long_uid, "bob", ""}));
}

TEST_F(SimLists, FingerListHoldsTheUidsFingersWithTheirFields) {
    const std::vector<uint8_t> key_id = {0x0a, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const std::string name(31, 'n');
    // Key index 250 and a 31-byte name that fills its field check that both are copied without
    // loss.
    ASSERT_TRUE(fpsim::enroll_direct("bob", name, 250, "f1", key_id));
    ASSERT_TRUE(fpsim::enroll_direct("alice", "other", 1, "f2"));
    ASSERT_TRUE(fpsim::enroll_direct("bob", "short", 2, "f3"));

    const auto fingers = finger_list("bob");
    ASSERT_EQ(fingers.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(fingers[0].key_id, fingers[0].key_id + 16), key_id);
    EXPECT_EQ(fingers[0].key_index, 250);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fingers[0].name), 31), name);
    EXPECT_EQ(fingers[0].reserved[0], 0);
    EXPECT_EQ(simtest::text_of(fingers[1].name, 31), "short");
    EXPECT_EQ(fingers[1].name[5], 0) << "zero-padded";
    // A uid with no fingers yields an empty list.
    EXPECT_TRUE(finger_list("nobody").empty());
}

TEST_F(SimLists, DeletionsRemoveWhatTheyNameAndFailOtherwise) {
    const std::vector<uint8_t> first(16, 1), second(16, 2), third(16, 3);
    ASSERT_TRUE(fpsim::enroll_direct("bob", "a", 0, "f1", first));
    ASSERT_TRUE(fpsim::enroll_direct("bob", "b", 0, "f2", second));
    ASSERT_TRUE(fpsim::enroll_direct("alice", "a", 0, "f3", third));
    const auto bob = simtest::uid_field("bob");
    const auto alice = simtest::uid_field("alice");

    // Deleting by key id only looks under the given uid, so alice's key id under bob fails with -1
    // and nothing is removed.
    EXPECT_EQ(fp_delete_fid_se(bob.data(), third.data()), -1) << "alice's key id under bob";
    EXPECT_EQ(fp_delete_fid_se(bob.data(), first.data()), FP_OK);
    EXPECT_EQ(fp_delete_fid_se(bob.data(), first.data()), -1) << "already deleted";
    ASSERT_EQ(finger_list("bob").size(), 1u);

    // Deleting a uid removes all of its fingers, and afterwards only bob's remaining finger is
    // listed.
    EXPECT_EQ(fp_delete_uid_se(alice.data()), FP_OK);
    EXPECT_EQ(fp_delete_uid_se(alice.data()), -1) << "no such user any more";
    EXPECT_EQ(uid_list(), std::vector<std::string>{"bob"});
}
