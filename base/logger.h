// Process-wide logger: printf-style lines at five severities, each written to
// the stream of its severity when it passes the threshold, time-stamped and
// flushed at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

enum Severity : int {
    SEV_PANIC = 0,
    SEV_ERROR = 1,
    SEV_WARN = 2,
    SEV_INFO = 3,
    SEV_DEBUG = 4,
};

// Writes one line "[time][LEVEL][file][Line:n]: message\n" when severity is at
// most the threshold (3 at start). Client data goes in the arguments, never
// in the format.
void log_print(const char* file, int line, int severity, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Threshold 0..4; anything else is refused with a message on stderr.
void SetSeverity(unsigned severity);
// index -1: every severity writes to stream; 0..4: that severity only.
// The logger never closes a stream it was given.
void set_log_file(FILE* stream, int index);
// The current threshold (for tests and for callers that skip costly work).
int log_threshold_value();
// Back to stderr/stdout and threshold 3 (tests only).
void log_reset_defaults();

// "dir/file.cpp" -> "file.cpp"; "file.cpp" -> "file".
std::string source_basename(const std::string& path);

struct LogTime {
    struct tm tm {};
    int milliseconds = 0;
};
LogTime now_local();
// The LogTime of a wall-clock time given in nanoseconds since the epoch
// (whole seconds through localtime_r, milliseconds truncated); now_local
// applies it to the system clock.
LogTime local_time_at(int64_t ns_since_epoch);
// "YYYY-MM-DD hh:mm:ss.mmm"
std::string format_timestamp(const LogTime& t);

#define LOG_AT(severity, ...) log_print(__FILE__, __LINE__, (severity), __VA_ARGS__)
#define LOGE(...) LOG_AT(SEV_ERROR, __VA_ARGS__)
#define LOGW(...) LOG_AT(SEV_WARN, __VA_ARGS__)
#define LOGI(...) LOG_AT(SEV_INFO, __VA_ARGS__)
#define LOGD(...) LOG_AT(SEV_DEBUG, __VA_ARGS__)
