// fpmouse_bench: times a running fpmouse_server from the outside, the way a
// desktop program uses it (one websocket client, one request at a time,
// touches through the simulator's control socket), reads the service's CPU
// time and memory from /proc, and then times the same requests on a
// FingePrint inside this process, which is the service's own work without
// the connection threads and their polling.
//
//   fpmouse_bench --pid PID --sim-dir DIR [--port 9000] [--requests 500]
//                 [--idle-seconds 10] [--data-dir DIR] [--no-inprocess]
//
// PID and DIR may also come from FPMOUSE_SERVER_PID and FPSIM_STATE_DIR (the
// server's simulator state directory, as fpsim reads it). The in-process part
// runs its own simulator in a temporary directory, and reads only the maker
// key from --data-dir. Results go to standard output, progress to standard
// error; any failure ends the run with status 1.
#include "btl.h"
#include "codec.h"
#include "control_protocol.h"
#include "finprint_parse.h"
#include "fpsim_control.h"
#include "sm_crypto.h"
#include "state_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
    // A double duration keeps fractions of a millisecond, which the three-decimal rows show.
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void progress(const std::string& what) {
    // Progress goes to standard error so standard output holds only result rows.
    std::fprintf(stderr, "bench: %s\n", what.c_str());
}

// ---------------------------------------------------------------- statistics

struct Summary {
    size_t n = 0;
    double median = 0, p99 = 0, min = 0, mean = 0, max = 0;
};

// Median of the sorted values; the 99th percentile by nearest rank.
Summary summarize(std::vector<double> values) {
    // values is taken by copy, so sorting leaves the caller's vector as it was. With no values all
    // figures stay 0 and n is 0.
    Summary s;
    s.n = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // For an even count the median is the mean of the middle two: for 4 values it is (values[1] +
    // values[2]) / 2.
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    // Nearest rank: ceil(0.99 × n), counted from 1. For n = 20 that is ceil(19.8) = 20, i.e. the
    // largest value.
    const size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
    s.p99 = values[std::max<size_t>(rank, 1) - 1];
    s.min = values.front();
    s.max = values.back();
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(n);
    return s;
}

std::string fixed(double value, int decimals = 3) {
    char text[32];
    // "%.*f" takes the number of decimals from the argument list, so fixed(x, 2) prints two.
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void report(const std::string& label, const std::vector<double>& ms) {
    const Summary s = summarize(ms);
    std::printf("%-56s n=%-4zu median %8s  p99 %8s  min %8s  mean %8s  max %8s  ms\n", label.c_str(), s.n,
                fixed(s.median).c_str(), fixed(s.p99).c_str(), fixed(s.min).c_str(), fixed(s.mean).c_str(),
                fixed(s.max).c_str());
    // Each row is flushed at once. A run that ends through std::_Exit flushes no stdio buffers,
    // and unflushed rows would be lost.
    std::fflush(stdout);
}

// ---------------------------------------------------------------- watchdog

// Ends the run when one step does not finish in time: a blocking read of an
// answer that never comes must not hang the benchmark.
class Watchdog {
public:
    // thread_ is declared last, so the mutex, condition variable and flags are all constructed
    // before watch() starts using them.
    Watchdog() : thread_([this] { watch(); }) {}
    // quit_ is set under the lock and the thread is woken, so an untimed wait ends and join
    // returns.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        cond_.notify_one();
        thread_.join();
    }
    // Sets a new deadline and wakes the watcher so it leaves its untimed wait, or its wait on an
    // older deadline, and waits until this one.
    void arm(const char* step, int seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        step_ = step;
        deadline_ = Clock::now() + std::chrono::seconds(seconds);
        armed_ = true;
        cond_.notify_one();
    }
    // Sends no notification. The watcher wakes at the old deadline, finds armed_ false, and
    // returns to an untimed wait without ending the run.
    void disarm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
    }

private:
    // Every wake-up re-checks quit_, armed_ and the clock, so spurious wake-ups are harmless.
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!quit_) {
            if (!armed_) {
                cond_.wait(lock);
                continue;
            }
            if (Clock::now() >= deadline_) {
                std::fprintf(stderr, "fpmouse_bench: %s did not finish in time\n", step_);
                // std::_Exit ends the process without unwinding or destructors, so a thread
                // blocked in a socket read cannot keep the run alive.
                std::_Exit(1);
            }
            cond_.wait_until(lock, deadline_);
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    // Callers pass string literals, so the pointer stays valid after arm returns.
    const char* step_ = "";
    Clock::time_point deadline_{};
    bool armed_ = false;
    bool quit_ = false;
    std::thread thread_;
};

// Set in main before any step runs. Guarded dereferences it, so nothing guarded may run before
// main or after it returns.
Watchdog* g_watchdog = nullptr;

