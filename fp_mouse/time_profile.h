// Stopwatch for a named step: logs "time of <label>=><ms> ms" at DEBUG.
#pragma once

#include <cstdint>

class TimeProfile {
public:
    TimeProfile();
    // Logs the elapsed time and returns it in whole milliseconds.
    int stop(const char* label);

    // Test seams. A stopwatch started at a given steady-clock time (ns);
    // stop() with a given end time (ns); the elapsed milliseconds of a span
    // of ns nanoseconds in single precision, as stop() computes them.
    explicit TimeProfile(int64_t start_ns);
    int stop_at(const char* label, int64_t end_ns);
    static float elapsed_ms(int64_t ns);

private:
    int64_t start;
    int64_t end = 0;
};
