// logger, time stamps, stopwatch, and the log capture of the tests.
#include "logger.h"
#include "time_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../fp_mouse/log_capture.h"
#include "capture.h"

namespace {

// Regex for the 23-character stamp "YYYY-MM-DD hh:mm:ss.mmm" that format_timestamp produces.
const char* const kTimestamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

// Splits on '\n' and drops the separators. A final line break adds no empty element, but two line
// breaks in a row do: "a\n" gives {"a"}, "a\n\nb" gives {"a", "", "b"}, and "" gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Points every log stream at a temporary file; restores the defaults after.
class base_Logger : public testing::Test {
protected:
    // The reset comes first so a threshold or stream left by another test cannot leak in. The -1
    // passed to set_log_file sends every severity to file_, unlike the single severity in
    // SingleSeverityStream, so file_ sees all levels.
    void SetUp() override {
        log_reset_defaults();
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        set_log_file(file_, -1);
    }
    void TearDown() override {
        // Defaults are restored before fclose, so no logger stream is left pointing at a closed
        // FILE.
        log_reset_defaults();
        if (file_ != nullptr) std::fclose(file_);
    }
    // Read without flushing: every line must already be flushed by log_print.
    std::string logged() { return flushed_contents(file_); }

    // An anonymous std::tmpfile stream. It disappears when closed.
    FILE* file_ = nullptr;
};

// "[<stamp>][LEVEL][logger_test.cpp][Line:<line>]: " as a regex prefix.
std::string head(const char* level, int line) {
    // Anchored at the start, with the brackets and the dot in the file name escaped. The level
    // word and the line number are inserted as plain text.
    return std::string(R"(^\[)") + kTimestamp + R"(\]\[)" + level +
           R"(\]\[logger_test\.cpp\]\[Line:)" + std::to_string(line) + R"(\]: )";
}

TEST_F(base_Logger, LineFormatOfEverySeverity) {
    // DEBUG is the highest threshold, so all five severities pass. words[] lists them in the order
    // of their numbers 0 to 4.
    SetSeverity(SEV_DEBUG);
    const char* words[] = {"PANIC", "ERROR", "WARN", "INFO", "DEBUG"};
    int lines[5];
    for (int sev = 0; sev < 5; ++sev) {
        // __LINE__ is taken on the same source line as LOG_AT, so it equals the line number the
        // macro reports.
        lines[sev] = __LINE__; LOG_AT(sev, "value %d of %s", 42, "x");
    }
    const std::vector<std::string> got = split_lines(logged());
    ASSERT_EQ(got.size(), 5u);
    for (int sev = 0; sev < 5; ++sev) {
        EXPECT_TRUE(std::regex_match(got[sev], std::regex(head(words[sev], lines[sev]) + "value 42 of x$")))
            << got[sev];
    }
}

TEST_F(base_Logger, WholeLineIsExact) {
    // The default threshold is 3, so ERROR passes. __LINE__ sits on the same line as LOGE for the
    // same reason as above.
    const int line = __LINE__; LOGE("open start=>");
    const std::string text = logged();
    // "[" + 23-character stamp + "]" then the rest, byte for byte.
    ASSERT_GE(text.size(), 25u);
    EXPECT_EQ(text[0], '[');
    // The stamp occupies indexes 1 to 23, so its closing bracket lies at index 1 + 23 = 24 and the
    // fixed text begins at 25.
    EXPECT_EQ(text[24], ']');
    EXPECT_EQ(text.substr(25), "[ERROR][logger_test.cpp][Line:" + std::to_string(line) + "]: open start=>\n");
}

TEST_F(base_Logger, MacrosUseTheirLevels) {
    SetSeverity(SEV_DEBUG);
    LOGE("e");
    LOGW("w");
    LOGI("i");
    LOGD("d");
    const std::vector<std::string> got = split_lines(logged());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[0].find("][ERROR][logger_test.cpp]"), std::string::npos);
    EXPECT_NE(got[1].find("][WARN][logger_test.cpp]"), std::string::npos);
    EXPECT_NE(got[2].find("][INFO][logger_test.cpp]"), std::string::npos);
    EXPECT_NE(got[3].find("][DEBUG][logger_test.cpp]"), std::string::npos);
}

