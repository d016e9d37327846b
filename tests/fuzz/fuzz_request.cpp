// Fuzzes the request path of one connection: intake (submit_request), the
// request pool and runner, and every command handler, on the simulated
// sensor. Each input starts from the same device: two enrolled fingers and
// no enrolment open.
//
// Input: a first byte below 0x40 makes the rest one raw request text.
// Otherwise the rest is a sequence of up to eight requests, each a JSON
// object built by the harness: a command (or none), the fields of the
// commands with values of any JSON type, and what the sensor does if the
// request waits for a finger.
//
// Every request runs to its end before the next one: a finger is touched
// while the request waits, or the wait is cancelled. Every answer must be
// the base64 of a JSON object.
#include <fcntl.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "codec.h"
#include "finprint_parse.h"
#include "fpsim_control.h"
#include "logger.h"
#include "sm_crypto.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[noreturn]] void fail(const char* what, const std::string& detail = std::string()) {
    std::fprintf(stderr, "fuzz_request: %s\n%s\n", what, detail.c_str());
    if (getenv("HANGWAIT")) { std::fprintf(stderr, "PID %d waiting=%d\n", getpid(), fpsim::waiting()); std::string cmd = "gdb -p " + std::to_string(getpid()) + " -batch -ex 'thread apply all bt' > /tmp/hangstack-" + std::to_string(getpid()) + ".txt 2>&1"; if (system(cmd.c_str())) {} }
    std::abort();
}

// ------------------------------------------------------------ request ends

// The runner logs this line once at the end of every request it runs,
// answered or not: counting it tells when the pool is idle again.
const std::string kRunnerDone = "]: m_response_quene size =>";

struct RunnerLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::string tail;  // the end of the last write, for a line cut in two
    unsigned long done = 0;
} runner_log;

ssize_t runner_log_write(void*, const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(runner_log.mutex);
    std::string text = runner_log.tail;
    text.append(data, size);
    for (size_t at = text.find(kRunnerDone); at != std::string::npos;
         at = text.find(kRunnerDone, at + kRunnerDone.size())) {
        ++runner_log.done;
    }
    const size_t keep = kRunnerDone.size() - 1;
    runner_log.tail = text.size() > keep ? text.substr(text.size() - keep) : text;
    runner_log.changed.notify_all();
    return static_cast<ssize_t>(size);
}

unsigned long runner_done() {
    std::lock_guard<std::mutex> lock(runner_log.mutex);
    return runner_log.done;
}

// ------------------------------------------------------------ the service

std::string work_dir;
FingePrint* service = nullptr;  // one per process, never destroyed
std::string valid_sm4_str;      // an SM4 key encrypted for the device key
std::string valid_challenge;    // a challenge encrypted with that key

void write_maker_key(const std::string& dir) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    FILE* file = std::fopen((dir + "/maker_key.pem").c_str(), "w");
    if (key == nullptr || file == nullptr ||
        PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("cannot write the maker key");
    }
    std::fclose(file);
    EVP_PKEY_free(key);
}

void remove_work_dir() {
    std::error_code ec;
    std::filesystem::remove_all(work_dir, ec);
}

std::string b64(const std::string& text) {
    return base64_encode(reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size()));
}

