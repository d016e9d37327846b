// Where the simulated mouse keeps its state and its control socket. Shared by
// the simulator and the fpsim tool so that both find the same place.
#pragma once

#include <string>

namespace sim {

// FPSIM_STATE_DIR when set and not empty; else /var/lib/fpsim for root,
// $XDG_STATE_HOME/fpsim or ~/.local/state/fpsim for others.
std::string resolve_state_dir();

// The control socket inside a state directory.
std::string control_socket_path(const std::string& state_dir);

}  // namespace sim
