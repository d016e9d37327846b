// Hosts the simulated mouse in a process of its own, started as its
// environment says: prints whether the mouse is there and what an open gives,
// then waits for the next device event (a minute at most: time enough for a
// busy machine to start the tool that sends it) and opens again.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "bf63160_api.h"
#include "fpsim_control.h"

namespace {

std::mutex mutex;
std::condition_variable arrived;
int event_seen = 0;

void on_event(void*, int event) {
    std::lock_guard<std::mutex> lock(mutex);
    event_seen = event;
    arrived.notify_all();
}

}  // namespace

int main() {
    fp_notify(on_event, nullptr);
    std::printf("present %s\nopen %d\n", fpsim::present() ? "yes" : "no",
                fp_open(FPSIM_VENDOR_ID, FPSIM_PRODUCT_ID, 3));
    std::fflush(stdout);
    {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(60), [] { return event_seen != 0; });
        std::printf("event %d\n", event_seen);
    }
    std::printf("open %d\n", fp_open(FPSIM_VENDOR_ID, FPSIM_PRODUCT_ID, 3));
    return 0;
}
