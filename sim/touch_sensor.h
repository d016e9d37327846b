// The sensor surface: touches from tests or the fpsim tool meet the one
// enrolment or verify wait that may be in progress. A touch that finds no
// wait is kept for a while for the next one, so scripts need not race it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "fpsim_control.h"

namespace sim {

class TouchSensor {
public:
    struct Touch {
        std::string finger;
        int result = -1;  // < 0: the natural outcome; else the result byte
    };
    struct Outcome {
        int code = 0;  // 0: a touch arrived; else why the wait ended
        Touch touch;
    };
    static constexpr int kTimedOut = -1;

    // Makes the caller the one waiter, taking a kept touch at once when there
    // is one. False while another wait is in progress.
    bool begin_wait();
    // Blocks until a touch, an abort or the time-out (timeout_ms <= 0: none).
    Outcome end_wait(int timeout_ms);
    // Ends a wait in progress with `code`; nothing happens without one.
    void abort(int code);

    fpsim::TouchOutcome touch(const std::string& finger, int result, int keep_ms);
    void forget_kept();
    bool wait_for_waiter(int timeout_ms);
    bool waiting();

private:
    using Clock = std::chrono::steady_clock;
    struct Kept {
        Touch touch;
        Clock::time_point until;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    bool active_ = false;  // a waiter is registered
    bool done_ = false;    // ... and its outcome is set
    Outcome outcome_;
    std::deque<Kept> kept_;
};

}  // namespace sim
