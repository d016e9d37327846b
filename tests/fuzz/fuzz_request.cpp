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
    std::abort();
}

// ------------------------------------------------------------ request ends

// A pool worker logs this line once it has run a task and uncounted it: when
// as many have come as requests were queued, the pool is idle again and the
// next request cannot be dropped as one too many.
const std::string kTaskDone = "]: pop size _queue_num =";

struct PoolLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::string tail;  // the end of the last write, for a line cut in two
    unsigned long done = 0;
} pool_log;

ssize_t pool_log_write(void*, const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(pool_log.mutex);
    std::string text = pool_log.tail;
    text.append(data, size);
    for (size_t at = text.find(kTaskDone); at != std::string::npos;
         at = text.find(kTaskDone, at + kTaskDone.size())) {
        ++pool_log.done;
    }
    const size_t keep = kTaskDone.size() - 1;
    pool_log.tail = text.size() > keep ? text.substr(text.size() - keep) : text;
    pool_log.changed.notify_all();
    return static_cast<ssize_t>(size);
}

unsigned long tasks_done() {
    std::lock_guard<std::mutex> lock(pool_log.mutex);
    return pool_log.done;
}

// A request text that holds the line's words could be counted as one.
bool names_task_done(const std::string& request) {
    return base64_decode(request).find("_queue_num") != std::string::npos;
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

// Submits one request and waits until the pool has run it; checks every
// answer that it queued.
void run_request(const std::string& text, const Touch& touch) {
    const unsigned long before = tasks_done();
    const int rc = service->submit_request(text);
    if (rc != 0 && rc != -1) fail("submit_request result", std::to_string(rc));
    if (rc == 0) {
        const auto start = Clock::now();
        bool touch_pending = touch.give;
        auto next_cancel = start + milliseconds(touch_pending ? 500 : 30);
        std::unique_lock<std::mutex> lock(pool_log.mutex);
        while (pool_log.done == before) {
            pool_log.changed.wait_for(lock, milliseconds(2));
            if (pool_log.done != before) break;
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
    // Each input rewrites the simulated store, which syncs every write: in
    // memory that costs nothing.
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/fuzz-request-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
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
    FILE* pool_stream = fopencookie(nullptr, "w", {nullptr, pool_log_write, nullptr, nullptr});
    if (pool_stream == nullptr) fail("fopencookie");
    set_log_file(pool_stream, SEV_DEBUG);
    SetSeverity(SEV_DEBUG);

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
        if (names_task_done(text)) return 0;
        Touch touch;
        touch.give = true;
        touch.finger = kFingers[data[0] % 3];
        run_request(text, touch);
        return 0;
    }
    FuzzedDataProvider fdp(data + 1, size - 1);
    std::vector<std::pair<std::string, Touch>> requests;
    for (int i = 0; i < 8 && fdp.remaining_bytes() > 0; ++i) {
        std::string request = build_request(fdp);
        if (names_task_done(request)) return 0;
        requests.emplace_back(std::move(request), build_touch(fdp));
    }
    for (const auto& request : requests) run_request(request.first, request.second);
    return 0;
}
