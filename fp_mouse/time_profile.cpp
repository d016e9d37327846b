// Step stopwatch.
#include "time_profile.h"

#include <chrono>

#include "logger.h"

namespace {
// The steady clock is used, so a wall-clock change during a step cannot make a span jump or go
// negative.
int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

TimeProfile::TimeProfile() : start(steady_now_ns()) {}

TimeProfile::TimeProfile(int64_t start_ns) : start(start_ns) {}

float TimeProfile::elapsed_ms(int64_t ns) {
    // 1,500,000 ns gives 0.0015 s, times 1000, so 1.5 ms.
    return static_cast<float>(ns) / 1000000000.0f * 1000.0f;
}

int TimeProfile::stop(const char* label) { return stop_at(label, steady_now_ns()); }

int TimeProfile::stop_at(const char* label, int64_t end_ns) {
    end = end_ns;
    const float ms = elapsed_ms(end - start);
    LOGD("time of %s=>%0.2f ms\n", label, ms);
    // The cast truncates, so 1.5 ms returns 1 while the log shows 1.50.
    return static_cast<int>(ms);
}
