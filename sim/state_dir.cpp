/*
 * Resolves the state directory from the environment and the effective user id through fixed
 * fallbacks; the control socket path is that directory plus a fixed name.
 */
#include "state_dir.h"

#include <unistd.h>

#include <cstdlib>

namespace sim {
namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    // Unset and empty variables both give an empty string, so each check treats them alike.
    return value != nullptr ? value : "";
}

}  // namespace

std::string resolve_state_dir() {
    if (std::string dir = env("FPSIM_STATE_DIR"); !dir.empty()) return dir;
    if (geteuid() == 0) return "/var/lib/fpsim";
    if (std::string xdg = env("XDG_STATE_HOME"); !xdg.empty()) return xdg + "/fpsim";
    if (std::string home = env("HOME"); !home.empty()) return home + "/.local/state/fpsim";
    return "/tmp/fpsim-" + std::to_string(geteuid());
}

std::string control_socket_path(const std::string& state_dir) {
    return state_dir + "/control.sock";
}

}  // namespace sim
