// The mouse's presence at start-up, and an unplug that lands right after a
// call has done its work.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "sim_test_support.h"

namespace {

// Owns a pipe to a child process and closes it when the scope ends, unless the test has already
// closed it and set the pointer to null.
struct Probe {
    FILE* pipe = nullptr;
    ~Probe() {
        if (pipe != nullptr) pclose(pipe);
    }
    // Reads at most `count` lines and stops early at end of output; a line longer than the buffer
    // is read in pieces, each counted as a line.
    std::string lines(int count) {
        std::string text;
        char line[256];
        for (int i = 0; i < count && std::fgets(line, sizeof line, pipe) != nullptr; ++i) text += line;
        return text;
    }
};

// Runs the simulator tool through the shell with the given environment prefix and stderr merged
// into stdout, returning all of its output, or an empty string if popen fails.
std::string tool(const std::string& environment, const std::string& args) {
    std::string output;
    FILE* pipe = popen((environment + " " + FPSIM_TOOL + " " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    pclose(pipe);
    return output;
}

}  // namespace

TEST(SimPresence, FpsimPresent0StartsUnpluggedAndPlugAttachesWithTheAttachEvent) {
    struct Case {
        const char* environment;
        bool present;
    };
    // Only an explicit 0 starts unplugged; an explicit 1 and an unset variable both start with the
    // device present.
    const Case cases[] = {
        {"FPSIM_PRESENT=0", false},
        {"FPSIM_PRESENT=1", true},
        {"env -u FPSIM_PRESENT", true},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment);
        // Each row gets its own state directory, so rows never share device state.
        const std::string state =
            "FPSIM_STATE_DIR=" + fpsim::state_dir() + "/presence-" + std::to_string(row++);
        Probe probe;
        probe.pipe = popen((state + " " + c.environment + " " + FPSIM_PRESENCE_PROBE).c_str(), "r");
        ASSERT_NE(probe.pipe, nullptr);
        // The probe's first two lines report presence and the result of its open; an unplugged
        // open returns -12.
        const std::string at_start = c.present ? "present yes\nopen 0\n" : "present no\nopen -12\n";
        ASSERT_EQ(probe.lines(2), at_start);
        EXPECT_NE(tool(state, "status").find(c.present ? "present yes\n" : "present no\n"),
                  std::string::npos);

        // Plugging prints nothing; the waiting probe then reports the attach event and a
        // successful open.
        EXPECT_EQ(tool(state, "plug"), "");
        EXPECT_EQ(probe.lines(2), "event 1\nopen 0\n") << "attached, with its event";
        // pclose returns 0 only if the probe exited normally with status 0; the pointer is cleared
        // so the destructor does not close the pipe a second time.
        EXPECT_EQ(pclose(probe.pipe), 0);
        probe.pipe = nullptr;
    }
}

class SimUnplugAfter : public simtest::SimTest {};

namespace {

struct Events {
    std::mutex mutex;
    std::vector<int> seen;
};

// Notify callback: `user` is the test's Events, and the mutex guards `seen` against the test
// thread reading it.
void record(void* user, int event) {
    auto* events = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lock(events->mutex);
    events->seen.push_back(event);
}

}  // namespace

TEST_F(SimUnplugAfter, TheArmedCallDoesItsWorkThenTheDetachArrivesBeforeItReturns) {
    Events events;
    ASSERT_EQ(fp_notify(record, &events), FP_OK);
    // Arming is refused for an unknown call name and for a count of 0.
    EXPECT_FALSE(fpsim::unplug_after("fp_no_such_call"));
    EXPECT_FALSE(fpsim::unplug_after("innoGet_SUID", 0));
    // Armed to fire on the second `fp_innoGet_SUID` call.
    ASSERT_TRUE(fpsim::unplug_after("innoGet_SUID", 2));

    uint8_t buf[128] = {};
    uint16_t len = 0;
    ASSERT_EQ(fp_innoGet_SUID(buf, &len), FP_OK);
    EXPECT_TRUE(fpsim::present()) << "the first call is not the armed one";
    ASSERT_EQ(fp_innoGet_SUID(buf, &len), FP_OK) << "the armed call still does its work";
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16), fpsim::serial_id());
    EXPECT_FALSE(fpsim::present());
    EXPECT_FALSE(fpsim::is_open());
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ(events.seen, std::vector<int>{FP_EVENT_DETACH}) << "delivered before the return";
    }
    // Once unplugged, the same call fails with FP_ERR_USB.
    EXPECT_EQ(fp_innoGet_SUID(buf, &len), FP_ERR_USB);

    // Once only, and reset disarms it.
    fpsim::plug();
    ASSERT_EQ(simtest::open_device(), FP_OK);
    EXPECT_EQ(fp_innoGet_SUID(buf, &len), FP_OK);
    EXPECT_TRUE(fpsim::present());
    ASSERT_TRUE(fpsim::unplug_after("innoGet_SUID"));
    // A new arm is dropped by reset before its call is made, so the device stays present.
    fpsim::reset();
    ASSERT_EQ(simtest::open_device(), FP_OK);
    EXPECT_EQ(fp_innoGet_SUID(buf, &len), FP_OK);
    EXPECT_TRUE(fpsim::present());
}
