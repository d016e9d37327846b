// Sends every log line, DEBUG included, to a file for the life of the object;
// the logger's defaults come back afterwards.
//
// Every capture of the process shares one append-only file and remembers
// where its own part began. The file is never closed: a thread that took the
// stream just before the reset may still write its line, and it goes into an
// open file. It is read through a descriptor of its own, so a read never
// moves the writer's position.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "logger.h"
#include "text_count.h"

class LogCapture {
public:
    LogCapture() : start_(size()) {
        if (shared().stream != nullptr) set_log_file(shared().stream, -1);
        SetSeverity(SEV_DEBUG);
    }
    ~LogCapture() { log_reset_defaults(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged since this capture began. The logger flushes each
    // line as it writes it, so every line it has returned from is here.
    std::string text() const {
        std::string out;
        char buffer[4096];
        for (off_t at = start_;;) {
            const ssize_t n = pread(shared().fd, buffer, sizeof buffer, at);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

    // Waits until `piece` occurs at least `count` times; false on time-out.
    bool wait_for(const std::string& piece, size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (count_of(text(), piece) < count) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    struct File {
        int fd = -1;          // read side
        FILE* stream = nullptr;  // the logger's side, O_APPEND
    };

    static const File& shared() {
        static const File file = [] {
            File f;
            std::string path = (std::filesystem::temp_directory_path() / "fpmouse-log-XXXXXX").string();
            f.fd = mkstemp(path.data());
            if (f.fd < 0) return f;
            f.stream = std::fopen(path.c_str(), "a");
            unlink(path.c_str());
            return f;
        }();
        return file;
    }

    static off_t size() {
        struct stat st {};
        return shared().fd >= 0 && fstat(shared().fd, &st) == 0 ? st.st_size : 0;
    }

    const off_t start_;
};
