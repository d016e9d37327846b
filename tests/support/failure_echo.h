// Failures of a test that captures its standard output, still shown.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>

// gtest prints a failure on standard output: while that is captured, the
// failure also goes to the standard output of before, or its reason would be
// lost with the capture.
class FailureEcho : public ::testing::EmptyTestEventListener {
public:
    // Echoes to a copy of fd from the outermost capture on.
    void begin(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (captures_++ == 0) fd_ = dup(fd);
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--captures_ == 0 && fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    // Also called by threads other than the test's own.
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        std::ostringstream text;
        text << result << "\n";
        const std::string bytes = text.str();
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t at = 0; fd_ >= 0 && at < bytes.size();) {
            const ssize_t n = write(fd_, bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    }

private:
    std::mutex mutex_;
    int captures_ = 0;
    int fd_ = -1;
};

inline FailureEcho& failure_echo() {
    // gtest owns its listeners.
    static FailureEcho* const echo = [] {
        auto* made = new FailureEcho;
        ::testing::UnitTest::GetInstance()->listeners().Append(made);
        return made;
    }();
    return *echo;
}

// Listening before main, while the process has only one thread.
inline FailureEcho& failure_echo_listening = failure_echo();
