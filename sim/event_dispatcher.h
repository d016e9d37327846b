// Delivers device events to the callback registered with fp_notify, on a
// thread of its own, so that the callback never runs inside an fp_ call and
// may itself call fp_cancel. emit() returns once the callback has returned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "bf63160_api.h"

namespace sim {

class EventDispatcher {
public:
    // A null callback withdraws the registration.
    void set_callback(fp_event_callback callback, void* user);

    // Delivers the event and waits for the callback to return; returns at
    // once when no callback is registered or the dispatcher has stopped.
    void emit(int event);

    // The event thread's body; events emitted before it starts wait for it.
    // Returns after stop(), once the queue is empty.
    void run();
    void stop();

private:
    struct Pending {
        int event;
        uint64_t ticket;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Pending> queue_;
    fp_event_callback callback_ = nullptr;
    void* user_ = nullptr;
    uint64_t posted_ = 0;
    uint64_t delivered_ = 0;
    bool stopping_ = false;
    bool finished_ = false;
    std::thread::id thread_;
};

}  // namespace sim
