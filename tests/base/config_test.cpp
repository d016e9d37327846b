// configuration reader.
#include "config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "capture.h"

namespace {

// The two prefixes read_config prints before a failure's detail. The tests compare the whole
// captured output against prefix plus detail, so neither a line break nor any other text may
// follow.
const char* const kNotFound = "No configuration file was found, please create one. ";
const char* const kLoadError = "Loading the configuration file failed. ";

// Each test gets its own temporary data directory.
class base_Config : public testing::Test {
protected:
    // Each test gets a new directory whose name mkdtemp makes unique. A fatal assertion failure
    // here makes gtest skip the test body, so no test runs against an empty dir_.
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fpbase-config-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX inside tmpl's own buffer. tmpl therefore holds the
        // created directory's name afterwards, which is why that buffer, and not a copy, is
        // passed.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown. Tests that
        // leave a directory at path() are removed with it, because remove_all is recursive.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The path tests write to and read from. As AppendsFileNameUnchanged shows, it is dir_ with
    // "/Configure.xml" appended.
    std::string path() const { return config_path(dir_); }

    void write(const std::string& content) {
        // Binary mode keeps the bytes exactly as given, which the UTF-16 test needs for its
        // embedded zero bytes. trunc makes each call replace the previous content, so one test can
        // write several documents in turn.
        std::ofstream out(path(), std::ios::binary | std::ios::trunc);
        out << content;
    }

    // read_config with its standard output captured into out_.
    bool read(std::vector<AppRecord>& records, const std::string& file) {
        // Standard output is captured only for the span of read_config. The text is taken after
        // the call and before the capture goes out of scope, so out_ holds exactly what
        // read_config printed.
        FdCapture capture(stdout);
        EXPECT_TRUE(capture.ok());
        // read_config appends to records and returns false when the file cannot be found or
        // parsed.
        const bool ok = read_config(file, records);
        out_ = capture.text();
        return ok;
    }
    // The usual case reads the file this fixture writes. Tests that need another path pass it to
    // the two-argument form.
    bool read(std::vector<AppRecord>& records) { return read(records, path()); }

