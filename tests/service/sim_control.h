// The simulated mouse inside a running fpmouse_server, reached through its
// control socket in the test process's state directory.
#pragma once

#include "control_protocol.h"
#include "state_dir.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace wstest {

// One control command; retried while the service is still starting, up to limit.
inline sim::control::Reply sim_control(const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const std::string socket = sim::control_socket_path(sim::resolve_state_dir());
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto reply = sim::control::send_request(socket, args)) return sim::control::parse_reply(*reply);
        if (std::chrono::steady_clock::now() > until) return {false, "no simulator on " + socket};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace wstest