// Arms the watchdog for one blocking step.
struct Guarded {
    // One deadline covers one blocking step. Arming again replaces the step, and the destructor
    // disarms even when the step throws.
    Guarded(const char* step, int seconds) { g_watchdog->arm(step, seconds); }
    ~Guarded() { g_watchdog->disarm(); }
};

// ---------------------------------------------------------------- requests and answers

std::string request(const std::string& json) {
    // A request is the base64 of its JSON text, which is the form both the websocket service and
    // submit_request take here.
    return base64_encode(reinterpret_cast<const unsigned char*>(json.data()), static_cast<int>(json.size()));
}

// Answers are base64 as well. Anything that does not decode to a JSON object throws, with the
// decoded text in the message.
rapidjson::Document parse_answer(const std::string& answer) {
    rapidjson::Document doc;
    const std::string json = base64_decode(answer);
    doc.Parse(json.c_str());
    if (doc.HasParseError() || !doc.IsObject()) throw std::runtime_error("answer is not a JSON object: " + json);
    return doc;
}

int status_of(const rapidjson::Value& doc) {
    // -1 stands for a missing or non-integer statusCode, so every status check below fails for
    // such answers.
    return doc.HasMember("statusCode") && doc["statusCode"].IsInt() ? doc["statusCode"].GetInt() : -1;
}

// Throws when the object or its string member is missing. Callers also use it purely as a presence
// check.
std::string string_member(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject() || !object.HasMember(name) || !object[name].IsString()) {
        throw std::runtime_error(std::string("answer lacks \"") + name + "\"");
    }
    return object[name].GetString();
}

std::string hex(const smcrypto::Bytes& bytes) {
    const unsigned char* first = bytes.data();
    return bytes_to_hex(first, bytes.size());
}

// Both requests are encoded once and reused for every round trip, so encoding is not part of the
// timed span.
const std::string kVersionRequest = request(R"({"req_cmd":"req_device_version"})");
const std::string kMouseInfoRequest = request(R"({"req_cmd":"req_getMouseInfo"})");

void check_version(const std::string& answer) {
    const rapidjson::Document doc = parse_answer(answer);
    // Only the presence of a string deviceVersion is checked.
    string_member(doc, "deviceVersion");
}

// The device key "devicePub" ("04" + X||Y in hex).
std::string check_mouse_info(const std::string& answer) {
    // Each answer must carry status 5000 and a data object. The returned key is what authenticate
    // needs.
    const rapidjson::Document doc = parse_answer(answer);
    if (status_of(doc) != 5000 || !doc.HasMember("data")) {
        throw std::runtime_error("req_getMouseInfo failed: " + base64_decode(answer));
    }
    return string_member(doc["data"], "devicePub");
}

// ---------------------------------------------------------------- sessions

// One client's conversation with a request service and the sensor beneath it.
class Session {
public:
    // The measured steps below run unchanged against the running service over a websocket and
    // against a FingePrint in this process.
    virtual ~Session() = default;
    virtual void send(const std::string& text) = 0;
    // The next answer; the watchdog ends the run when none comes.
    virtual std::string receive() = 0;
    // Returns once the sensor waits for a finger.
    virtual void wait_for_sensor_wait() = 0;
    virtual void touch(const std::string& finger) = 0;
};

// A websocket client of the running service, as a desktop program is one.
class WsClient {
public:
    // The whole connect and upgrade falls under a 30-second watchdog step.
    explicit WsClient(uint16_t port) {
        Guarded guard("websocket connect", 30);
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // TCP_NODELAY sends each small request at once instead of letting it wait in the kernel,
        // which would add to the measured round trips.
        ws_.next_layer().set_option(tcp::no_delay(true));
        ws_.handshake("127.0.0.1", "/");
    }
    void send(const std::string& text) { ws_.write(asio::buffer(text)); }
    // Reads one complete websocket message into a fresh buffer and returns its bytes as a string.
    std::string receive() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    // Reads until the server ends the connection; the close code it sent.
    int read_until_closed() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        while (!ec) {
            buffer.clear();
            ws_.read(buffer, ec);
        }
        return ec == websocket::error::closed ? static_cast<int>(ws_.reason().code) : -1;
    }
    void close() {
        beast::error_code ignored;
        // Any error from the close handshake is ignored.
        ws_.close(websocket::close_code::normal, ignored);
    }

private:
    // ioc_ is declared before ws_, so it exists when ws_ is constructed from it.
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_{ioc_};
};

// The simulator inside the running service, through its control socket.
class SimControl {
public:
    explicit SimControl(const std::string& state_dir) : socket_(sim::control_socket_path(state_dir)) {}
    // send_request gives no reply when nothing listens on the socket, and parse_reply's ok flag
    // reports the simulator's own refusal. Both cases throw, the second with the command name, and
    // a successful reply's text is returned.
    std::string run(const std::vector<std::string>& args) const {
        const auto reply = sim::control::send_request(socket_, args);
        if (!reply) throw std::runtime_error("no simulator listens on " + socket_);
        const sim::control::Reply parsed = sim::control::parse_reply(*reply);
        if (!parsed.ok) throw std::runtime_error("fpsim " + args.front() + ": " + parsed.text);
        return parsed.text;
    }

private:
    std::string socket_;
};

