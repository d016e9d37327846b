// Sensor wrapper and secure-element chains against the simulated mouse; every
// signature is checked with OpenSSL (sm_crypto) as a client would check it.
#include "btl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ui.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "device_state.h"
#include "fpsim_control.h"
#include "log_capture.h"
#include "sm_crypto.h"

namespace {

using smcrypto::Bytes;

// Uses the same codec helper as the code under test, so expected hex texts have the same format as
// m_suid and m_devkey.
std::string hex(const Bytes& bytes) {
    return buffer_to_hex(bytes.data(), static_cast<int>(bytes.size()));
}

Bytes unhex(const std::string& text) {
    const std::vector<unsigned char> v = hex_to_vector(text);
    return Bytes(v.begin(), v.end());
}

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The signature text is DER hex that verifies against `public_key` with the
// default SM2 user id.
testing::AssertionResult signs(const std::string& der_hex, const Bytes& public_key,
                               const std::string& data) {
    // Hex lengths of 12 to 144 mean 6 to 72 bytes, and 72 is the size of a SEQUENCE holding two
    // 33-byte INTEGERs. The text must also start with the SEQUENCE tag 0x30, or it is rejected
    // before verification.
    if (der_hex.empty()) return testing::AssertionFailure() << "no signature";
    if (der_hex.size() < 12 || der_hex.size() > 144 || der_hex.substr(0, 2) != "30")
        return testing::AssertionFailure() << "not a DER signature: " << der_hex;
    if (!smcrypto::verify(public_key, smcrypto::default_user_id(), data, unhex(der_hex)))
        return testing::AssertionFailure() << "does not verify over \"" << data << "\"";
    return testing::AssertionSuccess();
}

// `message` (with the line format's own "\n" where it ends one) was logged
// from btl.cpp at `level`.
testing::AssertionResult logged_at(const std::string& log, const char* level,
                                   const std::string& message) {
    // The message is searched after the "]: " separator. The head of its line, from the previous
    // newline, must then name the level and btl.cpp, so the same text logged from another file or
    // at another level does not count.
    const size_t at = log.find("]: " + message);
    if (at == std::string::npos)
        return testing::AssertionFailure() << "not logged: \"" << message << "\"\n" << log;
    const size_t line = log.rfind('\n', at);
    const std::string head = log.substr(line == std::string::npos ? 0 : line + 1, at);
    if (head.find(std::string("][") + level + "][btl.cpp][Line:") == std::string::npos)
        return testing::AssertionFailure() << "\"" << message << "\" not at " << level << ": " << head;
    return testing::AssertionSuccess();
}

// While it lives, OpenSSL's pass-phrase prompts are answered with "x" and
// kept here instead of being asked on the terminal.
class PromptRecorder {
public:
    // Installs a UI method whose reader answers prompts. The previous default is kept so the
    // destructor can restore it, and the shared list is cleared so each recorder starts empty.
    PromptRecorder() : method_(UI_create_method("prompt recorder")), previous_(UI_get_default_method()) {
        UI_method_set_reader(method_, &PromptRecorder::answer);
        UI_set_default_method(method_);
        prompts().clear();
    }
    ~PromptRecorder() {
        UI_set_default_method(previous_);
        UI_destroy_method(method_);
    }
    // A copy would restore the default and destroy the same method a second time.
    PromptRecorder(const PromptRecorder&) = delete;
    PromptRecorder& operator=(const PromptRecorder&) = delete;

    // A function-local static, so the static answer callback can reach the list without user data.
    static std::vector<std::string>& prompts() {
        static std::vector<std::string> asked;
        return asked;
    }

private:
    static int answer(UI* ui, UI_STRING* uis) {
        const UI_string_types type = UI_get_string_type(uis);
        // Only input prompts are recorded and answered; other UI strings pass with success.
        if (type != UIT_PROMPT && type != UIT_VERIFY) return 1;
        prompts().push_back(UI_get0_output_string(uis));
        // A negative result from UI_set_result means the answer was refused, and returning 0
        // reports the read as failed to OpenSSL.
        return UI_set_result(ui, uis, "x") >= 0 ? 1 : 0;
    }

    UI_METHOD* method_;
    const UI_METHOD* previous_;
};

class Btl : public testing::Test {
protected:
    // Resets the simulator and the shared m_suid, m_devkey and m_devsign, so values left by an
    // earlier test cannot satisfy expectations.
    void SetUp() override {
        fpsim::reset();
        m_suid.clear();
        m_devkey.clear();
        m_devsign.clear();
    }
    void TearDown() override {
        // Closing the device and deleting the key directory keep later tests from finding an open
        // device or a stale maker key.
        BtlFinger::close();
        if (!key_dir.empty()) std::filesystem::remove_all(key_dir);
    }

    int open() { return btl.open(FPMOUSE_VENDOR_ID, FPMOUSE_PRODUCT_ID); }

    // The test's own directory, made on first use.
    const std::string& make_key_dir() {
        if (key_dir.empty()) {
            // mkdtemp fills in the X's in place, so the template must be a writable array; the
            // stored path is reused by later calls and by TearDown.
            char tmpl[] = "/tmp/btl-maker-XXXXXX";
            key_dir = mkdtemp(tmpl);
        }
        return key_dir;
    }