// An answer is the canonical base64 of a JSON object.
void check_answer(const std::string& answer) {
    const std::string json = base64_decode(answer);
    if (b64(json) != answer) fail("answer is not the base64 of a text", answer);
    rapidjson::Document doc;
    doc.Parse(json.data(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) fail("answer is not a JSON object", json);
}

// What the sensor does when the request waits for a finger.
struct Touch {
    bool give = false;
    std::string finger;
    int result = -1;  // -1: the natural outcome
};

// Submits one request and waits until the runner has ended it; checks every
// answer that it queued.
void run_request(const std::string& text, const Touch& touch) {
    const unsigned long before = runner_done();
    if (getenv("SHOWREQ")) std::fprintf(stderr, ">> %s\n", base64_decode(text).c_str());
    const int rc = service->submit_request(text);
    if (rc != 0 && rc != -1) fail("submit_request result", std::to_string(rc));
    if (rc == 0) {
        const auto start = Clock::now();
        bool touch_pending = touch.give;
        auto next_cancel = start + milliseconds(touch_pending ? 500 : 30);
        std::unique_lock<std::mutex> lock(runner_log.mutex);
        while (runner_log.done == before) {
            runner_log.changed.wait_for(lock, milliseconds(2));
            if (runner_log.done != before) break;
            lock.unlock();
            const auto now = Clock::now();
            if (touch_pending && fpsim::waiting()) {
                fpsim::touch(touch.finger, touch.result, 0);
                touch_pending = false;
                next_cancel = now + milliseconds(200);
            } else if (now >= next_cancel) {
                fp_cancel();
                next_cancel = now + milliseconds(10);
            }
            if (now - start > std::chrono::seconds(5)) fail("request never ended", base64_decode(text));
            lock.lock();
        }
    }
    for (std::string answer = service->next_response(); !answer.empty();
         answer = service->next_response()) {
        check_answer(answer);
        if (getenv("SHOWREQ")) std::fprintf(stderr, "<< %s\n", base64_decode(answer).c_str());
    }
}

// The same device for every input: two fingers, nothing open, no enrolment.
void fresh_device() {
    fpsim::reset();
    if (!fpsim::enroll_direct("alice", "thumb", 1, "alice-thumb") ||
        !fpsim::enroll_direct("bob", "index", 2, "bob-index")) {
        fail("cannot enrol the fixture fingers");
    }
    run_request(b64("{\"req_cmd\":\"req_stopCapture\"}"), Touch());
}

// ------------------------------------------------------------ request texts

const char* const kCommands[] = {
    "req_registerUser",  "req_getUserList",  "req_getsysUserList", "req_getFingerList",
    "req_getMouseInfo",  "req_getClientInfo", "req_getSignInfo",   "req_stopCapture",
    "req_deleteFinger",  "req_deleteUser",   "req_startUafAuth",   "req_sys_verify",
    "req_device_offline", "req_device_online", "req_device_version",
};
constexpr int kCommandCount = sizeof kCommands / sizeof kCommands[0];

const char* const kFields[] = {"uid",        "fingerName",     "keyIndex", "reg_or_add_keyid",
                               "isAll",      "deviceInfo",     "challengevalue", "sm4Str"};

const char* const kFingers[] = {"alice-thumb", "bob-index", "carol-ring"};

// Texts that reach the deeper checks: enrolled names, the sizes of the
// sensor's fields and one past them, hex.
std::string known_text(uint8_t which) {
    switch (which % 12) {
    case 0: return "alice";
    case 1: return "bob";
    case 2: return "thumb";
    case 3: return "index";
    case 4: return std::string(32, 'u');
    case 5: return std::string(33, 'u');
    case 6: return std::string(31, 'n');
    case 7: return std::string(32, 'n');
    case 8: return valid_sm4_str;
    case 9: return valid_challenge;
    case 10: return std::string(10000, 'a');
    default: return "0123456789abcdef";
    }
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void write_text(JsonWriter& w, const std::string& text) {
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void write_value(JsonWriter& w, FuzzedDataProvider& fdp, int depth = 0) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: write_text(w, fdp.ConsumeRandomLengthString(300)); break;
    case 1: write_text(w, known_text(fdp.ConsumeIntegral<uint8_t>())); break;
    case 2: w.Int(fdp.ConsumeIntegralInRange<int>(-2, 300)); break;
    case 3: w.Int64(fdp.ConsumeIntegral<int64_t>()); break;
    case 4: w.Uint64(fdp.ConsumeIntegral<uint64_t>()); break;
    case 5: {
        const double value = fdp.ConsumeFloatingPoint<double>();
        w.Double(std::isfinite(value) ? value : 0.5);
        break;
    }
    case 6: w.Bool(fdp.ConsumeBool()); break;
    case 7: w.Null(); break;
    case 8:
        w.StartArray();
        if (depth < 3) write_value(w, fdp, depth + 1);
        w.EndArray();
        break;
    default:
        w.StartObject();
        if (depth < 3) {
            w.Key("uid");
            write_value(w, fdp, depth + 1);
        }
        w.EndObject();
        break;
    }
}

// One request object: "req_cmd" (a command, none, or not a command) and any
// of the fields.
std::string build_request(FuzzedDataProvider& fdp) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    const int cmd = fdp.ConsumeIntegralInRange<int>(0, kCommandCount + 1);
    if (cmd < kCommandCount) {
        w.Key("req_cmd");
        w.String(kCommands[cmd]);
    } else if (cmd == kCommandCount + 1) {
        w.Key("req_cmd");
        write_value(w, fdp);
    }
    const uint8_t present = fdp.ConsumeIntegral<uint8_t>();
    for (int i = 0; i < 8; ++i) {
        if ((present & (1u << i)) == 0) continue;
        w.Key(kFields[i]);
        write_value(w, fdp);
    }
    w.EndObject();
    return b64(std::string(buffer.GetString(), buffer.GetSize()));
}