class ServiceSession : public Session {
public:
    // sim_ is a reference, so the SimControl, which is bench_service's local here, must outlive
    // the session.
    ServiceSession(uint16_t port, const SimControl& sim) : client_(port), sim_(sim) {}
    void send(const std::string& text) override { client_.send(text); }
    std::string receive() override {
        // Each answer gets its own 40-second limit, so a lost answer ends the run instead of
        // hanging it.
        Guarded guard("answer of the service", 40);
        return client_.receive();
    }
    // Passes the same 10000 the in-process session gives fpsim::wait_for_waiter.
    void wait_for_sensor_wait() override { sim_.run({"wait-waiter", "10000"}); }
    void touch(const std::string& finger) override { sim_.run({"touch", finger}); }
    WsClient& client() { return client_; }

private:
    WsClient client_;
    const SimControl& sim_;
};

// A FingePrint of this process on its own simulator: the answer is taken the
// moment it is queued.
class InProcessSession : public Session {
public:
    // Each session constructs its own FingePrint on data_dir.
    explicit InProcessSession(const std::string& data_dir) : finger_(std::make_shared<FingePrint>(data_dir)) {}
    void send(const std::string& text) override {
        if (finger_->submit_request(text) != 0) throw std::runtime_error("request refused");
    }
    // next_response returns an empty string until an answer is queued. Spinning with only a yield
    // takes the answer at once, with no sleep granularity added to the timing.
    std::string receive() override {
        Guarded guard("answer of the in-process service", 40);
        for (;;) {
            std::string answer = finger_->next_response();
            if (!answer.empty()) return answer;
            std::this_thread::yield();
        }
    }
    void wait_for_sensor_wait() override {
        if (!fpsim::wait_for_waiter(10000)) throw std::runtime_error("the sensor never waited");
    }
    void touch(const std::string& finger) override { fpsim::touch(finger); }

private:
    std::shared_ptr<FingePrint> finger_;
};

// ---------------------------------------------------------------- measured steps

using AnswerCheck = std::function<void(const std::string&)>;

// A pause of 0 to max_ms milliseconds, uniformly drawn: a client that asks
// at a random moment, not in step with the service's polls.
void random_pause(int max_ms) {
    // The generator is seeded once and shared by every call. 100 ms draws whole microseconds from
    // 0 to 100000 inclusive.
    static std::mt19937 random{std::random_device{}()};
    if (max_ms <= 0) return;
    std::uniform_int_distribution<int> micros(0, max_ms * 1000);
    std::this_thread::sleep_for(std::chrono::microseconds(micros(random)));
}

// Send to answer, one request at a time; with max_pause_ms, a random pause
// before each request.
std::vector<double> round_trips(Session& session, const std::string& text, int count, const AnswerCheck& check,
                                int max_pause_ms = 0) {
    // Only the send and the receive are timed. The pause comes before the start time, and the
    // answer check comes after the sample is stored.
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        random_pause(max_pause_ms);
        const auto start = Clock::now();
        session.send(text);
        const std::string answer = session.receive();
        ms.push_back(ms_between(start, Clock::now()));
        check(answer);
    }
    return ms;
}

// Both spans of one touch request, split at the moment the sensor is seen waiting.
struct TouchTiming {
    double to_sensor_wait = 0;  // request sent -> the sensor waits
    double touch_to_answer = 0;  // touch started at once -> answer received
};

struct Enrolment {
    double begin = 0;  // round trip of the begin request
    // One entry per touch round, in order.
    std::vector<TouchTiming> touches;
    double total = 0;  // begin sent -> completion received
    // The finger's public key from the completing answer, later used to verify authentications.
    std::string finger_pub;
};

// Sends the request, touches as soon as the sensor waits, returns the answer.
std::string touch_request(Session& session, const std::string& text, const std::string& finger,
                          TouchTiming& timing) {
    // The start time is taken before send, so to_sensor_wait includes the service's handling up to
    // the sensor wait. Both figures are stored only after the answer has arrived.
    const auto sent = Clock::now();
    session.send(text);
    session.wait_for_sensor_wait();
    // From here on the time is the touch's: its delivery (the woken service
    // thread may run before this one returns) and the answer.
    const auto waiting = Clock::now();
    session.touch(finger);
    std::string answer = session.receive();
    timing.to_sensor_wait = ms_between(sent, waiting);
    timing.touch_to_answer = ms_between(waiting, Clock::now());
    return answer;
}