    std::string dir_;
    // out_ is overwritten by every read, so a test sees only the output of its latest read.
    std::string out_;
};

// Checks all three fields of one record. An attribute absent from the App element shows up as an
// empty string, as AppWithoutAttributes and PartialAndExtraAttributes rely on.
void expect_record(const AppRecord& r, const std::string& type, const std::string& level,
                   const std::string& name) {
    EXPECT_EQ(r.log_type, type);
    EXPECT_EQ(r.log_level, level);
    EXPECT_EQ(r.FILENAME, name);
}

// config_path only appends "/Configure.xml". Nothing is normalised: a trailing slash yields "//",
// ".." stays, and an empty directory yields the absolute "/Configure.xml".
TEST(base_ConfigPath, AppendsFileNameUnchanged) {
    EXPECT_EQ(config_path("/opt/apps/cn.vornix.quellet/files"),
              "/opt/apps/cn.vornix.quellet/files/Configure.xml");
    EXPECT_EQ(config_path("/data/"), "/data//Configure.xml");
    EXPECT_EQ(config_path("rel/../x"), "rel/../x/Configure.xml");
    EXPECT_EQ(config_path(""), "/Configure.xml");
}

// A missing file gives false, the not-found prefix followed by "File was not found" with no line
// break, and no records.
TEST_F(base_Config, MissingFile) {
    std::vector<AppRecord> records;
    EXPECT_FALSE(read(records));
    EXPECT_EQ(out_, std::string(kNotFound) + "File was not found");
    EXPECT_EQ(out_, "No configuration file was found, please create one. File was not found");
    EXPECT_TRUE(records.empty());
}

TEST_F(base_Config, MissingDirectory) {
    std::vector<AppRecord> records;
    // A path whose parent directory does not exist is reported as not found as well, not as a load
    // error.
    EXPECT_FALSE(read(records, config_path(dir_ + "/nowhere")));
    EXPECT_EQ(out_, std::string(kNotFound) + "File was not found");
}

TEST_F(base_Config, EmptyFile) {
    // An empty file can be opened, so it counts as a load error. Its detail is the parser's "No
    // document element found" description.
    write("");
    std::vector<AppRecord> records;
    EXPECT_FALSE(read(records));
    EXPECT_EQ(out_, "Loading the configuration file failed. No document element found");
    EXPECT_TRUE(records.empty());
}

TEST_F(base_Config, CommentOnlyFile) {
    // A declaration and a comment alone still leave the document without a root element, which
    // gives the same load error as an empty file.
    write("<?xml version=\"1.0\"?>\n<!-- nothing -->\n");
    std::vector<AppRecord> records;
    EXPECT_FALSE(read(records));
    EXPECT_EQ(out_, std::string(kLoadError) + "No document element found");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// FPBASE_SANITIZED is set from GCC's __SANITIZE_* macros, or from Clang's __has_feature, when the
// address or thread sanitizer is active.
#define FPBASE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FPBASE_SANITIZED 1
#endif
#endif

TEST_F(base_Config, DirectoryInsteadOfFileIsALoadError) {
#ifdef FPBASE_SANITIZED
    // pugixml sizes a directory as LONG_MAX bytes and asks malloc for it,
    // which the sanitizers' allocators treat as fatal.
    GTEST_SKIP() << "huge allocation aborts under sanitizers";
#endif
    // Opens (so not "not found") but cannot be read: any other failure.
    std::filesystem::create_directory(path());
    // The directory at path() opens but cannot be read as a file. That must fall under the
    // load-error branch, never the not-found one.
    std::vector<AppRecord> records;
    EXPECT_FALSE(read(records));
    // rfind with position 0 can only match at the start, so a result of 0 means out_ begins with
    // kLoadError. The detail is not pinned because it depends on the platform.
    EXPECT_EQ(out_.rfind(kLoadError, 0), 0u) << out_;
    EXPECT_TRUE(records.empty());
}

TEST_F(base_Config, FullRecord) {
    write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<ConfigEntity>\n"
          "  <Apps>\n"
          "    <App log_type=\"LOG_FILE\" log_level=\"4\" FILENAME=\"fpmouse.log\"/>\n"
          "  </Apps>\n"
          "</ConfigEntity>\n");
    std::vector<AppRecord> records;
    EXPECT_TRUE(read(records));
    // A successful read prints nothing, so out_ stays empty.
    EXPECT_EQ(out_, "");
    ASSERT_EQ(records.size(), 1u);
    expect_record(records[0], "LOG_FILE", "4", "fpmouse.log");
}

TEST_F(base_Config, NoConfigEntity) {
    // A root that is not ConfigEntity is not an error. The read succeeds with no records and no
    // output.
    write("<Other><Apps><App log_type=\"a\" log_level=\"1\" FILENAME=\"f\"/></Apps></Other>");
    std::vector<AppRecord> records;
    EXPECT_TRUE(read(records));
    EXPECT_EQ(out_, "");
    EXPECT_TRUE(records.empty());
}

TEST_F(base_Config, ConfigEntityWithoutApps) {
    // An App directly under ConfigEntity is not read. Records come only from App elements inside
    // Apps.
    write("<ConfigEntity><App log_type=\"a\"/></ConfigEntity>");
    std::vector<AppRecord> records;
    EXPECT_TRUE(read(records));
    EXPECT_TRUE(records.empty());
}

TEST_F(base_Config, AppsWithoutApp) {
    // An Apps element holding only other elements and text yields no records and still succeeds.
    write("<ConfigEntity><Apps><Other log_type=\"a\"/>text</Apps></ConfigEntity>");
    std::vector<AppRecord> records;
    EXPECT_TRUE(read(records));
    EXPECT_TRUE(records.empty());
}

TEST_F(base_Config, AppWithoutAttributes) {
    // An App with no attributes still produces one record, with all three fields empty.
    write("<ConfigEntity><Apps><App/></Apps></ConfigEntity>");
    std::vector<AppRecord> records;
    EXPECT_TRUE(read(records));
    ASSERT_EQ(records.size(), 1u);
    expect_record(records[0], "", "", "");
}

TEST_F(base_Config, PartialAndExtraAttributes) {
    // Unknown attributes are ignored, and an empty log_level reads the same as a missing one. Only
    // FILENAME carries a value here.
    write("<ConfigEntity><Apps><App FILENAME=\"x.log\" other=\"y\" log_level=\"\"/></Apps></ConfigEntity>");
    std::vector<AppRecord> records;
    EXPECT_TRUE(read(records));
    ASSERT_EQ(records.size(), 1u);
    expect_record(records[0], "", "", "x.log");
}

TEST_F(base_Config, TwoAppsWithAnotherElementBetween) {
    // Only elements named App become records, in document order. The Other element, the comment
    // and the text between the two App elements are skipped, so the records come out in the order
    // one.log, two.log.
    write("<ConfigEntity><Apps>"
          "<App log_type=\"LOG_FILE\" log_level=\"3\" FILENAME=\"one.log\"/>"
          "<Other log_type=\"no\"/><!-- comment -->text"
          "<App log_type=\"LOG_STD\" log_level=\"4\" FILENAME=\"two.log\"/>"
          "</Apps></ConfigEntity>");
    std::vector<AppRecord> records;
    EXPECT_TRUE(read(records));
    ASSERT_EQ(records.size(), 2u);
    expect_record(records[0], "LOG_FILE", "3", "one.log");
    expect_record(records[1], "LOG_STD", "4", "two.log");
}

TEST_F(base_Config, NamesDifferingInCaseAreNotMatched) {
    // Element and attribute names match case-sensitively. The same records vector is reused across
    // all three reads, which works only because the first two reads append nothing.
    write("<configentity><Apps><App log_type=\"a\"/></Apps></configentity>");
    std::vector<AppRecord> records;
    EXPECT_TRUE(read(records));
    EXPECT_TRUE(records.empty());

    write("<ConfigEntity><APPS><App log_type=\"a\"/></APPS><apps><App log_type=\"b\"/></apps></ConfigEntity>");
    EXPECT_TRUE(read(records));
    EXPECT_TRUE(records.empty());

    // Of the three elements only the exactly named App yields a record. Its attributes use the
    // wrong case, so all three of its fields stay empty.
    write("<ConfigEntity><Apps><app log_type=\"a\"/><APP log_type=\"b\"/>"
          "<App LOG_TYPE=\"c\" Log_Level=\"d\" filename=\"e\"/></Apps></ConfigEntity>");
    EXPECT_TRUE(read(records));
    ASSERT_EQ(records.size(), 1u);
    expect_record(records[0], "", "", "");
}

TEST_F(base_Config, SecondAppsIsIgnored) {
    // Only the first Apps child of ConfigEntity is read. The second Apps and the App lying outside
    // any Apps contribute nothing.
    write("<ConfigEntity>"
          "<Apps><App log_type=\"first\"/></Apps>"
          "<Apps><App log_type=\"second\"/></Apps>"
          "<App log_type=\"outside\"/>"
          "</ConfigEntity>");
    std::vector<AppRecord> records;
    EXPECT_TRUE(read(records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].log_type, "first");
}

TEST_F(base_Config, NestedAppIsNotRead) {
    // Only direct children of Apps are read. An App inside Group, or an App nested inside another
    // App, is skipped, so the single record is "direct".
    write("<ConfigEntity><Apps><Group><App log_type=\"nested\"/></Group>"
          "<App log_type=\"direct\"><App log_type=\"inner\"/></App></Apps></ConfigEntity>");
    std::vector<AppRecord> records;
    EXPECT_TRUE(read(records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].log_type, "direct");
}

TEST_F(base_Config, SecondTopLevelConfigEntityIsIgnored) {
    write("<ConfigEntity><Apps><App log_type=\"first\"/></Apps></ConfigEntity>\n"
          "<ConfigEntity><Apps><App log_type=\"second\"/></Apps></ConfigEntity>\n");
    std::vector<AppRecord> records;
    // The branch accepts either parser behaviour without crashing on records[0]. The final check
    // then requires that pugixml, as configured by read_config, accepts the second root and reads
    // only the first ConfigEntity.
    const bool ok = read(records);
    if (ok) {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].log_type, "first");
    } else {
        // A parser that refused a second root would fail as a whole.
        EXPECT_TRUE(records.empty());
    }
    // pugixml accepts several top-level elements by default.
    EXPECT_TRUE(ok);
}

