// Device events, injected failures, call counts, persistence, the fpsim tool.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "device_store.h"
#include "sim_test_support.h"
#include "sm_crypto.h"
#include "state_dir.h"

class SimControls : public simtest::SimTest {};

namespace {

// Shared by the test thread and the thread that runs callbacks. The mutex guards events and
// threads; cancel_on_event is set before fp_notify registers the callback.
struct EventLog {
    std::mutex mutex;
    std::vector<int> events;
    std::vector<std::thread::id> threads;
    bool cancel_on_event = false;
};

// Calls fp_cancel before the pause and before recording. The 20 ms pause means a control call that
// returned without waiting shows up as a missing entry.
void record_event(void* user, int event) {
    auto* log = static_cast<EventLog*>(user);
    if (log->cancel_on_event) fp_cancel();
    // Slow on purpose: the control call must not return before this does.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(log->mutex);
    log->events.push_back(event);
    log->threads.push_back(std::this_thread::get_id());
}

// status is the child's exit code, or -1 when popen failed or the child did not exit normally.
struct ProcessResult {
    int status;
    std::string output;
};

ProcessResult run(const std::string& command) {
    ProcessResult result{-1, ""};
    // Redirects stderr into the pipe so that refusal messages land in output, which is then read
    // until end of file.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) result.output.append(buf, n);
    // pclose waits for the shell and returns its wait status. An exit code of 2 gives status 2;
    // death by a signal gives -1.
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Sends bytes as they are, not as the tool frames them.
std::string raw_request(const std::string& bytes) {
    // The control socket path, with its terminating zero, must fit in sun_path, because memcpy
    // copies path.size() + 1 bytes.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = sim::control_socket_path(fpsim::state_dir());
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        // This text is distinct from every reply, which is either empty or starts with "error: ".
        return "no connection";
    }
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Closing the write side marks the end of the request. The loop then reads the reply until the
    // service closes the connection.
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    return reply;
}

ProcessResult fpsim_tool(const std::string& args) {
    // args goes to the shell unquoted, so shell quoting inside args is honoured: 'two words'
    // reaches the tool as a single argument.
    return run(std::string(FPSIM_TOOL) + " " + args);
}

}  // namespace

// Each control must run the registered callback on a thread other than the caller's and return
// only after the callback has finished. A callback withdrawn through fp_notify(nullptr, nullptr)
// must not run again.
TEST_F(SimControls, ControlsDeliverTheirEventOnTheEventThreadAndWaitForIt) {
    EventLog log;
    ASSERT_EQ(fp_notify(record_event, &log), FP_OK);
    struct Case {
        const char* what;
        std::function<void()> act;
        int event;
    };
    const Case cases[] = {
        {"unplug", fpsim::unplug, FP_EVENT_DETACH},
        {"plug", fpsim::plug, FP_EVENT_ATTACH},
        {"suspend", fpsim::suspend, FP_EVENT_PM_SUSPEND},
        {"resume", fpsim::resume, FP_EVENT_PM_RESUME},
        {"any number", [] { fpsim::emit_event(77); }, 77},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        cases[i].act();
        // The lock is taken only after act returns. If act waited for the callback, the entry for
        // case i is already there, giving i + 1 events.
        std::lock_guard<std::mutex> lock(log.mutex);
        ASSERT_EQ(log.events.size(), i + 1) << cases[i].what << " returned before its callback";
        EXPECT_EQ(log.events[i], cases[i].event) << cases[i].what;
        EXPECT_NE(log.threads[i], std::this_thread::get_id()) << cases[i].what;
    }
    fp_notify(nullptr, nullptr);
    // Plugging in again would add a sixth event if the withdrawn callback still ran.
    fpsim::plug();
    EXPECT_EQ(log.events.size(), std::size(cases)) << "withdrawn callback";
}

TEST_F(SimControls, CallbackMayCancelTheWaitInProgress) {
    EventLog log;
    log.cancel_on_event = true;
    ASSERT_EQ(fp_notify(record_event, &log), FP_OK);
    identify_info_Kestal info{};
    // start_wait runs the verify wait off the test thread so that the control call below can end
    // it.
    auto wait = simtest::start_wait([&] { return fp_verify_timedwait_Kestal(&info, 0); });
    fpsim::suspend();
    // suspend runs the callback, and the callback's fp_cancel ends the pending verify with
    // FP_ERR_CANCELLED.
    EXPECT_EQ(wait.get(), FP_ERR_CANCELLED);
}