Enrolment enrol(Session& session, const std::string& uid, const std::string& finger, int key_index) {
    // The same text serves as the begin request and as every later touch request. The uid and
    // keyIndex make each enrolment distinct.
    const std::string text = request(R"({"req_cmd":"req_registerUser","uid":")" + uid +
                                     R"(","fingerName":"finger","keyIndex":)" + std::to_string(key_index) +
                                     R"(,"reg_or_add_keyid":0})");
    Enrolment result;
    const auto start = Clock::now();
    session.send(text);
    const std::string begun = session.receive();
    result.begin = ms_between(start, Clock::now());
    // The begin request is answered without a touch, and only status 5111 is accepted as its
    // answer.
    if (status_of(parse_answer(begun)) != 5111) throw std::runtime_error("begin: " + base64_decode(begun));

    // At most 16 touch rounds. The first answer carrying data.keyId completes the enrolment, and
    // reaching 16 without one throws.
    for (int i = 0; i < 16; ++i) {
        TouchTiming timing;
        const std::string answer = touch_request(session, text, finger, timing);
        result.touches.push_back(timing);
        const rapidjson::Document doc = parse_answer(answer);
        if (status_of(doc) != 5000) throw std::runtime_error("touch: " + base64_decode(answer));
        if (doc.HasMember("data") && doc["data"].HasMember("keyId")) {
            // total runs from the begin request's send to this completing answer, so it includes
            // every touch.
            result.total = ms_between(start, Clock::now());
            result.finger_pub = string_member(doc["data"], "userfingerPub");
            return result;
        }
    }
    throw std::runtime_error("the enrolment did not complete");
}

struct Authentication {
    TouchTiming touch;
    double total = 0;
};

// "req_startUafAuth" with a challenge made as a client makes it; the
// signature is checked against the finger's public key.
Authentication authenticate(Session& session, const std::string& uid, const std::string& finger,
                            const std::string& finger_pub, const std::string& device_pub) {
    // The challenge is encrypted as a client does it: a random SM4 key is encrypted with the
    // device key, decoded from hex after its "04" prefix is stripped. The key is passed as its hex
    // text.
    const smcrypto::Bytes sm4_key = smcrypto::random_bytes(smcrypto::kSm4KeySize);
    const smcrypto::Bytes key_cipher =
        smcrypto::encrypt(hex_to_vector(device_pub.substr(2)), hex(sm4_key));
    // 16 random bytes become a 32-character hex challenge. 32 bytes is two whole 16-byte blocks,
    // so the 16 bytes of 0x10 appended are a full block of PKCS#7 padding.
    const std::string challenge = hex(smcrypto::random_bytes(16));
    const smcrypto::Bytes challenge_cipher =
        smcrypto::sm4_ecb_encrypt(sm4_key, challenge + std::string(16, '\x10'));
    if (key_cipher.empty() || challenge_cipher.empty()) throw std::runtime_error("challenge not made");
    // sm4Str gets "04" put back in front of the encrypted key's hex.
    const std::string text = request(R"({"req_cmd":"req_startUafAuth","uid":")" + uid + R"(","challengevalue":")" +
                                     hex(challenge_cipher) + R"(","sm4Str":"04)" + hex(key_cipher) + R"("})");

    Authentication result;
    const auto start = Clock::now();
    const std::string answer = touch_request(session, text, finger, result.touch);
    result.total = ms_between(start, Clock::now());

    const rapidjson::Document doc = parse_answer(answer);
    if (status_of(doc) != 5000 || !doc.HasMember("data")) {
        throw std::runtime_error("req_startUafAuth: " + base64_decode(answer));
    }
    const std::string stamp = string_member(doc["data"], "timeStamp");
    const std::string signature = string_member(doc["data"], "signInfo");
    // The signature must verify under the finger's key (its "04" prefix stripped) over the
    // challenge text followed by timeStamp, with smcrypto's default user id. A wrong signature
    // throws, so a timing is kept only for a correct answer.
    if (!smcrypto::verify(hex_to_vector(finger_pub.substr(2)), smcrypto::default_user_id(), challenge + stamp,
                          hex_to_vector(signature))) {
        throw std::runtime_error("the signature of req_startUafAuth does not verify");
    }
    return result;
}

struct EnrolAndAuthFigures {
    std::vector<double> begin, to_wait, touch_answer, enrol_total;
    std::vector<double> auth_to_wait, auth_touch_answer, auth_total;
    // Taken from the last enrolment, for the label of the total row.
    size_t touches_per_enrolment = 0;
};

