// The commands of the control socket, carried out with the fpsim controls.
// Arguments as the fpsim tool got them (command first); the result is a reply
// of control_protocol.h, which also names the commands and their arguments.
#pragma once

#include <string>
#include <vector>

namespace sim {

std::string run_control_command(const std::vector<std::string>& args);

}  // namespace sim