Touch build_touch(FuzzedDataProvider& fdp) {
    Touch touch;
    const uint8_t choice = fdp.ConsumeIntegral<uint8_t>();
    touch.give = choice % 8 != 0;
    touch.finger = kFingers[choice % 3];
    switch ((choice >> 3) % 4) {
    case 0: touch.result = -1; break;
    case 1: touch.result = -1; break;
    case 2: {
        static const int results[] = {0, 18, 53, 54, 55, 1};
        touch.result = results[(choice >> 5) % 6];
        break;
    }
    default: touch.result = fdp.ConsumeIntegral<uint8_t>(); break;
    }
    return touch;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/fuzz-request-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    work_dir = tmpl;
    std::atexit(remove_work_dir);
    std::filesystem::create_directory(work_dir + "/state");
    setenv("FPSIM_STATE_DIR", (work_dir + "/state").c_str(), 1);
    write_maker_key(work_dir);

    // Intake and the request documents print to standard output; the
    // fuzzer reports on standard error.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    FILE* null_stream = std::fopen("/dev/null", "w");
    set_log_file(null_stream, -1);
    FILE* runner_stream = fopencookie(nullptr, "w", {nullptr, runner_log_write, nullptr, nullptr});
    if (runner_stream == nullptr) fail("fopencookie");
    set_log_file(runner_stream, SEV_INFO);

    fpsim::reset();
    service = new FingePrint(work_dir);
    service->set_wait_seconds(1);

    const std::string key_text(32, 'a');  // hex of sixteen bytes 0xaa
    const smcrypto::Bytes cipher = smcrypto::encrypt(fpsim::device_public_key(), key_text);
    const smcrypto::Bytes key = hex_to_vector(key_text);
    const smcrypto::Bytes challenge =
        smcrypto::sm4_ecb_encrypt(key, "0123456789abcdef0123456789ABCDEF" + std::string(16, '\x10'));
    if (cipher.empty() || challenge.empty()) fail("cannot encrypt the valid key and challenge");
    valid_sm4_str = "04" + buffer_to_hex(cipher.data(), static_cast<int>(cipher.size()));
    valid_challenge = buffer_to_hex(challenge.data(), static_cast<int>(challenge.size()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fresh_device();
    if (data[0] < 0x40) {
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        // A text that names the runner's last line would be counted as one.
        if (base64_decode(text).find("m_response_quene") != std::string::npos) return 0;
        Touch touch;
        touch.give = true;
        touch.finger = kFingers[data[0] % 3];
        run_request(text, touch);
        return 0;
    }
    FuzzedDataProvider fdp(data + 1, size - 1);
    for (int i = 0; i < 8 && fdp.remaining_bytes() > 0; ++i) {
        const std::string request = build_request(fdp);
        const Touch touch = build_touch(fdp);
        run_request(request, touch);
    }
    return 0;
}