    // A maker key file "maker_key.pem" in the test's directory, encrypted
    // with AES-256 when a pass phrase is given; returns the public key X||Y
    // that belongs to it.
    Bytes write_maker_key(bool traditional, const char* pass_phrase = nullptr) {
        // The key is written as traditional or PKCS#8 PEM. Its private scalar is then exported as
        // 32 zero-padded big-endian bytes, so sm_crypto computes the expected public key without
        // going through the file.
        EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        BIO* bio = BIO_new_file((make_key_dir() + "/maker_key.pem").c_str(), "w");
        const EVP_CIPHER* cipher = pass_phrase != nullptr ? EVP_aes_256_cbc() : nullptr;
        void* pass = const_cast<char*>(pass_phrase);
        const int written =
            traditional
                ? PEM_write_bio_PrivateKey_traditional(bio, pkey, cipher, nullptr, 0, nullptr, pass)
                : PEM_write_bio_PrivateKey(bio, pkey, cipher, nullptr, 0, nullptr, pass);
        BIO_free(bio);
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        Bytes priv(32);
        BN_bn2binpad(d, priv.data(), 32);
        BN_free(d);
        EVP_PKEY_free(pkey);
        EXPECT_EQ(written, 1);
        return smcrypto::public_key_of(priv);
    }

    BtlFinger btl;
    std::string key_dir;
};

// ------------------------------------------------------------ construction

TEST(BtlLifecycle, LibraryInitialisedUntilItSucceedsOnce) {
    // The flag is cleared after the simulator reset, so the first construction calls fp_init
    // again.
    fpsim::reset();
    m_btl_inited.store(false);
    // Only the first fp_init fails. The first construction leaves the flag false, the second
    // retries and sets it, and the third skips the call, which gives two calls in all.
    ASSERT_TRUE(fpsim::fail_next("fp_init", -1));
    LogCapture log;
    for (bool inited_after : {false, true, true}) {
        { BtlFinger btl; }
        EXPECT_EQ(m_btl_inited.load(), inited_after);
    }
    EXPECT_EQ(fpsim::call_count("fp_init"), 2) << "retried once after the failure, then never";

    const std::string text = log.text();
    EXPECT_TRUE(logged_at(text, "DEBUG", "BtlFinger construct\n\n"));
    EXPECT_TRUE(logged_at(text, "DEBUG", "BtlFinger construct ok\n\n"));
    EXPECT_TRUE(logged_at(text, "DEBUG", "BtlFinger dis construct\n\n"));
    EXPECT_TRUE(logged_at(text, "DEBUG", "BtlFinger dis construct ok\n\n"));
    // The pool's worker ends between the two destructor lines.
    const size_t exit_at = text.find("threadpool [0]: exit.\n");
    EXPECT_LT(text.find("BtlFinger dis construct\n"), exit_at);
    EXPECT_LT(exit_at, text.find("BtlFinger dis construct ok\n"));
}

TEST(BtlLifecycle, ConstructionsAtTheSameTimeInitialiseTheLibraryOnce) {
    struct Case {
        const char* name;
        bool first_fails;
        int calls;
    };
    const Case cases[] = {
        {"first call succeeds", false, 1},
        {"first call fails, one retry", true, 2},
    };
    constexpr int kThreads = 6;
    for (const Case& c : cases) {
        fpsim::reset();
        m_btl_inited.store(false);
        if (c.first_fails) {
            ASSERT_TRUE(fpsim::fail_next("fp_init", -1));
        }
        // Each call is held open long enough for the other constructions to
        // run into it.
        ASSERT_TRUE(fpsim::delay_next("fp_init", 200, kThreads));
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // Every thread spins until all six have started, so the constructions overlap inside
            // the delayed fp_init.
            threads.emplace_back([&ready] {
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                BtlFinger btl;
            });
        }
        for (std::thread& t : threads) t.join();
        // One call is expected when the first succeeds. When it fails, the waiting constructions
        // must make exactly one retry and the rest reuse its result.
        EXPECT_EQ(fpsim::call_count("fp_init"), c.calls) << c.name;
        EXPECT_TRUE(m_btl_inited.load()) << c.name;
    }
    // BtlLifecycle tests do not use the fixture, so this test leaves the simulator reset itself.
    fpsim::reset();
}

// ------------------------------------------------------------ open and close

TEST_F(Btl, OpenAndCloseWithDevicePresent) {
    LogCapture log;
    ASSERT_EQ(open(), 0);
    EXPECT_TRUE(fpsim::is_open());
    EXPECT_EQ(BtlFinger::close(), 0);
    EXPECT_FALSE(fpsim::is_open());

    const std::string text = log.text();
    EXPECT_TRUE(logged_at(text, "DEBUG", "fp_open start\n \n"));
    EXPECT_TRUE(logged_at(text, "DEBUG", "fp_open ok\n \n"));
    // The init time carries a changing value, so only its prefix is searched.
    EXPECT_NE(text.find("]: time of init_time=>"), std::string::npos) << text;
    EXPECT_TRUE(logged_at(text, "DEBUG", "start blt close**********\n\n"));
    EXPECT_TRUE(logged_at(text, "DEBUG", "end blt close**********\n\n"));
}