// Enrolments are numbered from 1: uid prefix + "1", finger "bench-finger-1", key index 1, and so
// on. Authentications then cycle through them with i % enrolments, so 5 enrolments and 10
// authentications use each finger twice.
EnrolAndAuthFigures enrol_and_authenticate(Session& session, const std::string& uid_prefix, int enrolments,
                                           int authentications, const std::string& device_pub) {
    EnrolAndAuthFigures f;
    std::vector<std::string> finger_pubs;
    for (int i = 0; i < enrolments; ++i) {
        const std::string n = std::to_string(i + 1);
        const Enrolment e = enrol(session, uid_prefix + n, "bench-finger-" + n, i + 1);
        f.begin.push_back(e.begin);
        f.enrol_total.push_back(e.total);
        for (const TouchTiming& t : e.touches) {
            f.to_wait.push_back(t.to_sensor_wait);
            f.touch_answer.push_back(t.touch_to_answer);
        }
        f.touches_per_enrolment = e.touches.size();
        finger_pubs.push_back(e.finger_pub);
    }
    for (int i = 0; i < authentications; ++i) {
        const int k = i % enrolments;
        const std::string n = std::to_string(k + 1);
        const Authentication a =
            authenticate(session, uid_prefix + n, "bench-finger-" + n, finger_pubs[static_cast<size_t>(k)], device_pub);
        f.auth_to_wait.push_back(a.touch.to_sensor_wait);
        f.auth_touch_answer.push_back(a.touch.touch_to_answer);
        f.auth_total.push_back(a.total);
    }
    return f;
}

void report_enrol_and_auth(const std::string& where, const EnrolAndAuthFigures& f) {
    // where prefixes each label, so the service's rows and the in-process rows can be told apart.
    report(where + "enrolment: begin round trip", f.begin);
    report(where + "enrolment touch: request sent -> sensor waits", f.to_wait);
    report(where + "enrolment touch: touch -> answer", f.touch_answer);
    report(where + "enrolment, begin + " + std::to_string(f.touches_per_enrolment) + " touches, total", f.enrol_total);
    report(where + "startUafAuth: request sent -> sensor waits", f.auth_to_wait);
    report(where + "startUafAuth: touch -> signed answer", f.auth_touch_answer);
    report(where + "startUafAuth: total", f.auth_total);
}

// ---------------------------------------------------------------- displacement

struct Displacement {
    // All three figures are measured from the moment before B starts connecting.
    double handshake = 0;    // B connected and upgraded
    double old_closed = 0;   // A's read ended with the server's close
    double first_answer = 0;  // B's first answer (a version request sent right after the handshake)
};

// A is served; after a random pause B connects and asks at once. Times from
// B's connect.
Displacement displace(std::unique_ptr<ServiceSession>& current, uint16_t port, const SimControl& sim) {
    // The random pause puts B's connect at an arbitrary point relative to the service's polling.
    random_pause(100);
    WsClient& old_client = current->client();
    std::promise<std::pair<Clock::time_point, int>> closed;
    std::future<std::pair<Clock::time_point, int>> closed_seen = closed.get_future();
    // A thread reads on A until the server closes it. It hands over when the close arrived and
    // with which code, to be collected after join.
    std::thread old_reader([&] {
        const int code = old_client.read_until_closed();
        closed.set_value({Clock::now(), code});
    });

    Displacement d;
    std::unique_ptr<ServiceSession> next;
    std::string answer;
    const auto start = Clock::now();
    try {
        // Connecting B is expected to make the server close A. B asks for the version at once, so
        // first_answer covers B's handshake and its first round trip.
        next = std::make_unique<ServiceSession>(port, sim);
        d.handshake = ms_between(start, Clock::now());
        next->send(kVersionRequest);
        answer = next->receive();
        d.first_answer = ms_between(start, Clock::now());
        check_version(answer);
    } catch (const std::exception& e) {
        // The old client's reader may still block on its connection.
        std::fprintf(stderr, "fpmouse_bench: displacement: %s\n", e.what());
        // std::_Exit instead of a throw: old_reader would still be joinable, and destroying a
        // joinable std::thread calls std::terminate, while its read may never return.
        std::_Exit(1);
    }
    {
        Guarded guard("close of the displaced client", 40);
        // The join is bounded by the watchdog, so a server that never closes A ends the run.
        old_reader.join();
    }
    const auto [at, code] = closed_seen.get();
    // A must see the normal close code 1000. Any other code, or -1 for no close frame, fails the
    // run.
    if (code != 1000) throw std::runtime_error("the displaced client saw close code " + std::to_string(code));
    d.old_closed = ms_between(start, at);
    // B becomes the current session. The move destroys A's session, whose connection the server
    // has already closed.
    current = std::move(next);
    return d;
}

// ---------------------------------------------------------------- /proc figures

// utime + stime of the process in seconds.
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name in parentheses may itself contain spaces or ')', so the fields are found
    // after the last ')'. The + 2 skips ") ".
    const size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos) throw std::runtime_error("no process " + std::to_string(pid));
    std::istringstream fields(stat.substr(after_name + 2));
    // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
    std::string skip;
    // The stream starts at field 3, so 11 fields (3 to 13) are skipped and the next two read are
    // utime (14) and stime (15), in clock ticks.
    for (int i = 3; i < 14; ++i) fields >> skip;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    // Ticks are divided by _SC_CLK_TCK: 250 ticks at 100 per second gives 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Name: value" line of /proc/<pid>/status, as its number.
