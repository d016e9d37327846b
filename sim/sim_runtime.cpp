#include "sim_runtime.h"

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

}  // namespace

Simulator& simulator() {
    // Never destroyed: a thread may still be blocked in a wait at exit, and
    // static destructors elsewhere may still close the device.
    static Simulator* const instance =
        new Simulator{{}, {}, SimDevice(resolve_state_dir(), FPSIM_VENDOR_ID, FPSIM_PRODUCT_ID)};
    static Services services(*instance);
    return *instance;
}

}  // namespace sim