TEST_F(base_Config, TruncatedDocumentFailsWithoutRecords) {
    const std::string text =
        "<ConfigEntity><Apps>"
        "<App log_type=\"LOG_FILE\" log_level=\"3\" FILENAME=\"one.log\"/>"
        "<App log_type=\"LOG_STD\" log_level=\"4\" FILENAME=\"two.log\"/>"
        "<App log_type=\"LOG";
    write(text);
    pugi::xml_document doc;
    // The expected detail comes from pugixml loading the same bytes, so the test does not depend
    // on the wording of the message. It also proves the file really fails to parse.
    const pugi::xml_parse_result expected = doc.load_file(path().c_str());
    ASSERT_FALSE(expected);

    std::vector<AppRecord> records;
    EXPECT_FALSE(read(records));
    EXPECT_EQ(out_, std::string(kLoadError) + expected.description());
    // The two complete App elements before the cut are not appended either. A failed parse
    // contributes no records at all.
    EXPECT_TRUE(records.empty());
}

TEST_F(base_Config, MissingClosingTagsFails) {
    write("<ConfigEntity><Apps><App log_type=\"a\"/><App log_type=\"b\"/>");
    std::vector<AppRecord> records;
    EXPECT_FALSE(read(records));
    // Unclosed Apps and ConfigEntity tags are a load error whose detail is pugixml's tag-mismatch
    // description.
    EXPECT_EQ(out_, "Loading the configuration file failed. Start-end tags mismatch");
    EXPECT_TRUE(records.empty());
}