TEST_F(SimControls, UnplugEndsTheWaitBeforeTheCallbackRuns) {
    EventLog log;
    log.cancel_on_event = true;  // as the service's callback does
    ASSERT_EQ(fp_notify(record_event, &log), FP_OK);
    identify_info_Kestal info{};
    auto wait = simtest::start_wait([&] { return fp_verify_timedwait_Kestal(&info, 0); });
    fpsim::unplug();
    // With unplug the wait ends with FP_ERR_USB, even though the callback cancels too, so the
    // device is gone before the callback runs.
    EXPECT_EQ(wait.get(), FP_ERR_USB);
}

TEST_F(SimControls, FailNextFakesResultsThenLetsCallsThrough) {
    // A count of 2 fakes exactly two calls; the third fp_close reaches the simulator and closes
    // the handle.
    ASSERT_TRUE(fpsim::fail_next("fp_close", -12, 2));
    EXPECT_EQ(fp_close(), -12);
    EXPECT_EQ(fp_close(), -12);
    EXPECT_TRUE(fpsim::is_open()) << "a faked call does nothing";
    EXPECT_EQ(fp_close(), FP_OK);

    ASSERT_TRUE(fpsim::fail_next("innoGet_SUID", 5)) << "the prefix is optional";
    uint8_t buf[128];
    uint16_t len = 0;
    EXPECT_EQ(fp_innoGet_SUID(buf, &len), 5);
    EXPECT_FALSE(fpsim::fail_next("fp_no_such_call", -1));
    // Three fp_close calls in total: two faked and one real. The unknown name was refused and
    // counts nothing.
    EXPECT_EQ(fpsim::call_count("fp_close"), 3) << "faked calls count too";
    EXPECT_EQ(fpsim::call_count("innoGet_SUID"), 1);

    fpsim::reset_call_counts();
    EXPECT_EQ(fpsim::call_count("fp_close"), 0);
    fp_init();
    // After a reset only the functions called since appear, so one fp_init gives a single entry.
    EXPECT_EQ(fpsim::call_counts(), (std::vector<std::pair<std::string, int>>{{"fp_init", 1}}));
}

