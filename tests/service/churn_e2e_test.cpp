// Churn against the real fpmouse_server: many short connections, and many
// displacements in a row. The service's file descriptors and threads return
// to their idle level afterwards and its resident memory stays put; the
// figures are printed for the record.
#include "codec.h"
#include "service_process.h"
#include "text_count.h"
#include "ws_test_support.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>

using namespace wstest;

namespace {

#ifdef FPMOUSE_SANITIZED
constexpr int slowdown = 5;
constexpr int cycles = 200;
constexpr int displacements = 40;
#else
constexpr int slowdown = 1;
constexpr int cycles = 1000;
constexpr int displacements = 200;
#endif
const std::chrono::milliseconds answer_limit(10000 * slowdown);
// Allocator arenas and caches may still grow a little after the warm-up.
constexpr long rss_growth_limit_kb = 4 * 1024;

std::string request(const std::string& json) {
    return base64_encode(reinterpret_cast<const unsigned char*>(json.data()), static_cast<int>(json.size()));
}

const std::string version_request = request(R"({"req_cmd":"req_device_version"})");

bool is_version_answer(const std::optional<std::string>& answer) {
    if (!answer) return false;
    rapidjson::Document version;
    version.Parse(base64_decode(*answer).c_str());
    return version.IsObject() && version.HasMember("deviceVersion") && !version.HasMember("statusCode");
}

// What the service holds: its threads and its open files, each named so that
// a thread or socket that ended and another that started do not pass for the
// same.
struct Holdings {
    std::set<std::string> threads;  // thread ids
    std::set<std::string> files;    // "descriptor -> what it refers to"
    long rss_kb = 0;
};

Holdings holdings_of(pid_t pid) {
    Holdings h;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(proc + "/task", ec), end; !ec && it != end; it.increment(ec))
        h.threads.insert(it->path().filename().string());
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        h.files.insert(it->path().filename().string() + " -> " +
                       std::filesystem::read_symlink(it->path(), link_ec).string());
    }
    std::ifstream status(proc + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") status >> h.rss_kb;
        status.ignore(1 << 20, '\n');
    }
    return h;
}

// The entries of now that were not in before, or "" when there are none.
std::string added(const std::set<std::string>& before, const std::set<std::string>& now) {
    std::string list;
    for (const std::string& entry : now)
        if (before.count(entry) == 0) list += (list.empty() ? "" : ", ") + entry;
    return list;
}

bool holds_more(const Holdings& before, const Holdings& now) {
    return !added(before.files, now.files).empty() || !added(before.threads, now.threads).empty();
}

// True once every client the service accepted has been let go: each accept
// thread prints "accept_next start" at start-up and again once a client it
// accepted (or an accept that failed) is over, its threads joined, its
// request service and its connection gone.
bool idle(const ServiceProcess& service) {
    const std::string out = service.out();
    return count_of(out, "accept_next start") ==
           2 + count_of(out, "accept_next ok") + count_of(out, "accept failed: ");
}

bool await_idle(const ServiceProcess& service, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!idle(service)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void print_figures(const char* run, int count, double seconds, const Holdings& before, const Holdings& after) {
    std::cout << "churn " << run << ": " << count << " in " << seconds << " s (" << seconds * 1000 / count
              << " ms each); fds " << before.files.size() << " -> " << after.files.size() << ", threads "
              << before.threads.size() << " -> " << after.threads.size() << ", VmRSS " << before.rss_kb
              << " kB -> " << after.rss_kb << " kB (" << after.rss_kb - before.rss_kb << " kB)" << std::endl;
}

// Connects, asks for the version, closes: true when the answer came.
bool serve_one_client() {
    Peer peer;
    if (!connect_within(peer, answer_limit)) return false;
    peer.send(version_request);
    const bool answered = is_version_answer(receive_within(peer, answer_limit));
    beast::error_code ignored;
    peer.ws.close(websocket::close_code::normal, ignored);
    return answered;
}

}  // namespace

class ChurnE2ETest : public ::testing::Test {
protected:
    // What an idle service holds once it has served a few clients already.
    Holdings idle_level() {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(serve_one_client());
        EXPECT_TRUE(await_idle(service, answer_limit)) << "the warm-up's clients were never let go";
        return holdings_of(service.pid());
    }

    void expect_back_to(const char* run, int count, double seconds, const Holdings& before) {
        ASSERT_TRUE(await_idle(service, answer_limit)) << "the clients were never let go";
        // The last joined thread leaves the kernel's list, and the last
        // stream is deleted on its strand, a moment after the idle line.
        Holdings after = holdings_of(service.pid());
        const auto until = std::chrono::steady_clock::now() + answer_limit;
        while (holds_more(before, after) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            after = holdings_of(service.pid());
        }
        print_figures(run, count, seconds, before, after);
        EXPECT_EQ(added(before.files, after.files), "") << "file descriptors left open";
        EXPECT_EQ(added(before.threads, after.threads), "") << "threads left running";
#ifndef FPMOUSE_SANITIZED
        // Sanitizers keep freed memory in quarantine: only the normal build says much.
        EXPECT_LE(after.rss_kb - before.rss_kb, rss_growth_limit_kb) << "resident memory grew";
#endif
        EXPECT_TRUE(serve_one_client()) << "no answer after the run";
    }

    void TearDown() override {
        EXPECT_EQ(service.err().find("Sanitizer"), std::string::npos) << service.err();
    }

    ServiceProcess service;
};

TEST_F(ChurnE2ETest, ConnectRequestDisconnectCyclesLeaveNothingBehind) {
    const Holdings before = idle_level();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) ASSERT_TRUE(serve_one_client()) << "cycle " << i;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    expect_back_to("connect-request-disconnect cycles", cycles, took.count(), before);
}

TEST_F(ChurnE2ETest, DisplacementsInARowLeaveNothingBehind) {
    const Holdings before = idle_level();
    const auto start = std::chrono::steady_clock::now();
    auto current = std::make_unique<Peer>();
    ASSERT_TRUE(connect_within(*current, answer_limit));
    current->send(version_request);
    ASSERT_TRUE(is_version_answer(receive_within(*current, answer_limit)));
    for (int i = 0; i < displacements; ++i) {
        // The displaced client reads, so that it answers the service's close.
        auto displaced = std::async(std::launch::async, [&old = *current] {
            std::string text;
            return read_within(old, text, answer_limit);
        });
        auto next = std::make_unique<Peer>();
        ASSERT_TRUE(connect_within(*next, answer_limit)) << "displacement " << i;
        next->send(version_request);
        ASSERT_TRUE(is_version_answer(receive_within(*next, answer_limit))) << "displacement " << i;
        ASSERT_EQ(displaced.get(), websocket::error::closed) << "displacement " << i;
        EXPECT_EQ(current->ws.reason().code, websocket::close_code::normal) << "displacement " << i;
        current = std::move(next);
    }
    beast::error_code ignored;
    current->ws.close(websocket::close_code::normal, ignored);
    current.reset();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    expect_back_to("displacements in a row", displacements, took.count(), before);
}