TEST_F(base_Logger, InitialThresholdDropsOnlyDebug) {
    // The default threshold is 3. A message passes when its severity is at most the threshold, so
    // only DEBUG (4) is dropped.
    EXPECT_EQ(log_threshold_value(), 3);
    LOGD("debug");
    EXPECT_EQ(logged(), "");
    // Counting down from 3 writes INFO, WARN, ERROR, PANIC in that order, which is the order the
    // checks below expect.
    for (int sev = 3; sev >= 0; --sev) LOG_AT(sev, "m%d", sev);
    const std::vector<std::string> got = split_lines(logged());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[0].find("][INFO]["), std::string::npos);
    EXPECT_NE(got[1].find("][WARN]["), std::string::npos);
    EXPECT_NE(got[2].find("][ERROR]["), std::string::npos);
    EXPECT_NE(got[3].find("][PANIC]["), std::string::npos);
}

TEST_F(base_Logger, ThresholdZeroWritesOnlyPanic) {
    SetSeverity(SEV_PANIC);
    EXPECT_EQ(log_threshold_value(), 0);
    // With threshold 0, only severity 0 (PANIC) among 4 to 0 gets through.
    for (int sev = 4; sev >= 0; --sev) LOG_AT(sev, "m%d", sev);
    const std::vector<std::string> got = split_lines(logged());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("][PANIC]["), std::string::npos);
    EXPECT_NE(got[0].find("]: m0"), std::string::npos);
}

TEST_F(base_Logger, InvalidSeverityWritesOnlyToStderrWithoutLineBreak) {
    // Severities outside 0 to 4 take neither the threshold nor the streams. At any threshold each
    // one prints exactly "Invalid severity" to standard error, with no line break, and nothing
    // reaches file_.
    for (unsigned threshold : {0u, 3u, 4u}) {
        SetSeverity(threshold);
        FdCapture err(stderr);
        ASSERT_TRUE(err.ok());
        LOG_AT(5, "five %d", 5);
        LOG_AT(-1, "minus %d", 1);
        LOG_AT(1000, "%s", "big");
        const std::string text = err.text();
        EXPECT_EQ(text, "Invalid severityInvalid severityInvalid severity") << "threshold " << threshold;
    }
    EXPECT_EQ(logged(), "");
}

TEST_F(base_Logger, SetSeverityRefusesAboveFour) {
    SetSeverity(SEV_WARN);
    FdCapture err(stderr);
    ASSERT_TRUE(err.ok());
    SetSeverity(5);
    // 0xffffffff must be refused too and must not wrap into the valid range. Each refusal prints
    // one line, and the threshold stays at WARN.
    SetSeverity(0xffffffffu);
    const std::string text = err.text();
    EXPECT_EQ(text, "SetSeverity: invalid severity\nSetSeverity: invalid severity\n");
    EXPECT_EQ(log_threshold_value(), SEV_WARN);
    EXPECT_EQ(logged(), "");
}

TEST_F(base_Logger, SetSeverityAcceptsZeroToFour) {
    // Every value from 0 to 4 is stored as given and read back unchanged.
    for (unsigned s = 0; s <= 4; ++s) {
        SetSeverity(s);
        EXPECT_EQ(log_threshold_value(), static_cast<int>(s));
    }
}

TEST_F(base_Logger, EmptyMessageEndsWithColonBlank) {
    // An empty message still yields the full head, so the line ends with ": " and the line break.
    const int line = __LINE__; LOGI("%s", "");
    const std::string text = logged();
    EXPECT_TRUE(std::regex_match(text, std::regex(head("INFO", line) + "\n$"))) << text;
    EXPECT_EQ(text.substr(text.size() - 3), ": \n");
}