long status_value(int pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // strtol skips the blanks after the colon and stops at the unit, so "VmRSS:   1234 kB"
        // gives 1234. A missing name throws.
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    throw std::runtime_error("no " + name + " for process " + std::to_string(pid));
}

void report_process(const std::string& when, int pid) {
    // Memory figures are printed in the KiB unit /proc reports; the CPU time is cumulative since
    // the process started.
    std::printf("%-56s VmRSS %ld KiB  VmHWM %ld KiB  threads %ld  utime+stime so far %s s\n", when.c_str(),
                status_value(pid, "VmRSS"), status_value(pid, "VmHWM"), status_value(pid, "Threads"),
                fixed(cpu_seconds(pid), 2).c_str());
    std::fflush(stdout);
}

// Per thread: nanoseconds on a CPU (schedstat) and voluntary context
// switches, which count the sleeps of the polling loops.
struct ThreadUse {
    // The first field of schedstat: time spent on a CPU, in nanoseconds.
    unsigned long long run_ns = 0;
    long switches = 0;
};

std::map<int, ThreadUse> thread_use(int pid) {
    std::map<int, ThreadUse> use;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    // The error_code form leaves the map empty, instead of throwing, when the task directory
    // cannot be read.
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        const int tid = std::atoi(entry.path().filename().c_str());
        ThreadUse u;
        std::ifstream sched(entry.path() / "schedstat");
        // A thread whose schedstat cannot be read, for example one that has already ended, is left
        // out.
        if (!(sched >> u.run_ns)) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            // The prefix is 24 characters long, so the number is read from just after the colon.
            // "nonvoluntary_ctxt_switches:" does not start with it, so it is not taken.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.switches = std::atol(line.c_str() + 24);
        }
        use[tid] = u;
    }
    return use;
}

