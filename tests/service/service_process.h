// Runs the real fpmouse_server as a child process on port 9000 (the simulated
// sensor's state directory comes from the test process's FPSIM_STATE_DIR),
// and helps clients reach it.
#pragma once

#include "ws_test_support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace wstest {

inline const char service_data_dir[] = "/opt/apps/cn.vornix.quellet/files";

class ServiceProcess {
public:
    ServiceProcess() {
        std::error_code ignored;
        std::filesystem::create_directories(service_data_dir, ignored);
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // A test killed on its time-out must not leave port 9000 taken.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(fileno(out_), 1);
            dup2(fileno(err_), 2);
            execl(FPMOUSE_SERVER_PATH, "fpmouse_server", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ServiceProcess() {
        stop();
        if (out_ != nullptr) std::fclose(out_);
        if (err_ != nullptr) std::fclose(err_);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Exit status once the process has ended by itself within limit; -1 if
    // it is still running (or ended by a signal).
    int wait_exit(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // The service has no orderly stop: it ends by a signal's default action.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return file_contents_so_far(out_); }
    std::string err() const { return file_contents_so_far(err_); }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    FILE* err_ = nullptr;
};

// Connects peer to the service, retrying while it is still starting.
inline void connect_to_service(Peer& peer, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        try {
            peer.connect(9000);
            return;
        } catch (const std::exception&) {
            if (std::chrono::steady_clock::now() > until) throw;
            beast::error_code ignored;
            peer.ws.next_layer().close(ignored);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

// Connects peer to the service and completes the websocket handshake within
// limit, retrying while the service is still starting. False when that did
// not happen in time; the peer is then fit only to be dropped.
inline bool connect_within(Peer& peer, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool done = false;
        beast::error_code result;
        peer.ws.next_layer().async_connect(loopback(9000), [&](beast::error_code ec) {
            if (ec) {
                done = true;
                result = ec;
                return;
            }
            peer.ws.async_handshake("127.0.0.1", "/", [&](beast::error_code ec) {
                done = true;
                result = ec;
            });
        });
        peer.ioc.restart();
        peer.ioc.run_until(until);
        if (done && !result) return true;
        beast::error_code ignored;
        peer.ws.next_layer().close(ignored);
        peer.ioc.restart();
        peer.ioc.run();
        if (!done || std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Reads the next message into text within limit: the read's error, or
// timed_out when nothing came (the read is then cancelled and the peer is
// fit only to be closed).
inline beast::error_code read_within(Peer& peer, std::string& text, std::chrono::milliseconds limit) {
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code result;
    peer.ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
        done = true;
        result = ec;
    });
    peer.ioc.restart();
    peer.ioc.run_for(limit);
    if (!done) {
        beast::error_code ignored;
        peer.ws.next_layer().cancel(ignored);
        peer.ioc.restart();
        peer.ioc.run();
        return asio::error::timed_out;
    }
    text = beast::buffers_to_string(buffer.data());
    return result;
}

// The next message, or nothing when none came within limit.
inline std::optional<std::string> receive_within(Peer& peer, std::chrono::milliseconds limit) {
    std::string text;
    if (read_within(peer, text, limit)) return std::nullopt;
    return text;
}

}  // namespace wstest