TEST_F(Btl, FailedOpenStillClearsTheRecords) {
    fpsim::unplug();
    // The 0x5a fill shows every byte the failed open leaves untouched.
    std::memset(&btl.m_enroll_info, 0x5a, sizeof btl.m_enroll_info);
    std::memset(&btl.m_identify_info, 0x5a, sizeof btl.m_identify_info);
    btl.m_enroll_done = true;
    LogCapture log;

    EXPECT_EQ(open(), -1);

    const fp_enroll_info zero_enroll{};
    EXPECT_EQ(std::memcmp(&btl.m_enroll_info, &zero_enroll, sizeof zero_enroll), 0)
        << "the whole enrolment record is cleared";
    // Only the head of the identify record: result byte and uid bytes 0-18.
    const uint8_t* identify = reinterpret_cast<const uint8_t*>(&btl.m_identify_info);
    for (size_t i = 0; i < sizeof btl.m_identify_info; ++i)
        EXPECT_EQ(identify[i], i < 20 ? 0 : 0x5a) << "identify byte " << i;
    EXPECT_FALSE(btl.m_enroll_done);
    EXPECT_TRUE(logged_at(log.text(), "ERROR", "fp_open FAILED\n \n"));
}

TEST_F(Btl, CloseFailureLogsOnlyTheStartLine) {
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(fpsim::fail_next("fp_close", -1));
    LogCapture log;
    EXPECT_EQ(BtlFinger::close(), -1);
    EXPECT_NE(log.text().find("start blt close**********\n"), std::string::npos);
    // Without the end line, the function returned straight after the failed fp_close.
    EXPECT_EQ(log.text().find("end blt close"), std::string::npos);
}

// ------------------------------------------------------------ identity

TEST_F(Btl, SerialIdIsAlways32HexDigits) {
    ASSERT_EQ(open(), 0);
    const std::string expected = hex(fpsim::serial_id());
    ASSERT_EQ(expected.size(), 32u);
    // Reported lengths of 16 and 100 must both give the same 32 hex digits, so the SUID is read as
    // 16 bytes whatever length the library reports.
    for (int reported : {16, 100}) {
        fpsim::set_suid_report_length(reported);
        m_suid.clear();
        ASSERT_EQ(BtlFinger::getSUID(), 0);
        EXPECT_EQ(m_suid, expected) << "reported length " << reported;
    }
    ASSERT_TRUE(fpsim::fail_next("fp_innoGet_SUID", -1));
    // A failed call must leave m_suid as it was.
    m_suid = "previous";
    LogCapture log;
    EXPECT_EQ(BtlFinger::getSUID(), -1);
    EXPECT_EQ(m_suid, "previous");
    EXPECT_TRUE(logged_at(log.text(), "INFO", "fp_innoGet_SUID start\n\n"));
    EXPECT_NE(log.text().find("]: time of fp_innoGet_SUID =>"), std::string::npos)
        << "the time is logged on failure too\n" << log.text();
    EXPECT_TRUE(logged_at(log.text(), "ERROR", "fp_innoGet_SUID error\n\n"));
}

TEST_F(Btl, PublicKey2IsFourAndXY) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(BtlFinger::genPubkey2(), 0);
    // 130 hex characters: "04" and the 64 bytes of X||Y.
    EXPECT_EQ(m_devkey.size(), 130u);
    EXPECT_EQ(m_devkey, "04" + hex(fpsim::device_public_key()));
    ASSERT_TRUE(fpsim::fail_next("fp_create_key_2", -1));
    LogCapture log;
    EXPECT_EQ(BtlFinger::genPubkey2(), -1);
    // The failed call keeps the earlier key text, so the size is still 130, and it writes no
    // timing line.
    EXPECT_EQ(m_devkey.size(), 130u);
    EXPECT_TRUE(logged_at(log.text(), "ERROR", "genPubkey2 error\n\n"));
    EXPECT_EQ(log.text().find("time of fp_create_key_2"), std::string::npos) << log.text();
}

TEST_F(Btl, PublicKey2LongerThanItsBufferIsAFailure) {
    ASSERT_EQ(open(), 0);
    const std::string key = "04" + hex(fpsim::device_public_key());
    struct Case {
        uint32_t reported;
        int rc;
        std::string devkey;  // m_devkey afterwards
    };
    // Reported 127 is accepted: the 64 real bytes are followed by 63 zero bytes. 128 and
    // UINT32_MAX must fail and leave m_devkey untouched.
    const Case cases[] = {
        {64, 0, key},
        {127, 0, key + repeat("00", 63)},  // the most that fits after the 0x04 byte
        {128, -1, "previous"},
        {UINT32_MAX, -1, "previous"},
    };
    for (const Case& c : cases) {
        fpsim::set_key2_report_length(c.reported);
        m_devkey = "previous";
        LogCapture log;
        EXPECT_EQ(BtlFinger::genPubkey2(), c.rc) << "reported " << c.reported;
        EXPECT_EQ(m_devkey, c.devkey) << "reported " << c.reported;
        if (c.rc != 0) {
            EXPECT_TRUE(logged_at(log.text(), "ERROR", "genPubkey2 error\n\n"));
            EXPECT_EQ(log.text().find("time of fp_create_key_2"), std::string::npos) << log.text();
        }
    }
}

// ------------------------------------------------------------ enrolment

