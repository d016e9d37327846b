// Churn against the real fpmouse_server: many short connections, and many
// displacements in a row. The service's file descriptors and threads return
// to their idle level afterwards and its resident memory stays put; the
// figures are printed for the record.
#include "codec.h"
#include "service_process.h"
#include "ws_test_support.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>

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

struct Figures {
    long fds = 0;
    long threads = 0;
    long rss_kb = 0;
};

bool operator==(const Figures& a, const Figures& b) { return a.fds == b.fds && a.threads == b.threads; }

Figures figures_of(pid_t pid) {
    Figures f;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++f.fds;
    std::ifstream status(proc + "/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") status >> f.threads;
        if (key == "VmRSS:") status >> f.rss_kb;
        status.ignore(1 << 20, '\n');
    }
    return f;
}

// The figures once they have stayed the same for half a second.
Figures settled_figures(pid_t pid) {
    Figures last = figures_of(pid);
    int same = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5 * slowdown);
    while (same < 10 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Figures now = figures_of(pid);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// Waits until fds and threads are back at the level of before (or time is up).
Figures figures_back_to(pid_t pid, const Figures& before) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5 * slowdown);
    Figures now = figures_of(pid);
    while (!(now.fds <= before.fds && now.threads <= before.threads) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = figures_of(pid);
    }
    return settled_figures(pid);
}

void print_figures(const char* run, int count, double seconds, const Figures& before, const Figures& after) {
    std::cout << "churn " << run << ": " << count << " in " << seconds << " s (" << seconds * 1000 / count
              << " ms each); fds " << before.fds << " -> " << after.fds << ", threads " << before.threads << " -> "
              << after.threads << ", VmRSS " << before.rss_kb << " kB -> " << after.rss_kb << " kB ("
              << after.rss_kb - before.rss_kb << " kB)" << std::endl;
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
    // The level of an idle service that has served a few clients already.
    Figures idle_level() {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(serve_one_client());
        return settled_figures(service.pid());
    }

    void expect_back_to(const char* run, int count, double seconds, const Figures& before) {
        const Figures after = figures_back_to(service.pid(), before);
        print_figures(run, count, seconds, before, after);
        EXPECT_EQ(after.fds, before.fds) << "file descriptors left open";
        EXPECT_EQ(after.threads, before.threads) << "threads left running";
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
    const Figures before = idle_level();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) ASSERT_TRUE(serve_one_client()) << "cycle " << i;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    expect_back_to("connect-request-disconnect cycles", cycles, took.count(), before);
}

TEST_F(ChurnE2ETest, DisplacementsInARowLeaveNothingBehind) {
    const Figures before = idle_level();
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