TEST_F(base_Logger, MessageEndingWithLineBreakGivesEmptyLine) {
    // A line break is always appended after the message, so a message that already ends in one
    // leaves an empty line after it.
    LOGI("done\n");
    const std::string text = logged();
    ASSERT_GE(text.size(), 9u);
    EXPECT_EQ(text.substr(text.size() - 9), "]: done\n\n");
}

TEST_F(base_Logger, ClientDataIsNeverAFormat) {
    // The client text reaches the logger only as a %s argument, so its percent signs appear
    // literally. The substr offset takes the last client.size() + 3 characters, i.e. ": ", the
    // client text and "\n".
    const std::string client = "100% %s %n %d";
    LOGI("%s", client.c_str());
    const std::string text = logged();
    EXPECT_EQ(text.substr(text.size() - client.size() - 3), ": " + client + "\n");
}

TEST_F(base_Logger, LongMessageIsWrittenWhole) {
    // 100000 characters must reach the file unbroken. The last big.size() + 3 characters are "<",
    // the payload, ">" and the line break.
    const std::string big(100000, 'q');
    LOGI("<%s>", big.c_str());
    const std::string text = logged();
    EXPECT_EQ(text.substr(text.size() - big.size() - 3), "<" + big + ">\n");
}

TEST_F(base_Logger, SingleSeverityStream) {
    FILE* warn_file = std::tmpfile();
    ASSERT_NE(warn_file, nullptr);
    // Giving a severity routes only that level to warn_file. INFO still goes to file_, and WARN no
    // longer does.
    set_log_file(warn_file, SEV_WARN);
    LOGW("to warn");
    LOGI("to all");
    const std::string warn_text = flushed_contents(warn_file);
    const std::string all_text = flushed_contents(file_);
    EXPECT_NE(warn_text.find("]: to warn\n"), std::string::npos);
    EXPECT_EQ(warn_text.find("to all"), std::string::npos);
    EXPECT_NE(all_text.find("]: to all\n"), std::string::npos);
    EXPECT_EQ(all_text.find("to warn"), std::string::npos);
    // The reset comes before warn_file is closed, so no stream refers to it. TearDown resets
    // again, which is harmless.
    log_reset_defaults();
    std::fclose(warn_file);
}

TEST_F(base_Logger, ConcurrentLinesDoNotMix) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // 8 threads × 200 lines = 1600 lines in all.
            for (int i = 0; i < kLines; ++i) LOGI("thread %d line %d payload %s", t, i, "abcdefghij");
        });
    }
    for (auto& th : threads) th.join();
    const std::vector<std::string> got = split_lines(logged());
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex line_re(std::string(R"(^\[)") + kTimestamp +
                             R"(\]\[INFO\]\[logger_test\.cpp\]\[Line:\d+\]: thread \d line \d+ payload abcdefghij$)");
    // Each line must match the whole-line pattern on its own. A line made of pieces from two
    // threads fails the match or changes the line count.
    for (const std::string& l : got) ASSERT_TRUE(std::regex_match(l, line_re)) << l;
}

// Default streams: PANIC and ERROR on standard error, the rest on standard output.
TEST(base_LoggerDefaults, ErrorToStderrInfoToStdout) {
    // Starts from the default streams, then raises the threshold so all five levels are written.
    log_reset_defaults();
    SetSeverity(SEV_DEBUG);
    std::string out_text, err_text;
    {
        FdCapture out(stdout);
        FdCapture err(stderr);
        ASSERT_TRUE(out.ok() && err.ok());
        LOG_AT(SEV_PANIC, "p");
        LOGE("e");
        LOGW("w");
        LOGI("i");
        LOGD("d");
        // Both texts are taken while the captures are still alive. The second reset gives later
        // tests their defaults back.
        err_text = err.text();
        out_text = out.text();
    }
    log_reset_defaults();
    const std::vector<std::string> err_lines = split_lines(err_text);
    const std::vector<std::string> out_lines = split_lines(out_text);
    ASSERT_EQ(err_lines.size(), 2u) << err_text;
    ASSERT_EQ(out_lines.size(), 3u) << out_text;
    EXPECT_NE(err_lines[0].find("][PANIC]["), std::string::npos);
    EXPECT_NE(err_lines[1].find("][ERROR]["), std::string::npos);
    EXPECT_NE(out_lines[0].find("][WARN]["), std::string::npos);
    EXPECT_NE(out_lines[1].find("][INFO]["), std::string::npos);
    EXPECT_NE(out_lines[2].find("][DEBUG]["), std::string::npos);
}