// One touch as the enrolment handler runs it: the wait on the pool, then the
// evaluation; the handler counts the touches that were taken.
int touch_step(BtlFinger& btl, int result, const std::string& uid, const std::string& name,
               int key_index) {
    // Each touch sets the work mode from the current count and injects a touch of "alice-thumb".
    // It then runs the timed wait through the pool with 3 as the first submit argument and
    // evaluates the result.
    EXPECT_EQ(fp_enroll_set_workmode(&btl.m_enroll_info.enrolled), 0);
    fpsim::touch("alice-thumb", result);
    const int rc = btl.m_threadpool.submit(3, fp_enroll_timedwait_Kestal, &btl.m_enroll_info, 0);
    const int step = BtlFinger::getEnrollResult(rc, &btl.m_enroll_info, uid, name, key_index);
    // Steps 0, 1, 5 and 6 count as taken touches; other step codes leave the count unchanged.
    if (step == 0 || step == 1 || step == 5 || step == 6) btl.m_enroll_info.enrolled++;
    return step;
}

int begin_enrolment(BtlFinger& btl, const std::string& uid) {
    uint8_t uid_field[FP_UID_SIZE];
    copy_field(uid_field, sizeof uid_field, uid);
    const int rc = fp_enroll_begin_Kestal(&btl.m_enroll_info.max, uid_field);
    // The count starts at 1 after begin, as the handler's own count does.
    btl.m_enroll_info.enrolled = 1;
    return rc;
}

TEST_F(Btl, EnrolmentRunsToCompletionThroughEachTouchResult) {
    const std::string uid = "0123456789abcdef0123456789abcdef";  // 32 bytes
    const std::string name = "a finger name of exactly 31 byt";  // 31 bytes
    ASSERT_EQ(name.size(), 31u);
    fpsim::set_enroll_max(6);
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(begin_enrolment(btl, uid), 0);
    ASSERT_EQ(btl.m_enroll_info.max, 6);

    struct Touch {
        int result;  // injected result byte, -1 for the natural outcome
        int step;
    };
    // Trace with max 6: the count goes 1→2→3→4→5 over the first four touches, which are all
    // counted steps. The fifth touch is at 5 and gives step 1, making the count 6, and the sixth,
    // at the maximum, finishes with step 0.
    const Touch touches[] = {
        {FP_ENROLL_PARTIAL, 6}, {FP_ENROLL_IMAGE_QUALITY, 6}, {FP_ENROLL_MOVE_FINGER, 5},
        {77, 1},                 // an unknown result byte
        {-1, 1},                 // accepted, count 5 below the maximum 6
        {-1, 0},                 // count at the maximum: finishing calls
    };
    for (const Touch& t : touches) {
        EXPECT_EQ(touch_step(btl, t.result, uid, name, 0x105), t.step) << "result byte " << t.result;
    }
    // Keys stay empty until m_enroll_done is set.
    EXPECT_TRUE(btl.getEnrolledKey()[0].empty()) << "keys before the handler marks completion";

    btl.m_enroll_done = true;
    const std::vector<fpsim::Finger> fingers = fpsim::fingers();
    ASSERT_EQ(fingers.size(), 1u);
    EXPECT_EQ(fingers[0].uid, uid);
    EXPECT_EQ(fingers[0].name, name);
    // 0x105 is stored as its low byte 5.
    EXPECT_EQ(fingers[0].key_index, 5) << "low 8 bits of the key index";
    const std::vector<std::string> keys = btl.getEnrolledKey();
    EXPECT_EQ(keys[0], hex(fingers[0].public_key));
    EXPECT_EQ(keys[1], hex(fingers[0].key_id));
    EXPECT_EQ(btl.m_enroll_info.key_id_len, 16);
}

TEST_F(Btl, SameFingerAgainIsStepThree) {
    // Pre-enrolling "alice-thumb" means touch_step's touch matches a finger that is already
    // enrolled.
    ASSERT_TRUE(fpsim::enroll_direct("bob", "index", 0, "alice-thumb"));
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(begin_enrolment(btl, "bob"), 0);
    EXPECT_EQ(touch_step(btl, -1, "bob", "other", 1), 3);
}

