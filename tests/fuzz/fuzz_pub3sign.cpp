// Fuzzes BtlFinger::getPub3sign with the texts of "sm4Str" and
// "challengevalue", on the simulated sensor with one enrolled finger that
// the identify record names, as after a match.
//
// Input: a first byte below 0x80 makes the rest the two texts as sent,
// "sm4Str" up to the first line break and "challengevalue" after it.
// Otherwise the rest says what a client would encrypt: the SM4 key text
// (encrypted for the device key), the challenge plain text (encrypted with
// that key) and how the two hex texts are then written; the secure
// element's decryptions then succeed and the fuzzer reaches the signature.
#include <fcntl.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "btl.h"
#include "codec.h"
#include "fpsim_control.h"
#include "logger.h"
#include "sm_crypto.h"

namespace {

const std::string kStamp = "1700000000";
const smcrypto::Bytes kFallbackKey(16, 0x11);

std::string work_dir;
BtlFinger* btl = nullptr;  // one per process, never destroyed
smcrypto::Bytes finger_public;

[[noreturn]] void fail(const char* what, const std::string& detail = std::string()) {
    std::fprintf(stderr, "fuzz_pub3sign: %s\n%s\n", what, detail.c_str());
    std::abort();
}

void remove_work_dir() {
    std::error_code ec;
    std::filesystem::remove_all(work_dir, ec);
}

std::string hex(const smcrypto::Bytes& bytes) {
    return buffer_to_hex(bytes.data(), static_cast<int>(bytes.size()));
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// What a client sends, and the text the signature must cover when the
// challenge reached the device intact.
struct Built {
    std::string sm4_str;
    std::string challenge;
    bool checkable = false;
    std::string signs;
};

Built build(FuzzedDataProvider& fdp) {
    const uint8_t flags = fdp.ConsumeIntegral<uint8_t>();
    const std::string key_text = fdp.ConsumeRandomLengthString(300);
    std::string plain = fdp.ConsumeRemainingBytesAsString();

    // Whole SM4 blocks: padding bytes 0x10 as clients send, or zeros.
    const char pad = (flags & 0x01) ? '\0' : '\x10';
    plain.append(16 - plain.size() % 16, pad);

    const smcrypto::Bytes key_bytes = hex_to_vector(key_text);
    const bool own_key = key_bytes.size() == 16 && (flags & 0x02) == 0;
    const smcrypto::Bytes key = own_key ? key_bytes : kFallbackKey;

    Built built;
    const smcrypto::Bytes key_cipher = smcrypto::encrypt(fpsim::device_public_key(), key_text);
    built.sm4_str = ((flags & 0x04) ? "ff" : "04") + hex(key_cipher);
    if (flags & 0x08) built.sm4_str = upper(built.sm4_str);
    built.challenge = hex(smcrypto::sm4_ecb_encrypt(key, plain));
    if (flags & 0x10) built.challenge = upper(built.challenge);
    if ((flags & 0x20) && !built.challenge.empty()) built.challenge.pop_back();

    built.checkable = own_key && (flags & 0x20) == 0;
    built.signs = lower(plain.substr(0, plain.find('\x10'))) + kStamp;
    return built;
}

// A signature is the lower-case hex of an SM2 DER signature.
void check_signature_text(const std::string& text) {
    if (text.empty()) return;
    if (text.size() % 2 != 0 || text.size() > 144) fail("signature length", text);
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) {
            fail("signature is not lower-case hex", text);
        }
    }
    if (smcrypto::signature_from_der(hex_to_vector(text)).empty()) fail("signature is not DER", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/fuzz-pub3sign-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    work_dir = tmpl;
    std::atexit(remove_work_dir);
    setenv("FPSIM_STATE_DIR", work_dir.c_str(), 1);
    set_log_file(std::fopen("/dev/null", "w"), -1);

    fpsim::reset();
    const smcrypto::Bytes key_id(16, 0x3c);
    const std::string uid = "alice";
    if (!fpsim::enroll_direct(uid, "thumb", 1, "alice-thumb", key_id)) fail("enroll_direct");
    finger_public = fpsim::fingers().at(0).public_key;

    btl = new BtlFinger();
    if (btl->open(FPMOUSE_VENDOR_ID, FPMOUSE_PRODUCT_ID) != 0) fail("cannot open the sensor");
    if (BtlFinger::genPubkey2() != 0) fail("genPubkey2");
    // The identify record of a match of that finger.
    copy_field(btl->m_identify_info.uid, sizeof btl->m_identify_info.uid, uid);
    std::memcpy(btl->m_identify_info.key_id, key_id.data(), key_id.size());

    // The harness must reach the signature with what a client sends.
    const std::string key_text = hex(smcrypto::Bytes(16, 0x22));
    const std::string challenge = "0123456789ABCDEF0123456789abcdef";
    const std::string sm4_str =
        "04" + hex(smcrypto::encrypt(fpsim::device_public_key(), key_text));
    const std::string challenge_hex = hex(smcrypto::sm4_ecb_encrypt(
        smcrypto::Bytes(16, 0x22), challenge + std::string(16, '\x10')));
    const std::string signature = btl->getPub3sign(sm4_str, challenge_hex, kStamp);
    if (!smcrypto::verify(finger_public, smcrypto::default_user_id(), lower(challenge) + kStamp,
                          hex_to_vector(signature))) {
        fail("a valid request is not signed", signature);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] < 0x80) {
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        const size_t line_break = text.find('\n');
        const std::string sm4_str = text.substr(0, line_break);
        const std::string challenge =
            line_break == std::string::npos ? std::string() : text.substr(line_break + 1);
        check_signature_text(btl->getPub3sign(sm4_str, challenge, kStamp));
        return 0;
    }
    FuzzedDataProvider fdp(data + 1, size - 1);
    const Built built = build(fdp);
    const std::string signature = btl->getPub3sign(built.sm4_str, built.challenge, kStamp);
    check_signature_text(signature);
    if (built.checkable && !signature.empty() &&
        !smcrypto::verify(finger_public, smcrypto::default_user_id(), built.signs,
                          hex_to_vector(signature))) {
        fail("signature does not cover the challenge and time stamp", built.signs);
    }
    return 0;
}
