/*
 * Tests the persistence of sim::DeviceStore. Each test takes a fresh directory under
 * FPSIM_STATE_DIR and calls prepare before any save or load. The tests check that fingers and the
 * identity read back as they were written. They also check that a hand-damaged fingers file keeps
 * only its valid lines, and that a leftover fingers.tmp neither changes a load nor outlives the
 * next save.
 */
#include "device_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Each test gets its own subdirectory, which is removed first so that files from an earlier run
// never reach a load; FPSIM_STATE_DIR must be set.
std::string fresh_dir(const std::string& name) {
    const std::string dir = std::string(std::getenv("FPSIM_STATE_DIR")) + "/" + name;
    std::filesystem::remove_all(dir);
    return dir;
}

// Every field is derived from id so that records can be told apart. For id 2, key_id is sixteen
// 0x02 bytes, key_index is 202 and finger is "finger 2". For id 65535, key_index is 65735 cut to
// uint8_t, which is 199.
sim::StoredFinger finger(uint16_t id, std::string uid, std::string name) {
    sim::StoredFinger f;
    f.id = id;
    f.uid = std::move(uid);
    f.key_id = sim::Bytes(16, static_cast<uint8_t>(id));
    f.key_index = static_cast<uint8_t>(id + 200);
    f.name = std::move(name);
    f.finger = "finger " + std::to_string(id);
    f.private_key = sim::Bytes(32, 0x0a);
    f.public_key = sim::Bytes(64, 0xff);
    return f;
}

// Compares field by field, so a failure names the field that differs rather than the whole record.
void expect_same(const sim::StoredFinger& a, const sim::StoredFinger& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.uid, b.uid);
    EXPECT_EQ(a.key_id, b.key_id);
    EXPECT_EQ(a.key_index, b.key_index);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.finger, b.finger);
    EXPECT_EQ(a.private_key, b.private_key);
    EXPECT_EQ(a.public_key, b.public_key);
}

}  // namespace

TEST(DeviceStore, FingersSurviveAWriteAndARead) {
    sim::DeviceStore store(fresh_dir("roundtrip"));
    ASSERT_TRUE(store.prepare());
    // The cases cover empty uid and name, a name holding a blank and a tab, the largest uint16_t
    // id and a 31-character name; each must come back byte for byte.
    const std::vector<sim::StoredFinger> fingers = {
        finger(1, "", ""),                                   // the empty uid and name
        finger(2, std::string(32, 'u'), "left thumb \t x"),  // blanks inside a name
        finger(65535, "alice", std::string(31, 'n')),
    };
    ASSERT_TRUE(store.save_fingers(fingers));
    const auto loaded = store.load_fingers();
    ASSERT_EQ(loaded.size(), fingers.size());
    // Records are compared by position, so the load must also keep the order in which they were
    // written.
    for (size_t i = 0; i < fingers.size(); ++i) expect_same(loaded[i], fingers[i]);
}

TEST(DeviceStore, IdentitySurvivesAWriteAndARead) {
    sim::DeviceStore store(fresh_dir("identity"));
    ASSERT_TRUE(store.prepare());
    // load_identity tests false until save_identity has run once in this directory.
    EXPECT_FALSE(store.load_identity()) << "nothing written yet";
    const sim::Identity identity{sim::Bytes(16, 1), sim::Bytes(32, 2), sim::Bytes(64, 3)};
    ASSERT_TRUE(store.save_identity(identity));
    const auto loaded = store.load_identity();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->serial, identity.serial);
    EXPECT_EQ(loaded->private_key, identity.private_key);
    EXPECT_EQ(loaded->public_key, identity.public_key);
}

TEST(DeviceStore, DamagedLinesAreSkippedAndTheRestKept) {
    const std::string dir = fresh_dir("damaged");
    sim::DeviceStore store(dir);
    ASSERT_TRUE(store.prepare());
    // Two fingers are saved, and only the first line of the file (finger 1's record) is kept as a
    // known-good line to copy.
    ASSERT_TRUE(store.save_fingers({finger(1, "a", "x"), finger(2, "b", "y")}));
    std::string good;
    {
        std::ifstream in(dir + "/fingers");
        std::getline(in, good);
    }
    // Rewrites the file by hand. The last line has id 0 and a 34-hex-digit (17-byte) key id, where
    // the first line's own key id has 16 bytes.
    std::ofstream out(dir + "/fingers", std::ios::trunc);
    out << "garbage\n"
        << good << "\n"
        << good << "\n"            // the same id again
        << "3 - 00 7 - - 00 00\n"  // key id too short
        << "0 - 0101010101010101010101010101010101 7 - - 00 00\n";
    out.close();
    const auto loaded = store.load_fingers();
    // Only the first copy of finger 1 survives: finger 2 went away with the rewrite, the repeated
    // id is skipped, and so are the three malformed lines.
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].uid, "a");
}

TEST(DeviceStore, ATornTemporaryFileIsIgnoredAndReplaced) {
    const std::string dir = fresh_dir("torn");
    sim::DeviceStore store(dir);
    ASSERT_TRUE(store.prepare());
    ASSERT_TRUE(store.save_fingers({finger(1, "a", "x")}));
    {
        // What a crash in the middle of the next write leaves behind.
        std::ofstream torn(dir + "/fingers.tmp", std::ios::trunc);
        torn << "2 62 0202";
    }
    // The torn fingers.tmp lies beside an intact fingers file, and the load still finds the single
    // saved finger.
    ASSERT_EQ(store.load_fingers().size(), 1u);

    // A save after the torn file must succeed, load both fingers, and leave no fingers.tmp behind.
    ASSERT_TRUE(store.save_fingers({finger(1, "a", "x"), finger(2, "b", "y")}));
    EXPECT_EQ(store.load_fingers().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/fingers.tmp"));
    const auto perms = std::filesystem::status(dir + "/fingers").permissions();
    // Masking with perms::all keeps only the nine rwx bits, so the check demands exactly owner
    // read and write (0600).
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << "private keys are for the owner only";
}