TEST_F(Btl, StepCodesAndTheirLogLines) {
    struct Case {
        int wait;
        int result_byte;
        int step;
        const char* level;    // level of `line`, or nullptr
        const char* line;
    };
    // The count stands at the maximum throughout: only result byte 0 with a
    // zero wait result would finish.
    const Case cases[] = {
        {FP_ERR_USB, 0, 9, "ERROR", "usb occur err\n"},
        {FP_ERR_CANCELLED, 0, 1, "ERROR", "enroll result not FP_ERROR_IO\n"},
        {-1000, 0, 1, "ERROR", "enroll result not FP_ERROR_IO\n"},
        {0, FP_ENROLL_SAME_FINGER, 3, nullptr, nullptr},
        {0, FP_ENROLL_PARTIAL, 6, "INFO", "enroll image partial\n"},
        {0, FP_ENROLL_IMAGE_QUALITY, 6, "ERROR", "enroll image_quality not good\n"},
        {0, FP_ENROLL_MOVE_FINGER, 5, nullptr, nullptr},
        {0, 77, 1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh record with max 1 and count 1, and none of them reaches
        // the finishing call.
        fp_enroll_info info{};
        info.result = static_cast<uint8_t>(c.result_byte);
        info.max = 1;
        info.enrolled = 1;
        LogCapture log;
        EXPECT_EQ(BtlFinger::getEnrollResult(c.wait, &info, "u", "n", 0), c.step)
            << "wait " << c.wait << " result byte " << c.result_byte;
        const std::string text = log.text();
        EXPECT_TRUE(logged_at(text, "DEBUG", "name:u\n\n"));
        EXPECT_TRUE(logged_at(text, "DEBUG", "finger_name n\n\n"));
        const size_t result_at = text.find("]: enroll_info.result:");
        if (c.wait != 0) {
            // A failed wait is decided before the record is read, so the result byte is never
            // logged.
            EXPECT_EQ(result_at, std::string::npos) << "a failed wait is decided before the record";
        } else {
            EXPECT_TRUE(logged_at(text, "DEBUG",
                                  "enroll_info.result:" + std::to_string(c.result_byte) + "\n\n"));
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(logged_at(text, c.level, c.line));
            if (c.wait == 0) {
                EXPECT_LT(result_at, text.find(c.line)) << "result byte logged first";
            }
        }
        EXPECT_EQ(text.find("fp_enroll_end_Kestal start"), std::string::npos);
    }
    EXPECT_EQ(fpsim::call_count("fp_enroll_end_Kestal"), 0);
}

TEST_F(Btl, FailedEndRecordIsStepTwo) {
    // No enrolment was begun, so the library stores nothing and says so in
    // the end record.
    ASSERT_EQ(open(), 0);
    fp_enroll_info info{};
    // The count is already past the maximum, so the finishing call is made. It reports failure,
    // which gives step 2, with no public key request and no key id.
    info.max = 2;
    info.enrolled = 3;
    LogCapture log;
    EXPECT_EQ(BtlFinger::getEnrollResult(0, &info, "u", "n", 0), 2);
    const std::string text = log.text();
    EXPECT_TRUE(logged_at(text, "DEBUG", "*******fp_enroll_end_Kestal start*****\n\n"));
    EXPECT_TRUE(logged_at(text, "DEBUG", "*******fp_enroll_end_Kestal end******\n\n"));
    EXPECT_TRUE(logged_at(text, "DEBUG", "enroll failed\n"));
    EXPECT_EQ(fpsim::call_count("fp_enrolled_pbKey"), 0);
    EXPECT_EQ(info.key_id_len, 0);
}

TEST_F(Btl, CountOneBelowMaximumMakesNoFinishingCall) {
    fp_enroll_info info{};
    info.max = 4;
    // Count 3 under a maximum of 4 gives step 1, logged as "3 (4)", and no finishing call.
    info.enrolled = 3;
    LogCapture log;
    EXPECT_EQ(BtlFinger::getEnrollResult(0, &info, "u", "n", 0), 1);
    EXPECT_NE(log.text().find("]: enrolled (Max): 3 (4)\n"), std::string::npos) << log.text();
    EXPECT_EQ(fpsim::call_count("fp_enroll_end_Kestal"), 0);
}

TEST_F(Btl, PublicKeyFailureAfterTheEndIsStepOne) {
    fpsim::set_enroll_max(1);
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(begin_enrolment(btl, "carol"), 0);
    // With max 1 the first accepted touch finishes. The end record succeeds and the public key
    // request then fails, so the step is 1 although the key id is already filled in.
    ASSERT_TRUE(fpsim::fail_next("fp_enrolled_pbKey", -1));
    EXPECT_EQ(touch_step(btl, -1, "carol", "thumb", 0), 1);
    EXPECT_EQ(btl.m_enroll_info.key_id_len, 16) << "key id copied before the public key is asked for";
    EXPECT_EQ(hex(Bytes(btl.m_enroll_info.key_id, btl.m_enroll_info.key_id + 16)),
              hex(fpsim::fingers().at(0).key_id));
}

// ------------------------------------------------------------ DER encoding

struct DerCase {
    const char* name;
    std::string rs;   // 64 bytes as hex
    std::string der;  // expected encoding as hex
};

// Lets gtest name parameters by case name instead of dumping the struct bytes.
void PrintTo(const DerCase& c, std::ostream* os) { *os << c.name; }

class SignatureDer : public testing::TestWithParam<DerCase> {};

TEST_P(SignatureDer, EncodesRAndSAsIntegers) {
    const DerCase& c = GetParam();
    const Bytes rs = unhex(c.rs);
    ASSERT_EQ(rs.size(), 64u);
    // 72 bytes hold the longest encoding: 2 + 2 × (2 + 33).
    unsigned char out[72] = {0};
    const size_t len = sm2_signature_to_der(rs.data(), out);
    EXPECT_EQ(buffer_to_hex(out, static_cast<int>(len)), c.der);
}

// Traces: 0x01 and 0x7f need no sign byte, so the content is 68 bytes (0x44) and the total 70.
// 0x80 and 0xff each need a 0x00 prefix, so the content is 70 (0x46) and the total 72. Leading
// zeros shrink r to 30 bytes (0x1e), while s keeps one 0x00 before 0x80 at 32 bytes, so the
// content is 66 (0x42).
INSTANTIATE_TEST_SUITE_P(
    Btl, SignatureDer,
    testing::Values(
        DerCase{"SmallHighBytesGive70",
                "01" + repeat("11", 31) + "7f" + repeat("22", 31),
                "3044" "0220" "01" + repeat("11", 31) + "0220" "7f" + repeat("22", 31)},
        DerCase{"HighBitSetGives72",
                "80" + repeat("33", 31) + "ff" + repeat("44", 31),
                "3046" "022100" "80" + repeat("33", 31) + "022100" "ff" + repeat("44", 31)},
        DerCase{"LeadingZerosDropped",
                "0000" "33" + repeat("44", 29) + "00" "80" + repeat("55", 30),
                "3042" "021e" "33" + repeat("44", 29) + "0220" "0080" + repeat("55", 30)}),
    [](const testing::TestParamInfo<DerCase>& info) { return info.param.name; });

// ------------------------------------------------------------ signatures

TEST_F(Btl, SignValueVerifiesWithDeviceKey) {
    ASSERT_EQ(open(), 0);
    // A 308-character text; the empty text is checked below too.
    const std::string text = "04abcdef" + std::string(300, 'x');
    {
        LogCapture log;
        EXPECT_TRUE(signs(btl.getSignValue(text), fpsim::device_public_key(), text));
        const std::string logged = log.text();
        EXPECT_TRUE(logged_at(logged, "DEBUG", "tosign_data:" + text + "\n\n"));
        EXPECT_TRUE(logged_at(logged, "INFO", "getSignValue Start\n\n"));
        EXPECT_TRUE(logged_at(logged, "DEBUG", "fp_employ_priv_key_sign_data start\n\n"));
        EXPECT_TRUE(logged_at(logged, "DEBUG", "fp_employ_priv_key_sign_data stop=>0\n\n"));
        EXPECT_NE(logged.find("]: time of getSignValue=>"), std::string::npos) << logged;
    }
    EXPECT_TRUE(signs(btl.getSignValue(""), fpsim::device_public_key(), ""));

    // A reported length of 63, one byte short of the 64-byte r||s, must give an empty result and
    // no timing line.
    fpsim::set_signature_length_override(63);
    LogCapture log;
    EXPECT_EQ(btl.getSignValue(text), "");
    EXPECT_EQ(log.text().find("time of getSignValue"), std::string::npos) << log.text();
}

// The parameter picks traditional PEM (true) or PKCS#8 PEM for the maker key file.
class DeviceSign : public Btl, public testing::WithParamInterface<bool> {};

TEST_P(DeviceSign, SignsSerialAndKeyWithMakerKey) {
    const Bytes maker_public = write_maker_key(GetParam());
    ASSERT_TRUE(load_maker_key(key_dir));
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(BtlFinger::getSUID(), 0);
    ASSERT_EQ(BtlFinger::genPubkey2(), 0);

    LogCapture log;
    ASSERT_EQ(BtlFinger::genDeviceSign(), 0);

    // The maker public key must have been downloaded into slot 1.
    EXPECT_EQ(fpsim::slot1_public_key(), maker_public);
    EXPECT_TRUE(signs(m_devsign, maker_public, m_suid + m_devkey));
    // 32 SUID hex digits and 130 key characters make the 162-character signed text.
    EXPECT_EQ((m_suid + m_devkey).size(), 162u);

    const std::string text = log.text();
    EXPECT_TRUE(logged_at(text, "INFO", "genDeviceSign Start\n\n"));
    EXPECT_NE(text.find("]: time of fp_download_pub_key_se=>"), std::string::npos) << text;
    EXPECT_TRUE(logged_at(text, "DEBUG", "getDeviceSign tosign_data:" + m_suid + m_devkey + "\n\n"));
    EXPECT_TRUE(logged_at(text, "DEBUG", "fp_employ_priv_key_sign_data start\n\n"));
    EXPECT_TRUE(logged_at(text, "DEBUG", "fp_employ_priv_key_sign_data end\n\n"));
    const size_t raw_at = text.find("]: crypt_data_test:");
    ASSERT_NE(raw_at, std::string::npos) << text;
    // 3 for "]: ", 16 for "crypt_data_test:", and 128 hex digits for the 64 signature bytes.
    EXPECT_EQ(text.find('\n', raw_at) - raw_at, 3 + 16 + 128u) << "r||s over the reported 64 bytes";
    EXPECT_TRUE(logged_at(text, "INFO", "genDeviceSign end\n\n"));
}

INSTANTIATE_TEST_SUITE_P(Btl, DeviceSign, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "TraditionalPem" : "Pkcs8Pem";
                         });

