// Sends every log line, DEBUG included, to a temporary file for the life of
// the object; the logger's defaults come back afterwards.
#pragma once

#include <cstdio>
#include <string>

#include "logger.h"

class LogCapture {
public:
    LogCapture() : file_(std::tmpfile()) {
        if (file_ != nullptr) set_log_file(file_, -1);
        SetSeverity(SEV_DEBUG);
    }
    // The file is left open: a thread that took this stream just before the
    // reset may still write its line there. It goes with the process.
    ~LogCapture() { log_reset_defaults(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string text() const {
        std::string out;
        if (file_ == nullptr) return out;
        std::fflush(file_);
        std::rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

private:
    FILE* file_;
};