void report_idle_cpu(const std::string& label, int pid, int seconds) {
    const double before = cpu_seconds(pid);
    const auto threads_before = thread_use(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = cpu_seconds(pid) - before;
    const auto threads_after = thread_use(pid);
    const double wall = ms_between(start, Clock::now()) / 1000.0;
    unsigned long long run_ns = 0;
    long switches = 0;
    // Only threads present both before and after the window are summed. Threads that started or
    // ended in between add nothing to the thread figures but do count in utime+stime.
    for (const auto& [tid, after] : threads_after) {
        const auto was = threads_before.find(tid);
        if (was == threads_before.end()) continue;
        run_ns += after.run_ns - was->second.run_ns;
        switches += after.switches - was->second.switches;
    }
    // The percentage is used over wall: 0.05 s in 10 s gives 0.50 %. The wake-up rate is the
    // voluntary switches divided by the same wall time.
    std::printf("%-56s utime+stime %s s in %s s (%s %% of one core); on-CPU %s ms, %s wake-ups/s\n",
                label.c_str(), fixed(used, 2).c_str(), fixed(wall, 1).c_str(), fixed(100.0 * used / wall, 2).c_str(),
                fixed(static_cast<double>(run_ns) / 1e6, 2).c_str(), fixed(static_cast<double>(switches) / wall, 1).c_str());
    std::fflush(stdout);
}

// ---------------------------------------------------------------- the running service

struct Options {
    // 0 means no pid was given, and parse_options refuses that. displacements, enrolments and
    // authentications have no option and keep these values.
    int pid = 0;
    std::string sim_dir;
    uint16_t port = 9000;
    int requests = 500;
    int idle_seconds = 10;
    int displacements = 50;
    int enrolments = 5;
    int authentications = 10;
    std::string data_dir = "/opt/apps/cn.vornix.quellet/files";
    bool in_process = true;
};

void bench_service(const Options& o) {
    // The order matters: enrolments need device_pub from the getMouseInfo answers, each
    // displacement replaces session, and the idle windows come last.
    const SimControl sim(o.sim_dir);
    std::printf("== fpmouse_server, pid %d, port %u, simulator %s\n", o.pid, o.port, o.sim_dir.c_str());
    report_process("service at rest, before any client", o.pid);

    auto session = std::make_unique<ServiceSession>(o.port, sim);
    progress("round trips of req_device_version");
    const std::vector<double> version = round_trips(*session, kVersionRequest, o.requests, check_version);
    // The first min(200, n) round trips get a row of their own, beside the row for all of them.
    const size_t first = std::min<size_t>(200, version.size());
    report("req_device_version round trip, first " + std::to_string(first),
           std::vector<double>(version.begin(), version.begin() + static_cast<long>(first)));
    report("req_device_version round trip, all " + std::to_string(version.size()), version);
    progress("round trips of req_device_version at random moments");
    // The paused run is capped at 200 requests, so it stays short whatever --requests is.
    report("req_device_version round trip, random 0-100 ms pauses",
           round_trips(*session, kVersionRequest, std::min(o.requests, 200), check_version, 100));

    progress("round trips of req_getMouseInfo");
    std::string device_pub;
    const std::vector<double> info = round_trips(*session, kMouseInfoRequest, o.requests,
                                                 [&](const std::string& a) { device_pub = check_mouse_info(a); });
    report("req_getMouseInfo round trip", info);

    progress("enrolments and authentications");
    // The bench's own pid in the uids keeps repeated runs against the same server from reusing a
    // uid.
    const std::string prefix = "bench" + std::to_string(getpid()) + "-";
    report_enrol_and_auth("", enrol_and_authenticate(*session, prefix, o.enrolments, o.authentications, device_pub));
    report_process("service after the requests", o.pid);

    progress("displacements");
    std::vector<double> handshake, old_closed, first_answer, after_close;
    for (int i = 0; i < o.displacements; ++i) {
        const Displacement d = displace(session, o.port, sim);
        handshake.push_back(d.handshake);
        old_closed.push_back(d.old_closed);
        first_answer.push_back(d.first_answer);
        after_close.push_back(d.first_answer - d.old_closed);
    }
    report("displacement: new client's handshake done", handshake);
    report("displacement: old client's close (1000) seen", old_closed);
    report("displacement: new client's first answer", first_answer);
    report("displacement: old client's close -> new client's answer", after_close);

    progress("idle CPU with a silent client connected");
    report_idle_cpu("idle CPU, one silent client connected", o.pid, o.idle_seconds);
    // The client is closed before the session is destroyed, so the server sees a normal close
    // before the second idle window.
    session->client().close();
    session.reset();
    // Let the accept thread tear the connection down before the idle window.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    progress("idle CPU with no client");
    report_idle_cpu("idle CPU, no client", o.pid, o.idle_seconds);
    report_process("service at rest, after the run", o.pid);
}

// ---------------------------------------------------------------- in-process

// Standard output goes to a file while the in-process service prints its
// lines, as the running service's does in the bench script.
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string& path) {
        // Flushing first makes earlier buffered output land on the real standard output rather
        // than in the file.
        std::fflush(stdout);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // A duplicate of descriptor 1 keeps the original standard output for the destructor to
        // restore. If the file cannot be opened, standard output is left as it was.
        saved_ = dup(1);
        if (fd >= 0) {
            dup2(fd, 1);
            ::close(fd);
        }
    }
    ~StdoutToFile() {
        // Flushing before the restore sends the buffered service lines into the file, not to the
        // terminal.
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            ::close(saved_);
        }
    }
    // Copying is deleted, so the saved descriptor is restored and closed exactly once.
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;

private:
    int saved_ = -1;
};

struct InProcessFigures {
    double first_construct = 0;
    std::vector<double> construct, destroy, version, info, open_reads_close;
    EnrolAndAuthFigures touches;
};

InProcessFigures measure_in_process(const Options& o, const std::string& data_dir, const std::string& out_path) {
    InProcessFigures f;
    // Standard output goes to the file for the whole measurement, including the FingePrint
    // destructions.
    StdoutToFile quiet(out_path);

    // A connection's FingePrint is made and destroyed at every displacement.
    for (int i = 0; i < 21; ++i) {
        const auto start = Clock::now();
        // The only shared_ptr owns the object, so the reset below destroys it, and destroy times
        // exactly that.
        auto finger = std::make_shared<FingePrint>(data_dir);
        const auto made = Clock::now();
        finger.reset();
        // The first one of the process reads the settings and fills the
        // device caches; later ones only open and close the sensor.
        if (i == 0) {
            f.first_construct = ms_between(start, made);
            continue;
        }
        f.construct.push_back(ms_between(start, made));
        f.destroy.push_back(ms_between(made, Clock::now()));
    }

    {
        // The block ends the session, and with it its FingePrint, before the direct sensor calls
        // below.
        InProcessSession session(data_dir);
        f.version = round_trips(session, kVersionRequest, o.requests, check_version);
        std::string device_pub;
        f.info = round_trips(session, kMouseInfoRequest, o.requests,
                             [&](const std::string& a) { device_pub = check_mouse_info(a); });
        // The plain "bench-" prefix is enough here: the simulator and data directory are new to
        // this run.
        f.touches = enrol_and_authenticate(session, "bench-", o.enrolments, o.authentications, device_pub);
    }

    // The sensor calls of a "req_device_version": the runner opens the
    // sensor and reads the version five times, the handler reads it once
    // more and closes.
    BtlFinger btl;
    for (int i = 0; i < o.requests; ++i) {
        const auto start = Clock::now();
        // Each sample covers one open, six version reads and the close. An open that fails throws
        // and ends the run.
        if (btl.open(mouse_vendor_id, mouse_product_id) != 0) throw std::runtime_error("sensor did not open");
        for (int k = 0; k < 6; ++k) {
            uint8_t serial[32] = {};
            uint8_t info[16] = {};
            fp_inno_get_version(serial, info);
        }
        BtlFinger::close();
        f.open_reads_close.push_back(ms_between(start, Clock::now()));
    }
    return f;
}

