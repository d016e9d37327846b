/*
 * Pairs one waiter with touches under one mutex and condition variable: begin_wait registers the
 * waiter, touch or abort sets the outcome and done_, and end_wait blocks until done_ or the
 * time-out, then clears the registration. A touch that finds no open wait is queued with an
 * expiry, and the next begin_wait takes it if it is still fresh. wait_for_waiter and waiting let
 * the touching side see an open wait.
 */
#include "touch_sensor.h"

#include <algorithm>

namespace sim {

bool TouchSensor::begin_wait() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_) return false;
    active_ = true;
    done_ = false;
    // Resets the outcome left by the previous wait, so its touch or code cannot carry into this
    // one.
    outcome_ = Outcome();
    const auto now = Clock::now();
    while (!kept_.empty() && kept_.front().until < now) kept_.pop_front();
    if (!kept_.empty()) {
        outcome_.touch = kept_.front().touch;
        kept_.pop_front();
        done_ = true;
    }
    changed_.notify_all();
    return true;
}

TouchSensor::Outcome TouchSensor::end_wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto finished = [&] { return done_; };
    if (timeout_ms > 0) {
        if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), finished)) {
            outcome_.code = kTimedOut;
        }
    } else {
        changed_.wait(lock, finished);
    }
    active_ = false;
    done_ = false;
    changed_.notify_all();
    return outcome_;
}

void TouchSensor::abort(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_ || done_) return;
    outcome_.code = code;
    done_ = true;
    changed_.notify_all();
}

fpsim::TouchOutcome TouchSensor::touch(const std::string& finger, int result, int keep_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A negative result becomes -1; any other is cut to its low byte, e.g. 0x1ab gives 0xab.
    Touch touch{finger, result < 0 ? -1 : (result & 0xff)};
    if (active_ && !done_) {
        outcome_.touch = touch;
        done_ = true;
        changed_.notify_all();
        return fpsim::TouchOutcome::Delivered;
    }
    // With keep_ms of zero or less the touch is not stored, yet Queued is still returned.
    if (keep_ms > 0) kept_.push_back({touch, Clock::now() + std::chrono::milliseconds(keep_ms)});
    return fpsim::TouchOutcome::Queued;
}

void TouchSensor::forget_kept() {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.clear();
}

bool TouchSensor::wait_for_waiter(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A negative time-out is clamped to zero, which only checks the predicate once.
    return changed_.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                             [&] { return active_ && !done_; });
}

bool TouchSensor::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_ && !done_;
}

}  // namespace sim