TEST(base_LoggerDefaults, ResetRestoresThreshold) {
    // The reset must bring the threshold back to 3 from any value.
    SetSeverity(1);
    log_reset_defaults();
    EXPECT_EQ(log_threshold_value(), 3);
}

// ---------------------------------------------------------------- the tests' capture

// Reads in a loop while another thread logs: a read must never lose or
// overwrite a line.
TEST(base_LogCapture, KeepsEveryLineLoggedWhileItIsRead) {
    constexpr int kLines = 20000;
    // LOGD lines from the writer thread must land in the capture, and reading text() repeatedly
    // must neither lose nor duplicate them.
    LogCapture log;
    std::atomic<bool> done{false};
    std::thread writer([&done] {
        for (int i = 0; i < kLines; ++i) LOGD("line %d.", i);
        done = true;
    });
    while (!done.load()) log.text();
    writer.join();

    std::vector<int> seen(kLines, 0);
    int garbled = 0;
    const std::regex whole(R"(^\[.*\]: line (\d+)\.$)");
    for (const std::string& line : split_lines(log.text())) {
        std::smatch number;
        // The bound check keeps seen[] in range even for a malformed number.
        if (std::regex_match(line, number, whole) && std::stoi(number[1]) < kLines) {
            ++seen[std::stoi(number[1])];
        } else {
            ++garbled;
        }
    }
    // Each slot counts how often its number appeared. Only a count of exactly 1 everywhere gives
    // kLines, so both a lost line (0) and a duplicated line (2) fail.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kLines) << "lines kept once each";
    EXPECT_EQ(garbled, 0);
}

// Captures one after another: each sees only its own lines, and none keeps a
// file open after it.
TEST(base_LogCapture, EachCaptureHoldsItsOwnLinesAndLeavesNoFileBehind) {
    // Counts the entries of /proc/self/fd. The iterator's own descriptor is counted both times, so
    // it cancels out.
    const auto open_files = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    { LogCapture first; }
    // One capture is made and destroyed before the baseline is taken, so anything opened once for
    // good by the first capture is already in it.
    const auto files = open_files();
    for (int i = 0; i < 20; ++i) {
        LogCapture log;
        LOGD("capture %d", i);
        const std::vector<std::string> lines = split_lines(log.text());
        // Each new capture must start empty and see only the line logged during its own lifetime.
        ASSERT_EQ(lines.size(), 1u) << "capture " << i;
        EXPECT_NE(lines[0].find("]: capture " + std::to_string(i)), std::string::npos) << lines[0];
    }
    EXPECT_EQ(open_files(), files);
}

// ---------------------------------------------------------------- source_basename

struct BasenameCase {
    const char* path;
    const char* base;
};