// A key that cannot be used is treated like no key at all, and a key that
// needs a pass phrase never makes OpenSSL ask for one.
TEST_F(Btl, DeviceSignWithoutUsableMakerKeyFailsCleanly) {
    struct Case {
        const char* name;
        std::optional<bool> traditional;  // PEM form of the key file; none: no file
        const char* pass_phrase;
        const char* error;
    };
    const Case cases[] = {
        {"no key file", std::nullopt, nullptr, "cannot be read\n"},
        {"PKCS#8 with a pass phrase", false, "x", "needs a pass phrase; not used\n"},
        {"traditional with a pass phrase", true, "x", "needs a pass phrase; not used\n"},
    };
    ASSERT_EQ(open(), 0);
    const std::string path = make_key_dir() + "/maker_key.pem";
    for (const Case& c : cases) {
        // A usable key first: the unusable one must also forget it.
        write_maker_key(false);
        ASSERT_TRUE(load_maker_key(key_dir)) << c.name;
        if (c.traditional) {
            write_maker_key(*c.traditional, c.pass_phrase);
        } else {
            std::filesystem::remove(path);
        }
        // Prompts would be answered with "x", the pass phrase the key was written with, so an
        // empty list shows OpenSSL never asked and the key was not decrypted.
        PromptRecorder prompts;
        LogCapture log;
        EXPECT_FALSE(load_maker_key(key_dir)) << c.name;
        EXPECT_EQ(PromptRecorder::prompts(), std::vector<std::string>{}) << c.name;
        EXPECT_TRUE(logged_at(log.text(), "ERROR", "maker key " + path + " " + c.error)) << c.name;

        m_devsign = "previous";
        // Counts are reset so only calls made by this genDeviceSign are counted.
        fpsim::reset_call_counts();
        EXPECT_EQ(BtlFinger::genDeviceSign(), -1) << c.name;
        EXPECT_EQ(m_devsign, "previous") << c.name;
        EXPECT_EQ(fpsim::call_count("fp_download_priv_key_se"), 0) << c.name;
    }
}