// What the host must cope with but a sane device never reports: a longer
// key 2, a longer decrypted key text, list counts outside the records given.
TEST_F(SimControls, ForcedLengthsCountsAndDelaysHoldUntilReset) {
    // Enrolling bob gives exactly one real record for the list checks below.
    ASSERT_TRUE(fpsim::enroll_direct("bob", "a", 0, "f1"));
    // A 200-byte text is encrypted with the device key. plain is as large as the cipher, so a
    // decrypt that reports more bytes than usual still has room.
    const smcrypto::Bytes long_text(200, 'f');
    smcrypto::Bytes cipher = smcrypto::encrypt(fpsim::device_public_key(), long_text);
    std::vector<uint8_t> plain(cipher.size(), 0);
    std::vector<uint8_t> key(128, 0);
    // Returns the length the device reports for key 2, or -1 when the call fails.
    auto key_length = [&] {
        fp_key_info record{};
        record.slot = 2;
        record.type = 2;
        record.key = key.data();
        return fp_create_key_2(&record) == FP_OK ? static_cast<long>(record.len) : -1L;
    };
    auto decrypted_length = [&] {
        fp_crypto_info record{};
        record.plain = plain.data();
        record.cipher = cipher.data();
        record.cipher_len = static_cast<uint32_t>(cipher.size());
        return fp_employ_priv_key_decrypt_data(2, &record) == FP_OK ? static_cast<long>(record.plain_len)
                                                                    : -1L;
    };
    // Returns the count the device reports. Whatever the count is, exactly one record (bob) must
    // be filled.
    auto uid_count = [] {
        std::array<fp_uid_info, FP_LIST_RECORDS> records{};
        std::array<fp_uid_info*, FP_LIST_RECORDS> pointers{};
        for (size_t i = 0; i < records.size(); ++i) pointers[i] = &records[i];
        int count = 0;
        EXPECT_EQ(fp_sync_inno_uid(pointers.data(), &count), FP_OK);
        EXPECT_EQ(simtest::text_of(records[0].uid, 32), "bob") << "the real records are filled";
        EXPECT_EQ(records[1].uid[0], 0) << "and no more";
        return count;
    };
    // Long beside any pause of a busy machine, so that a held call and one
    // that is not are told apart.
    constexpr int held_ms = 1000;
    auto init_ms = [] {
        const auto start = std::chrono::steady_clock::now();
        fp_init();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };

    // Forces key 2's reported length to 128, the decrypt limit to 200 and the list count to -3,
    // and holds the next fp_init for held_ms.
    for (const std::string& args : {std::string("key2-length 128"), std::string("decrypt-limit 200"),
                                    std::string("list-count -3"), "delay init " + std::to_string(held_ms) + " 1"}) {
        const ProcessResult r = fpsim_tool(args);
        ASSERT_EQ(r.status, 0) << args << ": " << r.output;
    }
    EXPECT_EQ(key_length(), 128);
    EXPECT_EQ(smcrypto::Bytes(key.begin(), key.begin() + 64), fpsim::device_public_key());
    // The reported length is 128, but only 64 key bytes are written, so key[64] keeps its zero.
    EXPECT_EQ(key[64], 0) << "the key written is 64 bytes";
    EXPECT_EQ(decrypted_length(), 200);
    EXPECT_EQ(smcrypto::Bytes(plain.begin(), plain.begin() + 200), long_text);
    EXPECT_EQ(uid_count(), -3);
    EXPECT_GE(init_ms(), held_ms);
    // The second fp_init must finish under held_ms, which proves the delay applied to one call
    // only.
    EXPECT_LT(init_ms(), held_ms) << "only the next call is held";
    ASSERT_EQ(fpsim_tool("list-count 31").status, 0);
    EXPECT_EQ(uid_count(), 31);
    ASSERT_EQ(fpsim_tool("list-count").status, 0);
    // list-count with no number drops the forced count, and the real single record is counted
    // again.
    EXPECT_EQ(uid_count(), 1) << "no count given: the real one";

    fpsim_tool("list-count 31");
    fpsim::delay_next("fp_init", held_ms);
    // reset must clear the forced list count, the pending delay and the other forced values set
    // above.
    fpsim::reset();
    ASSERT_EQ(simtest::open_device(), FP_OK);
    EXPECT_EQ(key_length(), 64);
    // Without the forced limit, a 200-byte plain text is refused again.
    EXPECT_EQ(decrypted_length(), -1) << "more than 128 bytes of plain text";
    // reset also removed bob, so he is enrolled again before the list is counted.
    ASSERT_TRUE(fpsim::enroll_direct("bob", "a", 0, "f1"));
    EXPECT_EQ(uid_count(), 1);
    EXPECT_LT(init_ms(), held_ms);
}

// reset must forget enrolled fingers (in memory and on disk), pending failures and the enroll
// maximum, while the serial id and device key stay the same.
TEST_F(SimControls, ResetForgetsFingersAndFailuresButKeepsTheIdentity) {
    const auto serial = fpsim::serial_id();
    const auto key = fpsim::device_public_key();
    ASSERT_TRUE(fpsim::enroll_direct("bob", "a", 0, "f1"));
    ASSERT_TRUE(fpsim::fail_next("fp_open", -12, 5));
    fpsim::set_enroll_max(9);
    fpsim::reset();

    EXPECT_TRUE(fpsim::fingers().empty());
    EXPECT_TRUE(sim::DeviceStore(fpsim::state_dir()).load_fingers().empty()) << "on disk too";
    EXPECT_EQ(simtest::open_device(), FP_OK) << "failures cleared";
    uint8_t max = 0;
    const auto uid = simtest::uid_field("bob");
    ASSERT_EQ(fp_enroll_begin_Kestal(&max, uid.data()), FP_OK);
    // The enroll maximum set to 9 is back to 4 after the reset.
    EXPECT_EQ(max, 4);
    EXPECT_EQ(fpsim::serial_id(), serial);
    EXPECT_EQ(fpsim::device_public_key(), key);
}