// gtest prints a parameter through this overload in failure messages and names only the input
// path.
void PrintTo(const BasenameCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class base_SourceBasename : public testing::TestWithParam<BasenameCase> {};

TEST_P(base_SourceBasename, Rule) {
    // From the table: with a directory part the extension is kept, while a bare name is cut at its
    // first dot. '/' and '\\' both count as separators, and whichever comes last wins. A trailing
    // separator gives "", and ".hidden" gives "" because it is cut at its dot.
    EXPECT_EQ(source_basename(GetParam().path), GetParam().base) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, base_SourceBasename,
    testing::Values(BasenameCase{"dir/file.cpp", "file.cpp"},          // extension kept
                    BasenameCase{"/abs/path/to/btl.cpp", "btl.cpp"},
                    BasenameCase{"file.cpp", "file"},                   // bare name: no extension
                    BasenameCase{"a.b.cpp", "a"},                       // before the first dot
                    BasenameCase{"Makefile", "Makefile"},               // no dot: whole
                    BasenameCase{"", ""},
                    BasenameCase{".hidden", ""},
                    BasenameCase{"dir\\file.cpp", "file.cpp"},
                    BasenameCase{"a/b\\c.cpp", "c.cpp"},                // '\\' after the last '/'
                    BasenameCase{"a\\b/c.cpp", "c.cpp"},                // '/' after the last '\\'
                    BasenameCase{"dir.d/file", "file"},
                    BasenameCase{"dir/", ""},                           // ends with a separator
                    BasenameCase{"dir\\", ""},
                    BasenameCase{"/", ""}));

// ---------------------------------------------------------------- time stamps

TEST(base_Timestamp, FixedTimeJanuaryAnd999Ms) {
    LogTime t;
    // tm counts years from 1900 and months from 0, so the formatter adds 1900 and 1: 124 becomes
    // 2024 and month 0 becomes "01".
    t.tm.tm_year = 124;  // 2024
    t.tm.tm_mon = 0;     // January
    t.tm.tm_mday = 5;
    t.tm.tm_hour = 3;
    t.tm.tm_min = 4;
    t.tm.tm_sec = 9;
    t.milliseconds = 999;
    const std::string s = format_timestamp(t);
    EXPECT_EQ(s, "2024-01-05 03:04:09.999");
    EXPECT_EQ(s.size(), 23u);
}

TEST(base_Timestamp, ZeroPaddedFields) {
    LogTime t;
    // -1800 + 1900 = 100, padded to four digits as "0100". Second 60 passes through unchecked, and
    // 7 ms pads to "007".
    t.tm.tm_year = -1800;  // year 100
    t.tm.tm_mon = 11;
    t.tm.tm_mday = 31;
    t.tm.tm_hour = 23;
    t.tm.tm_min = 59;
    t.tm.tm_sec = 60;
    t.milliseconds = 7;
    EXPECT_EQ(format_timestamp(t), "0100-12-31 23:59:60.007");
}

TEST(base_Timestamp, LongFieldsStayInsideTheBuffer) {
    LogTime t;
    // 2000000000 + 1900 gives the ten digits "2000001900". The overlong fields overflow the
    // 27-byte buffer, so the result is cut to 26 characters plus the terminator and no bytes are
    // written past it.
    t.tm.tm_year = 2000000000;
    t.tm.tm_mon = 2000000000;
    t.tm.tm_mday = -2000000000;
    t.milliseconds = 123456789;
    const std::string s = format_timestamp(t);
    EXPECT_EQ(s.size(), 26u);  // 27-byte buffer, truncated
    EXPECT_EQ(s.substr(0, 11), "2000001900-");
}

TEST(base_Timestamp, MillisecondsTruncated) {
    // 999.9 ms into a second shows 999.
    const int64_t base_s = 1700000000;
    // local_time_at takes nanoseconds. 999900000 ns is 999.9 ms, which integer division by 1000000
    // truncates to 999.
    const LogTime t = local_time_at(base_s * 1000000000 + 999900000);
    EXPECT_EQ(t.milliseconds, 999);
    time_t secs = static_cast<time_t>(base_s);
    struct tm expected {};
    // The same second is converted with localtime_r, so the comparison holds in any time zone.
    localtime_r(&secs, &expected);
    EXPECT_EQ(t.tm.tm_sec, expected.tm_sec);
    EXPECT_EQ(t.tm.tm_min, expected.tm_min);
    EXPECT_EQ(t.tm.tm_hour, expected.tm_hour);
    EXPECT_EQ(t.tm.tm_mday, expected.tm_mday);
    EXPECT_EQ(t.tm.tm_year, expected.tm_year);
    // 999999 ns is still 0 ms, and 1000000 ns is exactly 1 ms.
    EXPECT_EQ(local_time_at(base_s * 1000000000 + 999999).milliseconds, 0);
    EXPECT_EQ(local_time_at(base_s * 1000000000 + 1000000).milliseconds, 1);
}

TEST(base_Timestamp, JanuaryShowsAs01) {
    // Mid-January 2021 in any time zone.
    const LogTime t = local_time_at(int64_t(1610712000) * 1000000000 + 5000000);
    const std::string s = format_timestamp(t);
    EXPECT_EQ(s.substr(0, 8), "2021-01-") << s;
    EXPECT_EQ(s.substr(19), ".005");
}

TEST(base_Timestamp, NowLocalIsTheWallClock) {
    const time_t before = std::time(nullptr);
    const LogTime t = now_local();
    const time_t after = std::time(nullptr);
    EXPECT_GE(t.milliseconds, 0);
    EXPECT_LE(t.milliseconds, 999);
    struct tm copy = t.tm;
    // mktime turns the local fields back into seconds. The milliseconds are dropped, so the result
    // must fall between the two readings of time().
    const time_t back = mktime(&copy);
    EXPECT_GE(back, before);
    EXPECT_LE(back, after);
    EXPECT_TRUE(std::regex_match(format_timestamp(t), std::regex(std::string("^") + kTimestamp + "$")));
}

// ---------------------------------------------------------------- TimeProfile

TEST(base_TimeProfileMath, SinglePrecision) {
    for (int64_t ns : {int64_t(0), int64_t(1500000), int64_t(16777217), int64_t(123456789012)}) {
        // The expected value repeats the function's own float steps, so exact equality is
        // required. 1500000 ns gives 1.5 ms.
        EXPECT_EQ(TimeProfile::elapsed_ms(ns), static_cast<float>(ns) / 1e9f * 1000.0f) << ns;
    }
    EXPECT_FLOAT_EQ(TimeProfile::elapsed_ms(1500000), 1.5f);
}

TEST_F(base_Logger, TimeProfileLogsLabelAtDebug) {
    SetSeverity(SEV_DEBUG);
    TimeProfile tp(1000);
    // The profile starts at 1000 ns and stops 1500000 ns later, i.e. 1.5 ms. That is printed as
    // "1.50" and returned truncated as 1. The label is printed as given, so its trailing space
    // appears before "=>".
    EXPECT_EQ(tp.stop_at("fp_innoGet_SUID ", 1000 + 1500000), 1);  // 1.5 ms
    const std::string text = logged();
    const std::regex re(std::string(R"(^\[)") + kTimestamp +
                        R"(\]\[DEBUG\]\[time_profile\.cpp\]\[Line:\d+\]: time of fp_innoGet_SUID =>1\.50 ms\n\n$)");
    EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST_F(base_Logger, TimeProfileTruncatesTheReturnedValue) {
    SetSeverity(SEV_DEBUG);
    TimeProfile tp(0);
    // 2999999 ns is 2.999999 ms. Printed with two decimals it rounds to 3.00, while the conversion
    // to int truncates it to 2.
    EXPECT_EQ(tp.stop_at("step", 2999999), 2);  // logged as 3.00, returned as 2
    EXPECT_NE(logged().find("]: time of step=>3.00 ms\n\n"), std::string::npos);
}

TEST_F(base_Logger, TimeProfileNotLoggedAtInfo) {
    TimeProfile tp(0);
    // At the default threshold the DEBUG line is dropped, but the value is still returned:
    // 25000000 ns gives 25.
    EXPECT_EQ(tp.stop_at("init_time", 25000000), 25);
    EXPECT_EQ(logged(), "");
}

TEST_F(base_Logger, TimeProfileMeasuresTheSteadyClock) {
    SetSeverity(SEV_DEBUG);
    TimeProfile tp;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The default constructor starts at the current steady-clock time. After a 20 ms sleep the
    // result is at least 20; the upper bound only catches a nonsensical reading.
    const int ms = tp.stop("init_time");
    EXPECT_GE(ms, 20);
    EXPECT_LT(ms, 20000);
    const std::string text = logged();
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\]: time of init_time=>\d+\.\d\d ms\n\n$)"))) << text;
}

}  // namespace
