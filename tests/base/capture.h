// Captures what a process writes to one of its standard file descriptors
// (1 or 2) by pointing the descriptor at a temporary file with dup2.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "failure_echo.h"

class FdCapture {
public:
    FdCapture(FILE* stream) : stream_(stream), fd_(fileno(stream)) {
        std::fflush(stream_);
        file_ = std::tmpfile();
        saved_ = dup(fd_);
        if (file_ != nullptr && saved_ >= 0) {
            if (fd_ == 1) failure_echo().begin(saved_);
            dup2(fileno(file_), fd_);
        }
    }
    ~FdCapture() {
        restore();
        if (file_ != nullptr) std::fclose(file_);
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    bool ok() const { return file_ != nullptr && saved_ >= 0; }

    // Restores the descriptor (once) and returns everything written meanwhile.
    std::string text() {
        restore();
        std::string out;
        if (file_ == nullptr) return out;
        std::fflush(file_);
        std::rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stream_);
        if (file_ != nullptr) {
            dup2(saved_, fd_);
            if (fd_ == 1) failure_echo().end();
        }
        close(saved_);
        saved_ = -1;
    }

    FILE* stream_;
    int fd_;
    FILE* file_ = nullptr;
    int saved_ = -1;
};

// What has reached the file underneath a stdio stream, read through its
// descriptor without flushing the stream: shows whether the writer flushed.
inline std::string flushed_contents(FILE* file) {
    std::string out;
    struct stat st {};
    if (fstat(fileno(file), &st) != 0) return out;
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = pread(fileno(file), &out[done], out.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}
