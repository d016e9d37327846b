#include "sim_runtime.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "control_commands.h"
#include "control_server.h"
#include "state_dir.h"

namespace sim {
namespace {

// The threads of the simulator, joined at process exit.
class Services {
public:
    explicit Services(Simulator& simulator)
        : simulator_(simulator),
          events_([&simulator] { simulator.events.run(); }),
          control_(control_socket_path(simulator.device.state_dir()), run_control_command) {}

    ~Services() {
        simulator_.events.stop();
        events_.join();
    }

private:
    Simulator& simulator_;
    std::thread events_;
    ControlServer control_;
};

// FPSIM_PRESENT=0: the mouse is not plugged in yet when the process starts.
bool starts_present() {
    const char* value = std::getenv("FPSIM_PRESENT");
    return value == nullptr || std::string(value) != "0";
}

Simulator* make_simulator() {
    auto* made =
        new Simulator{{}, {}, SimDevice(resolve_state_dir(), FPSIM_VENDOR_ID, FPSIM_PRODUCT_ID)};
    // Before the event thread runs and any callback is registered: no event.
    if (!starts_present()) made->device.unplug();
    return made;
}

}  // namespace

Simulator& simulator() {
    // Never destroyed: a thread may still be blocked in a wait at exit, and
    // static destructors elsewhere may still close the device.
    static Simulator* const instance = make_simulator();
    static Services services(*instance);
    return *instance;
}

}  // namespace sim
