// The one simulated mouse of the process, shared by the vendor entry points
// and the fpsim controls.
#pragma once

#include "call_ledger.h"
#include "event_dispatcher.h"
#include "sim_device.h"

namespace sim {

struct Simulator {
    CallLedger ledger;
    EventDispatcher events;
    SimDevice device;
};

// Starts the simulator on first use: state loaded from the state directory,
// event thread and control socket running.
Simulator& simulator();

}  // namespace sim