void bench_in_process(const Options& o) {
    char tmpl[] = "/tmp/fpmouse-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place and returns it, or nullptr on failure.
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) throw std::runtime_error("no temporary directory");
    const std::filesystem::path root = made;
    const std::filesystem::path sim_dir = root / "sim";
    const std::filesystem::path data_dir = root / "data";
    std::filesystem::create_directories(sim_dir);
    std::filesystem::create_directories(data_dir);
    std::error_code ec;
    // Only the maker key is copied. A failed copy is reported but does not stop the in-process
    // part.
    std::filesystem::copy_file(std::filesystem::path(o.data_dir) / "maker_key.pem", data_dir / "maker_key.pem", ec);
    if (ec) progress("no maker key copied (" + ec.message() + "); the device signature is not made in-process");
    // The simulator starts on first use and must not share the server's.
    setenv("FPSIM_STATE_DIR", sim_dir.c_str(), 1);

    progress("in-process FingePrint on its own simulator");
    // The service's standard output goes to service.out under root, which remove_all deletes with
    // everything else. A failed removal is ignored.
    const InProcessFigures f = measure_in_process(o, data_dir.string(), (root / "service.out").string());
    std::filesystem::remove_all(root, ec);

    std::printf("== in-process FingePrint (no websocket, no polling: the service's own work)\n");
    std::printf("%-56s %s ms\n", "in-process first FingePrint construction", fixed(f.first_construct).c_str());
    report("in-process FingePrint construction, later ones", f.construct);
    report("in-process FingePrint destruction", f.destroy);
    report("in-process req_device_version, submit -> answer", f.version);
    report("in-process req_getMouseInfo, submit -> answer", f.info);
    report("in-process sensor calls alone: open, 6 version reads, close", f.open_reads_close);
    report_enrol_and_auth("in-process ", f.touches);
}

// Exit status 2 for a usage error, apart from 1 for a failed run.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "fpmouse_bench: %s\n"
                 "usage: fpmouse_bench --pid PID --sim-dir DIR [--port N] [--requests N]\n"
                 "                     [--idle-seconds N] [--data-dir DIR] [--no-inprocess]\n"
                 "PID and DIR default to FPMOUSE_SERVER_PID and FPSIM_STATE_DIR.\n",
                 why);
    std::exit(2);
}

// The whole text must be a number from 1 to 1000000. Trailing characters, 0, negative numbers and
// larger values all end in usage.
int positive(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0 || value > 1000000) usage("not a positive number");
    return static_cast<int>(value);
}

// The environment is read first, so command-line options override it. --no-inprocess takes no
// value; any other option given last, without a value, ends in usage.
Options parse_options(int argc, char** argv) {
    Options o;
    if (const char* pid = std::getenv("FPMOUSE_SERVER_PID")) o.pid = positive(pid);
    if (const char* dir = std::getenv("FPSIM_STATE_DIR")) o.sim_dir = dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--no-inprocess") {
            o.in_process = false;
        } else if (!has_value) {
            usage(("missing value or unknown option: " + arg).c_str());
        } else if (arg == "--pid") {
            o.pid = positive(argv[++i]);
        } else if (arg == "--sim-dir") {
            o.sim_dir = argv[++i];
        } else if (arg == "--port") {
            // Values above 65535 are clamped to 65535 before the cast, so they do not wrap.
            o.port = static_cast<uint16_t>(std::min(positive(argv[++i]), 65535));
        } else if (arg == "--requests") {
            o.requests = positive(argv[++i]);
        } else if (arg == "--idle-seconds") {
            o.idle_seconds = positive(argv[++i]);
        } else if (arg == "--data-dir") {
            o.data_dir = argv[++i];
        } else {
            usage(("unknown option: " + arg).c_str());
        }
    }
    if (o.pid == 0) usage("no server pid");
    if (o.sim_dir.empty()) usage("no simulator state directory");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    // The watchdog exists, and g_watchdog points to it, before the first guarded step. It outlives
    // both benches, and its destructor stops and joins its thread on either return.
    Watchdog watchdog;
    g_watchdog = &watchdog;
    try {
        bench_service(options);
        if (options.in_process) bench_in_process(options);
    } catch (const std::exception& e) {
        // Any failure thrown from a step ends the run here with status 1. The watchdog and the
        // displacement path instead exit directly through std::_Exit.
        std::fprintf(stderr, "fpmouse_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