TEST_F(SimControls, ANewProcessFindsTheIdentityAndFingers) {
    ASSERT_TRUE(fpsim::enroll_direct("alice", "left thumb", 3, "alice-thumb"));
    // The probe runs as a separate process and sees only what the simulator stored under the state
    // directory.
    const ProcessResult probe = run(FPSIM_STATE_PROBE);
    ASSERT_EQ(probe.status, 0) << probe.output;
    EXPECT_EQ(probe.output, "serial " + sim::to_hex(fpsim::serial_id()) +
                                "\nfinger alice|left thumb|3|alice-thumb\n");
}

TEST_F(SimControls, ToolDrivesTheRunningSimulator) {
    ASSERT_TRUE(fpsim::enroll_direct("alice", "thumb", 3, "alice-thumb"));
    identify_info_Kestal info{};
    auto wait = simtest::start_wait([&] { return fp_verify_timedwait_Kestal(&info, 0); });
    // The tool's touch must wake the wait already in progress in this process and print
    // "delivered".
    const ProcessResult touch = fpsim_tool("touch alice-thumb");
    EXPECT_EQ(touch.status, 0) << touch.output;
    EXPECT_EQ(touch.output, "delivered\n");
    ASSERT_EQ(wait.get(), FP_OK);
    EXPECT_EQ(info.result, 0);

    // Enrolled through the tool as the second finger, with the quoted name kept as one field.
    EXPECT_EQ(fpsim_tool("enroll bob 'two words' 7 bob-thumb").status, 0);
    EXPECT_EQ(fpsim::fingers().at(1).name, "two words");
    const ProcessResult status = fpsim_tool("status");
    // After the wait ended, the status report shows the device present and open, no wait in
    // progress, and two fingers.
    EXPECT_NE(status.output.find("present yes\nopen yes\nwaiting no\nfingers 2\n"),
              std::string::npos)
        << status.output;
    EXPECT_NE(fpsim_tool("calls").output.find("fp_verify_timedwait_Kestal 1\n"), std::string::npos);
}

TEST_F(SimControls, ToolReportsRefusalsAndAMissingSimulator) {
    struct Case {
        const char* args;
        int status;
        const char* says;
    };
    // Each refused command exits with 1 and prints exactly one line starting with "fpsim: ".
    // Number checks name their allowed range, from 0 or 1 to 255, or the full int range for a fail
    // value.
    const Case cases[] = {
        {"frobnicate", 1, "fpsim: unknown command: frobnicate"},
        {"touch", 1, "fpsim: usage: touch FINGER [RESULT [KEEP_MS]]"},
        {"enroll-max 0", 1, "fpsim: not a number from 1 to 255: 0"},
        {"fail fp_nothing -1", 1, "fpsim: unknown function: fp_nothing"},
        {"delay fp_nothing 10", 1, "fpsim: unknown function: fp_nothing"},
        {"list-count 1 2", 1, "fpsim: usage: list-count [N]"},
        {"fail fp_open twelve", 1, "fpsim: not a number from -2147483648 to 2147483647: twelve"},
        {"enroll bob thumb 256 bob-thumb", 1, "fpsim: not a number from 0 to 255: 256"},
        {"plug now", 1, "fpsim: usage: plug "},
    };
    for (const Case& c : cases) {
        const ProcessResult r = fpsim_tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.output, std::string(c.says) + "\n") << c.args;
    }
    // Refused input changed nothing.
    EXPECT_TRUE(fpsim::fingers().empty());
    // The refused commands left the device open, with no fingers and an enroll maximum of 4.
    EXPECT_EQ(fp_close(), FP_OK);
    EXPECT_EQ(simtest::open_device(), FP_OK);
    uint8_t max = 0;
    const auto uid = simtest::uid_field("bob");
    EXPECT_EQ(fp_enroll_begin_Kestal(&max, uid.data()), FP_OK);
    EXPECT_EQ(max, 4);
    // Bytes that are no request at all.
    for (const std::string& raw : {std::string("status"), std::string(), std::string(70000, 'x')}) {
        const std::string reply = raw_request(raw);
        EXPECT_TRUE(reply.rfind("error: ", 0) == 0 || reply.empty()) << reply;
    }
    EXPECT_EQ(fpsim_tool("status").status, 0) << "still serving";
    // Points the tool at a state directory with no simulator in it; the tool must exit with status
    // 2.
    const ProcessResult none =
        run("FPSIM_STATE_DIR=" + fpsim::state_dir() + "/nowhere " + FPSIM_TOOL + " status");
    EXPECT_EQ(none.status, 2) << none.output;
}
