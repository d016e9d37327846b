// fpsim: drives the simulated mouse of a running process (the service, a
// test) through the control socket in the simulator's state directory.
#include <cstdio>
#include <string>
#include <vector>

#include "control_protocol.h"
#include "state_dir.h"

namespace {

constexpr int kRefused = 1;
constexpr int kNoSimulator = 2;

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        std::fputs(sim::control::usage_text().c_str(), args.empty() ? stderr : stdout);
        return args.empty() ? kRefused : 0;
    }
    const std::string socket = sim::control_socket_path(sim::resolve_state_dir());
    const auto reply = sim::control::send_request(socket, args);
    if (!reply) {
        std::fprintf(stderr, "fpsim: no simulator listens on %s\n", socket.c_str());
        return kNoSimulator;
    }
    const sim::control::Reply parsed = sim::control::parse_reply(*reply);
    if (!parsed.ok) {
        std::fprintf(stderr, "fpsim: %s\n", parsed.text.c_str());
        return kRefused;
    }
    std::fputs(parsed.text.c_str(), stdout);
    return 0;
}
