/*
 * Keeps one Entry per vendor function, indexed by the function's position in kFunctions, with all
 * entries guarded by a single mutex. enter counts a call, waits out an armed delay and hands back
 * an armed fake result. unplug_due counts finished calls down towards an armed unplug. The arming
 * calls overwrite those counters. Names resolve with or without the fp_ prefix. An unknown name is
 * refused by the arming calls and counts as zero.
 */
#include "call_ledger.h"

#include <chrono>
#include <thread>

namespace sim {

// Adds the prefix when it is missing, so "open" and "fp_open" both give index 4. The linear scan
// returns the first match, or nullopt when no name matches.
std::optional<size_t> CallLedger::find(const std::string& function) {
    const std::string name = function.rfind("fp_", 0) == 0 ? function : "fp_" + function;
    for (size_t i = 0; i < kFunctions.size(); ++i) {
        if (name == kFunctions[i]) return i;
    }
    return std::nullopt;
}

// The counters are read and decremented under the lock, so a failure armed with count 2 is used up
// by exactly two calls even when the calls race. Delay and fake are independent, so one call can
// be both delayed and failed.
std::optional<int> CallLedger::enter(const char* function) {
    const auto index = find(function);
    if (!index) return std::nullopt;
    int delay_ms = 0;
    std::optional<int> faked;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry& entry = entries_[*index];
        ++entry.calls;
        if (entry.delay_left > 0) {
            --entry.delay_left;
            delay_ms = entry.delay_ms;
        }
        if (entry.fail_left > 0) {
            --entry.fail_left;
            faked = entry.fail_code;
        }
    }
    // Outside the lock: other calls are counted while this one is held.
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // nullopt when no failure is armed for this call; otherwise the code to return in place of the
    // real result.
    return faked;
}

// Replaces any earlier arming rather than adding to it. A pending count of 3 followed by
// fail_next(f, -12, 2) leaves 2 calls to fail with -12.
bool CallLedger::fail_next(const std::string& function, int code, int count) {
    const auto index = find(function);
    if (!index || count < 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[*index].fail_code = code;
    entries_[*index].fail_left = count;
    return true;
}

bool CallLedger::delay_next(const std::string& function, int ms, int count) {
    const auto index = find(function);
    if (!index || ms < 0 || count < 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[*index].delay_ms = ms;
    entries_[*index].delay_left = count;
    return true;
}

// With nth 3, unplug_due returns true on the third call counted from now.
bool CallLedger::unplug_after(const std::string& function, int nth) {
    const auto index = find(function);
    if (!index || nth < 1) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[*index].unplug_in = nth;
    return true;
}

// Returns false without counting when nothing is armed, so the counter never drops below zero.
// With unplug_in 2, the first call gives false (1 left) and the second gives true (0), which also
// disarms it.
bool CallLedger::unplug_due(const char* function) {
    const auto index = find(function);
    if (!index) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[*index];
    if (entry.unplug_in == 0) return false;
    return --entry.unplug_in == 0;
}

int CallLedger::count(const std::string& function) const {
    const auto index = find(function);
    if (!index) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_[*index].calls;
}

std::vector<std::pair<std::string, int>> CallLedger::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, int>> out;
    for (size_t i = 0; i < kFunctions.size(); ++i) {
        if (entries_[i].calls > 0) out.emplace_back(kFunctions[i], entries_[i].calls);
    }
    return out;
}

void CallLedger::reset_counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& entry : entries_) entry.calls = 0;
}

// Leaves calls, fail_code and delay_ms untouched; zeroing the remaining counts is enough to
// disarm.
void CallLedger::clear_failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& entry : entries_) {
        entry.fail_left = 0;
        entry.delay_left = 0;
        entry.unplug_in = 0;
    }
}

}  // namespace sim
