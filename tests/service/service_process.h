// Runs the real fpmouse_server as a child process on port 9000 (the simulated
// sensor's state directory comes from the test process's FPSIM_STATE_DIR),
// and helps clients reach it. The test process runs in namespaces of its own
// (isolation.h), so the service's port and data directory are the test's, and
// a test talks only to the service it started.
#pragma once

#include "isolation.h"
#include "ws_test_support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace wstest {

// The inode of the socket that listens on 127.0.0.1:9000, or "" when none does.
inline std::string port_9000_listener() {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local == "0100007F:2328" && state == "0A") return inode;
    }
    return "";
}

inline bool holds_socket(pid_t pid, const std::string& inode) {
    const std::string wanted = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec).string() == wanted) return true;
    }
    return false;
}

class ServiceProcess {
public:
    enum class start {
        listening,  // the constructor returns once this child listens on port 9000
        may_fail,   // the child may end at start-up; nothing is awaited
    };

    // Throws, leaving nothing running, when the child does not come to listen
    // on port 9000 itself.
    explicit ServiceProcess(start mode = start::listening) {
        if (!isolated()) throw std::runtime_error(not_isolated_message());
        if (mode == start::listening && port_9000_taken()) throw std::runtime_error(port_9000_in_use);
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        std::fflush(nullptr);
        const pid_t test = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // A test killed on its time-out must not leave port 9000 taken,
            // also when it died before the signal was asked for.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != test) _exit(127);
            dup2(fileno(out_), 1);
            dup2(fileno(err_), 2);
            execl(FPMOUSE_SERVER_PATH, "fpmouse_server", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (mode == start::listening) await_listening();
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
    // True while the child has not ended (it is not reaped here).
    bool running() const {
        if (pid_ <= 0) return false;
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }
    std::string out() const { return file_contents_so_far(out_); }
    std::string err() const { return file_contents_so_far(err_); }

private:
    void await_listening() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const std::string inode = port_9000_listener();
            if (!inode.empty() && holds_socket(pid_, inode)) return;
            std::string why;
            if (!running())
                why = "fpmouse_server ended at start-up: " + err();
            else if (std::chrono::steady_clock::now() > until)
                why = inode.empty() ? "fpmouse_server does not listen on port 9000"
                                    : std::string(port_9000_in_use);
            if (!why.empty()) {
                stop();
                std::fclose(out_);
                std::fclose(err_);
                throw std::runtime_error(why);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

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

}  // namespace wstest