TEST_F(Btl, DeviceSignDownloadFailureKeepsOldSignature) {
    write_maker_key(false);
    ASSERT_TRUE(load_maker_key(key_dir));
    ASSERT_EQ(open(), 0);
    m_devsign = "previous";
    // The download fails before any signing, so m_devsign must keep the earlier value.
    ASSERT_TRUE(fpsim::fail_next("fp_download_pub_key_se", -1));
    LogCapture log;
    EXPECT_EQ(BtlFinger::genDeviceSign(), -1);
    EXPECT_EQ(m_devsign, "previous");
    EXPECT_NE(log.text().find("]: fp_download_pub_key_se error\n"), std::string::npos) << log.text();
}

// ------------------------------------------------------------ key-3 signature

// A client's side of "req_startUafAuth": the SM4 key text encrypted for
// key 2, and a challenge plain text encrypted with that key.
struct ClientRequest {
    std::string sm4_str;
    std::string challenge_value;
};

ClientRequest client_request(const std::string& key_text, const std::string& challenge_plain,
                             const Bytes& sm4_key) {
    // The key text is encrypted to key 2 and sent as "04" plus hex. The challenge is SM4-ECB
    // encrypted with the raw key bytes; an empty result flags input that is not whole blocks.
    const Bytes cipher = smcrypto::encrypt(fpsim::device_public_key(), key_text);
    EXPECT_FALSE(cipher.empty());
    const Bytes challenge = smcrypto::sm4_ecb_encrypt(sm4_key, challenge_plain);
    EXPECT_FALSE(challenge.empty()) << "challenge plain text must be whole blocks";
    return {"04" + hex(cipher), hex(challenge)};
}

class Pub3 : public Btl {
protected:
    void SetUp() override {
        // Enrols "alice" in slot 1, opens the device, creates key 2 and runs one matching
        // identify, so m_identify_info holds a successful result. That finger's public key is the
        // expected signer.
        Btl::SetUp();
        ASSERT_TRUE(fpsim::enroll_direct("alice", "thumb", 1, "alice-thumb"));
        ASSERT_EQ(open(), 0);
        ASSERT_EQ(BtlFinger::genPubkey2(), 0);
        ASSERT_EQ(fp_verify_set_workmode_Kestal(), 0);
        fpsim::touch("alice-thumb");
        ASSERT_EQ(fp_verify_timedwait_Kestal(&btl.m_identify_info, 0), 0);
        ASSERT_EQ(btl.m_identify_info.result, 0);
        finger_public = fpsim::fingers().at(0).public_key;
        sm4_key = smcrypto::random_bytes(16);
        key_text = hex(sm4_key);
    }

    Bytes finger_public;
    Bytes sm4_key;
    std::string key_text;
    // A fixed stamp; it is appended after the challenge text in what gets signed.
    const std::string stamp = "1700000000123";
};

struct ChallengeCase {
    const char* name;
    std::string plain;                 // SM4 plain text, whole blocks
    std::optional<std::string> signs;  // challenge part of the signed text
};

void PrintTo(const ChallengeCase& c, std::ostream* os) { *os << c.name; }

class Pub3Challenge : public Pub3, public testing::WithParamInterface<ChallengeCase> {};

// pad16 is one full block of 0x10 padding bytes; hex32 mixes upper and lower case.
const std::string pad16(16, '\x10');
const std::string hex32 = "0123456789ABCDEF0123456789abcdef";

TEST_P(Pub3Challenge, SignsTheLowerCaseChallengeAndStamp) {
    const ChallengeCase& c = GetParam();
    const ClientRequest request = client_request(key_text, c.plain, sm4_key);
    LogCapture log;
    const std::string signature = btl.getPub3sign(request.sm4_str, request.challenge_value, stamp);
    if (!c.signs) {
        EXPECT_EQ(signature, "");
        EXPECT_EQ(fpsim::call_count("fp_employ_priv_key3_sign_data"), 0);
        return;
    }
    EXPECT_TRUE(signs(signature, finger_public, *c.signs + stamp));
    EXPECT_TRUE(logged_at(log.text(), "DEBUG", "getPub3sign tosign_data:" + *c.signs + stamp + "\n\n"));
}