TEST_F(base_Config, AppendsWithoutClearing) {
    write("<ConfigEntity><Apps><App log_type=\"new\"/></Apps></ConfigEntity>");
    // The vector starts with one record of its own. The read must append after it rather than
    // replace it.
    std::vector<AppRecord> records(1);
    records[0].log_type = "old";
    EXPECT_TRUE(read(records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].log_type, "old");
    EXPECT_EQ(records[1].log_type, "new");

    // On failure nothing is appended and nothing removed.
    std::filesystem::remove(path());
    // Removing the file turns the second read into a not-found failure. The size stays 2, so a
    // failure neither appends nor clears.
    EXPECT_FALSE(read(records));
    EXPECT_EQ(records.size(), 2u);
}

TEST_F(base_Config, DirectoryEndingWithSlash) {
    write("<ConfigEntity><Apps><App log_type=\"x\"/></Apps></ConfigEntity>");
    const std::string file = config_path(dir_ + "/");
    // On POSIX the doubled separator names the same file, so the read still succeeds.
    EXPECT_NE(file.find("//Configure.xml"), std::string::npos);
    std::vector<AppRecord> records;
    EXPECT_TRUE(read(records, file));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].log_type, "x");
}

TEST_F(base_Config, EncodingIsDetectedFromTheDocument) {
    // UTF-16LE with a byte-order mark.
    const std::string xml = "<ConfigEntity><Apps><App log_type=\"LOG_FILE\" FILENAME=\"w.log\"/></Apps></ConfigEntity>";
    // The two bytes are the UTF-16LE byte-order mark. Each following ASCII character is written as
    // itself plus a zero byte, which is its UTF-16LE form; this construction works only for ASCII
    // text.
    std::string utf16 = "\xff\xfe";
    for (char c : xml) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    write(utf16);
    std::vector<AppRecord> records;
    EXPECT_TRUE(read(records));
    ASSERT_EQ(records.size(), 1u);
    // pugixml detects the encoding from the mark, and the fields come back as ordinary narrow
    // strings. log_level is absent, so it is empty.
    expect_record(records[0], "LOG_FILE", "", "w.log");
}

TEST_F(base_Config, Latin1DeclarationIsDecoded) {
    write("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
          "<ConfigEntity><Apps><App FILENAME=\"caf\xe9.log\"/></Apps></ConfigEntity>");
    std::vector<AppRecord> records;
    EXPECT_TRUE(read(records));
    ASSERT_EQ(records.size(), 1u);
    // The record holds the UTF-8 encoding of that character, two bytes long, so fields are UTF-8
    // whatever the file's declared encoding.
    EXPECT_EQ(records[0].FILENAME, "caf\xc3\xa9.log");
}

TEST_F(base_Config, ConcurrentReadersAreSerialisedAndAgree) {
    write("<ConfigEntity><Apps><App log_type=\"a\"/><App log_type=\"b\"/></Apps></ConfigEntity>");
    const std::string file = path();
    // Eight threads each call read_config 20 times on the same file, each appending into its own
    // vector.
    std::vector<std::vector<AppRecord>> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results) {
        threads.emplace_back([&r, &file] {
            for (int i = 0; i < 20; ++i) read_config(file, r);
        });
    }
    for (auto& t : threads) t.join();
    // Every read adds "a" then "b", so 20 successful reads give 40 records, with "a" first and "b"
    // last. A failed read appends nothing and would leave the count short. Output is not captured
    // here, so failure messages would go to the real standard output.
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), 40u);
        EXPECT_EQ(r[0].log_type, "a");
        EXPECT_EQ(r[39].log_type, "b");
    }
}

}  // namespace
