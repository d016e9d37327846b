// Process-wide logger.
#include "logger.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>

namespace {

// Highest severity that is written; 3 (INFO) at start. Written only by
// SetSeverity during start-up and read by every log_print afterwards: an
// atomic makes those reads well-defined (ThreadSanitizer) without a lock.
std::atomic<int> log_threshold{SEV_INFO};

// One output stream per severity. Constant-initialised to null so that no
// static-initialisation order can expose an unset table; log_streams_init
// fills the null entries with the standard streams before main, and
// stream_for falls back to the same defaults should a static constructor of
// another translation unit log before that.
std::atomic<FILE*> log_streams[5] = {};

const char* const log_line_formats[5] = {
    "[%s][PANIC][%s][Line:%d]: %s\n",
    "[%s][ERROR][%s][Line:%d]: %s\n",
    "[%s][WARN][%s][Line:%d]: %s\n",
    "[%s][INFO][%s][Line:%d]: %s\n",
    "[%s][DEBUG][%s][Line:%d]: %s\n",
};

FILE* default_stream(int severity) {
    return severity <= SEV_ERROR ? stderr : stdout;
}

void log_streams_init() {
    for (int i = 0; i < 5; ++i) {
        FILE* expected = nullptr;
        log_streams[i].compare_exchange_strong(expected, default_stream(i));
    }
}

struct LogStreamsInit {
    LogStreamsInit() { log_streams_init(); }
} log_streams_init_before_main;

FILE* stream_for(int severity) {
    FILE* stream = log_streams[severity].load();
    return stream != nullptr ? stream : default_stream(severity);
}

}  // namespace

void log_print(const char* file, int line, int severity, const char* format, ...) {
    // 1. Format the message into a heap buffer of its exact length plus one.
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    char* message = nullptr;
    if (length >= 0) {
        message = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
        if (message != nullptr) {
            std::vsnprintf(message, static_cast<size_t>(length) + 1, format, args);
        }
    }
    va_end(args);

    if (static_cast<unsigned>(severity) > SEV_DEBUG) {
        // 2. No line break and no flush.
        std::fputs("Invalid severity", stderr);
    } else if (severity <= log_threshold.load(std::memory_order_relaxed)) {
        // 4. One formatted print of the whole line, then a flush.
        FILE* stream = stream_for(severity);
        const std::string stamp = format_timestamp(now_local());
        const std::string base = source_basename(file);
        std::fprintf(stream, log_line_formats[severity], stamp.c_str(), base.c_str(), line,
                     message != nullptr ? message : "");
        std::fflush(stream);
    }

    // 5.
    std::free(message);
}

void SetSeverity(unsigned severity) {
    if (severity > SEV_DEBUG) {
        std::fputs("SetSeverity: invalid severity\n", stderr);
        return;
    }
    log_threshold.store(static_cast<int>(severity));
}

void set_log_file(FILE* stream, int index) {
    if (index == -1) {
        for (auto& entry : log_streams) entry.store(stream);
    } else if (index >= 0 && index <= SEV_DEBUG) {
        log_streams[index].store(stream);
    }
}

int log_threshold_value() { return log_threshold.load(); }

void log_reset_defaults() {
    for (int i = 0; i < 5; ++i) log_streams[i].store(default_stream(i));
    log_threshold.store(SEV_INFO);
}

std::string source_basename(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t backslash = path.rfind('\\');
    if (slash != std::string::npos || backslash != std::string::npos) {
        size_t last;
        if (slash == std::string::npos) {
            last = backslash;
        } else if (backslash == std::string::npos) {
            last = slash;
        } else {
            last = slash > backslash ? slash : backslash;
        }
        return path.substr(last + 1);
    }
    return path.substr(0, path.find('.'));
}

LogTime now_local() {
    return local_time_at(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
}

LogTime local_time_at(int64_t ns) {
    LogTime t;
    const time_t seconds = static_cast<time_t>(ns / 1000000000);
    localtime_r(&seconds, &t.tm);
    t.milliseconds = static_cast<int>((ns / 1000000) % 1000);
    return t;
}

std::string format_timestamp(const LogTime& t) {
    char buffer[27] = {0};
    // Out-of-range fields are cut at the buffer's end, as intended.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm.tm_year + 1900,
                  t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec,
                  t.milliseconds);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    return std::string(buffer);
}