// Up to 64 characters before the padding are accepted, and the signed text is their lower-case
// form plus the stamp. A padding-only block signs the stamp alone. 66 characters before padding,
// 80 without padding, 31 characters, or a 'g' must each give an empty result with no signing call.
INSTANTIATE_TEST_SUITE_P(
    Btl, Pub3Challenge,
    testing::Values(
        ChallengeCase{"UpperCaseSignedInLowerCase", hex32 + pad16, lower(hex32)},
        ChallengeCase{"SixtyFourCharacters", hex32 + hex32 + pad16, lower(hex32 + hex32)},
        ChallengeCase{"WholeBlocksWithoutPadding", hex32, lower(hex32)},
        ChallengeCase{"PaddingFirstSignsStampOnly", pad16, std::string()},
        ChallengeCase{"MoreThanSixtyFourBeforePaddingFails",
                      hex32 + hex32 + "ab" + std::string(14, '\x10'), std::nullopt},
        ChallengeCase{"EightyWithoutPaddingFails", hex32 + hex32 + "0123456789abcdef", std::nullopt},
        ChallengeCase{"OddHexFails", hex32.substr(0, 31) + std::string(17, '\x10'), std::nullopt},
        ChallengeCase{"NonHexFails", "0123456789abcdeg0123456789abcdef" + pad16, std::nullopt}),
    [](const testing::TestParamInfo<ChallengeCase>& info) { return info.param.name; });

TEST_F(Pub3, BadKeyInputsFailBeforeTheKeyIsLoaded) {
    // The challenge is valid, so every failure here comes from sm4_str.
    const std::string challenge = client_request(key_text, hex32 + pad16, sm4_key).challenge_value;
    struct Case {
        const char* name;
        std::string sm4_str;
    };
    // "04" alone, 2002 characters, non-hex right after "04", a 31-character key text and a
    // 130-character one (4 × 32 + 2) must all fail before the SM4 key is loaded.
    const Case cases[] = {
        {"too short", "04"},
        {"over-long", "04" + std::string(2000, 'a')},
        {"not hex", "04zz" + client_request(key_text, pad16, sm4_key).sm4_str.substr(4)},
        {"odd key text", client_request(key_text.substr(0, 31), pad16, sm4_key).sm4_str},
        {"key text above 128", client_request(repeat(key_text, 4) + "ab", pad16, sm4_key).sm4_str},
    };
    for (const Case& c : cases) {
        fpsim::reset_call_counts();
        EXPECT_EQ(btl.getPub3sign(c.sm4_str, challenge, stamp), "") << c.name;
        EXPECT_EQ(fpsim::call_count("fp_kestal_dwKeySM4"), 0) << c.name;
    }
}

TEST_F(Pub3, DecryptedKeyTextAbove128BytesIsRefused) {
    // The simulated library hands back longer texts than the real one writes.
    fpsim::set_decrypt_limit(256);
    const std::string challenge = client_request(key_text, hex32 + pad16, sm4_key).challenge_value;
    struct Case {
        size_t text_size;
        int key_loads;  // calls of fp_kestal_dwKeySM4
    };
    // Each text is decrypted once. 128 characters still reaches the key load, while 130 and 158
    // are refused before it.
    const Case cases[] = {
        {128, 1},  // decoded and handed on; the library refuses a 64-byte key
        {130, 0},
        {158, 0},
    };
    for (const Case& c : cases) {
        // Five copies make 160 characters, cut to the case's size.
        const std::string text = repeat(key_text, 5).substr(0, c.text_size);
        const ClientRequest request = client_request(text, pad16, sm4_key);
        fpsim::reset_call_counts();
        EXPECT_EQ(btl.getPub3sign(request.sm4_str, challenge, stamp), "") << c.text_size;
        EXPECT_EQ(fpsim::call_count("fp_employ_priv_key_decrypt_data"), 1) << c.text_size;
        EXPECT_EQ(fpsim::call_count("fp_kestal_dwKeySM4"), c.key_loads) << c.text_size;
    }
}

TEST_F(Pub3, LibraryRefusalsAreLogged) {
    struct Case {
        const char* name;
        ClientRequest request;
        const char* error;
    };
    // A 30-character key text decrypts to a 15-byte key that the load refuses, and a 600-character
    // challenge is refused by the SM4 decrypt. Each refusal writes its own error line.
    const Case cases[] = {
        {"15-byte key", client_request(key_text.substr(0, 30), hex32 + pad16, sm4_key),
         "]: fp_download_pub_key_se error \n"},
        {"over-long challenge", {client_request(key_text, pad16, sm4_key).sm4_str, std::string(600, 'a')},
         "]: fp_employ_sm4_decrypt_data error\n"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(btl.getPub3sign(c.request.sm4_str, c.request.challenge_value, stamp), "") << c.name;
        EXPECT_NE(log.text().find(c.error), std::string::npos) << c.name << "\n" << log.text();
    }
}

}  // namespace
