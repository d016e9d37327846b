/*
 * Drives a fingerprint device through the fp_* library calls: open and close it, read its serial
 * id and device public key, finish an enrolment, and return SM2 signatures as lower-case hex DER
 * of r||s. A maker key read with OpenSSL from a PEM file sits in a global guarded by maker_mutex;
 * genDeviceSign copies it, downloads it to the device and signs m_suid + m_devkey, so getSUID and
 * genPubkey2 must have run before it. getPub3sign decrypts a key and a challenge through the
 * device and signs the challenge with the timestamp under the uid and key id in m_identify_info.
 * Library set-up is shared by all instances through m_btl_inited.
 */
#include "btl.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "codec.h"
#include "device_state.h"
#include "logger.h"
#include "time_profile.h"

// Becomes true only once fp_init has returned 0, so after a failed fp_init the next constructor
// tries again.
std::atomic<bool> m_btl_inited{false};

namespace {

// Default SM2 user id of GM/T 0009, the same in every signature.
const char sm2_user_id[] = "1234567812345678";

// The longest DER of two 32-byte integers: each INTEGER takes up to 33 bytes (a leading zero when
// the top bit is set) plus a tag and a length, 35 in all, and the SEQUENCE adds 2: 2 * 35 + 2 =
// 72.
constexpr size_t der_max = 72;
constexpr size_t key_cipher_size = 512;
constexpr size_t key_plain_size = 128;
// With decode_hex this allows at most 512 hex characters of challenge.
constexpr size_t challenge_cipher_size = 256;
constexpr size_t challenge_plain_min = 256;
constexpr size_t kept_challenge_size = 64;
constexpr uint8_t challenge_pad = 0x10;

// The private scalar and the public point as raw big-endian bytes. The destructor wipes priv, so
// the local copies in load_maker_key and genDeviceSign are cleared on every return path.
struct MakerKey {
    std::array<uint8_t, 32> priv{};
    std::array<uint8_t, 64> pub{};  // X||Y
    ~MakerKey() { OPENSSL_cleanse(priv.data(), priv.size()); }
};

// Guards maker_key and maker_loaded together, so a reader never sees the flag without the matching
// key.
std::mutex maker_mutex;
MakerKey maker_key;
bool maker_loaded = false;

std::mutex init_mutex;

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
// Clears a number before freeing it, since private key values pass through it.
struct BnFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// One big-endian field of the key, left-padded to `size` bytes.
bool key_param(const EVP_PKEY* pkey, const char* name, uint8_t* out, int size) {
    // The library allocates a new BIGNUM that bn then owns; BN_bn2binpad left-pads with zeros and
    // returns -1 when the value needs more than size bytes, so an oversized value gives false.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return false;
    BnPtr bn(raw);
    return BN_bn2binpad(bn.get(), out, size) == size;
}

bool is_sm2(const EVP_PKEY* pkey) {
    char group[64] = {0};
    size_t len = 0;
    // Only a key whose group name reads exactly "SM2" passes; a failed parameter read counts as
    // not SM2.
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) != 1)
        return false;
    return std::strcmp(group, "SM2") == 0;
}

// Key record of type 2 (SM2) for a slot.
fp_key_info key_record(uint8_t slot, uint8_t* key, size_t len) {
    fp_key_info record;
    // Zeroing first leaves every field that is not set below at 0.
    std::memset(&record, 0, sizeof record);
    record.slot = slot;
    record.type = 2;
    record.key = key;
    record.len = static_cast<uint32_t>(len);
    return record;
}

// Signature output: four times the data, and room for r||s at least.
std::vector<uint8_t> signature_buffer(size_t data_len) {
    // 10 data bytes give 64, 100 give 400; the 64 covers a 32-byte r and a 32-byte s.
    return std::vector<uint8_t>(std::max<size_t>(data_len * 4, 64), 0);
}

// Crypto record for a signing call; data and sig must outlive it.
fp_crypto_info signing_record(std::vector<uint8_t>& data, std::vector<uint8_t>& sig) {
    fp_crypto_info record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.user_id, sm2_user_id, sizeof record.user_id);
    record.plain = data.data();
    record.plain_len = static_cast<uint32_t>(data.size());
    record.cipher = sig.data();
    // 0 on input; the signing call reports the signature length here, and getSignValue accepts
    // only 64.
    record.cipher_len = 0;
    return record;
}

fp_crypto_info decryption_record(uint8_t* plain, uint8_t* cipher, uint32_t cipher_len) {
    fp_crypto_info record;
    std::memset(&record, 0, sizeof record);
    record.plain = plain;
    // Starts at 0; the decrypting call reports the plain length here, and getPub3sign checks it
    // against its buffer.
    record.plain_len = 0;
    record.cipher = cipher;
    record.cipher_len = cipher_len;
    return record;
}

// Lower-case hex of the DER form of r||s; "" when it cannot be encoded.
std::string der_hex(const uint8_t* rs) {
    // 64 bytes of r||s give at most 72 bytes of DER, so at most 144 hex characters.
    unsigned char der[der_max] = {0};
    const size_t len = sm2_signature_to_der(rs, der);
    if (len == 0) return std::string();
    const unsigned char* first = der;
    return bytes_to_hex(first, len);
}

// hex_to_bytes over text[offset..]; 0 when there is nothing to decode or it
// does not fit `size` bytes (also keeps the count within unsigned range).
uint32_t decode_hex(const std::string& text, size_t offset, uint8_t* out, size_t size) {
    // Nothing after offset gives 0.
    if (text.size() <= offset) return 0;
    const size_t count = text.size() - offset;
    // Two characters per byte: size 512 allows up to 1024 characters, and an odd count of up to
    // 1023 still fits, in 512 bytes.
    if (count > size * 2) return 0;
    const int n = hex_to_bytes(text.data() + offset, static_cast<unsigned>(count), out,
                               static_cast<unsigned>(size));
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// Hex characters to bytes. False when the text is not hex that
// hexbuf_to_vector accepts; an empty text gives no bytes.
bool decode_hex_text(const uint8_t* text, size_t len, std::vector<unsigned char>& out) {
    out.clear();
    // An empty text succeeds with no bytes; any other text fails when hexbuf_to_vector returns
    // empty, which covers an odd length, a length over 256 and a non-hex character.
    if (len == 0) return true;
    const std::vector<char> chars(text, text + len);
    out = hexbuf_to_vector(chars, static_cast<int>(len));
    return !out.empty();
}

// PEM pass-phrase callback that supplies none: without it OpenSSL asks on
// the terminal and the start-up waits there. Notes that one was wanted.
int no_pass_phrase(char*, int, int, void* wanted) {
    *static_cast<bool*>(wanted) = true;
    // Returning -1 gives no pass phrase, so an encrypted key makes PEM_read_bio_PrivateKey fail.
    return -1;
}

// Only the private bytes are wiped; pub keeps its old value, but genDeviceSign checks maker_loaded
// before it uses either.
void forget_maker_key() {
    std::lock_guard<std::mutex> lock(maker_mutex);
    OPENSSL_cleanse(maker_key.priv.data(), maker_key.priv.size());
    maker_loaded = false;
}

}  // namespace

// Zero-fills the field and copies at most size bytes, so text that fills the field gets no
// terminator: size 8 with "abcdefghij" stores "abcdefgh".
void copy_field(uint8_t* field, size_t size, const std::string& text) {
    if (field == nullptr) return;
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Every failure calls forget_maker_key, so a key loaded before can no longer be used once a reload
// fails.
bool load_maker_key(const std::string& dir) {
    const std::string path = dir + "/maker_key.pem";
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        LOGE("maker key %s cannot be read\n", path.c_str());
        forget_maker_key();
        return false;
    }
    bool pass_phrase_wanted = false;
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, &pass_phrase_wanted));
    // A pass-phrase failure gets its own message; every other parse failure leaves pkey null and
    // is caught by the next check.
    if (!pkey && pass_phrase_wanted) {
        LOGE("maker key %s needs a pass phrase; not used\n", path.c_str());
        forget_maker_key();
        return false;
    }
    // Read into a local key, so the shared one changes only after all three fields have been read.
    MakerKey loaded;
    if (!pkey || !is_sm2(pkey.get()) ||
        !key_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, loaded.priv.data(), 32) ||
        !key_param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, loaded.pub.data(), 32) ||
        !key_param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, loaded.pub.data() + 32, 32)) {
        LOGE("maker key %s is not an SM2 private key\n", path.c_str());
        forget_maker_key();
        return false;
    }
    // The lock is taken only for the copy; the file was read without it.
    std::lock_guard<std::mutex> lock(maker_mutex);
    maker_key.priv = loaded.priv;
    maker_key.pub = loaded.pub;
    maker_loaded = true;
    return true;
}

bool maker_key_loaded() {
    std::lock_guard<std::mutex> lock(maker_mutex);
    return maker_loaded;
}

size_t sm2_signature_to_der(const unsigned char rs[64], unsigned char out[72]) {
    if (rs == nullptr || out == nullptr) return 0;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // r and s are the two 32-byte big-endian halves of rs.
    BIGNUM* r = BN_bin2bn(rs, 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs + 32, 32, nullptr);
    // Until ECDSA_SIG_set0 succeeds, sig does not own r and s, so each is freed on its own;
    // freeing a null pointer does nothing.
    if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return 0;
    }
    // sig owns r and s from here on.
    size_t written = 0;
    // The first call only measures the DER; the second writes into out and moves p past it.
    const int len = i2d_ECDSA_SIG(sig, nullptr);
    if (len > 0 && static_cast<size_t>(len) <= der_max) {
        unsigned char* p = out;
        if (i2d_ECDSA_SIG(sig, &p) == len) written = static_cast<size_t>(len);
    }
    ECDSA_SIG_free(sig);
    return written;
}

BtlFinger::BtlFinger() : m_enroll_info(), m_identify_info() {
    LOGD("BtlFinger construct\n");
    {
        // Two connections may construct at once; the library is set up once.
        std::lock_guard<std::mutex> lock(init_mutex);
        // Checked under the lock so that only one fp_init runs at a time; a failed init leaves the
        // flag false.
        if (!m_btl_inited.load()) {
            if (fp_init() == 0) m_btl_inited.store(true);
        }
    }
    LOGD("BtlFinger construct ok\n");
}

BtlFinger::~BtlFinger() {
    LOGD("BtlFinger dis construct\n");
    m_threadpool.stop();
    LOGD("BtlFinger dis construct ok\n");
}

void BtlFinger::reset() {
    std::memset(&m_enroll_info, 0, sizeof m_enroll_info);
    // The result byte and the start of the uid: enough to forget a match.
    std::memset(&m_identify_info, 0, 20);
    // getEnrolledKey returns two empty strings while this is false.
    m_enroll_done = false;
}

int BtlFinger::open(uint16_t vendor_id, uint16_t product_id) {
    TimeProfile profile;
    LOGD("fp_open start\n ");
    // Runs before fp_open, so enrolment state is cleared even when opening fails.
    reset();
    if (fp_open(vendor_id, product_id, 3) != 0) {
        LOGE("fp_open FAILED\n ");
        return -1;
    }
    LOGD("fp_open ok\n ");
    profile.stop("init_time");
    return 0;
}

int BtlFinger::close() {
    LOGD("start blt close**********\n");
    // On failure the end message is not logged.
    if (fp_close() != 0) return -1;
    LOGD("end blt close**********\n");
    return 0;
}

int BtlFinger::getSUID() {
    uint8_t buf[128] = {0};
    uint16_t len = 0;
    LOGI("fp_innoGet_SUID start\n");
    TimeProfile profile;
    const int rc = fp_innoGet_SUID(buf, &len);
    profile.stop("fp_innoGet_SUID ");
    if (rc != 0) {
        LOGE("fp_innoGet_SUID error\n");
        return -1;
    }
    // The serial id is the first 16 bytes, whatever length was reported.
    const unsigned char* first = buf;
    // 16 bytes give 32 hex characters in m_suid, the first part of the text genDeviceSign signs.
    m_suid = bytes_to_hex(first, 16);
    return 0;
}

int BtlFinger::genPubkey2() {
    uint8_t buf[128] = {0};
    // 0x04 marks an uncompressed point and is kept in m_devkey: a 64-byte X||Y gives 65 bytes, 130
    // hex characters.
    buf[0] = 0x04;
    // The library writes X||Y after the 0x04 byte, and its length.
    fp_key_info key = key_record(2, buf + 1, 0);
    TimeProfile profile;
    // A key longer than the room after the 0x04 byte would be published cut
    // short, a key the device does not have: that is a failure too.
    if (fp_create_key_2(&key) != 0 || key.len > sizeof buf - 1) {
        LOGE("genPubkey2 error\n");
        return -1;
    }
    profile.stop("fp_create_key_2");
    const unsigned char* first = buf;
    // The + 1 takes in the 0x04 byte ahead of the key.
    m_devkey = bytes_to_hex(first, uint64_t{key.len} + 1);
    return 0;
}

std::vector<std::string> BtlFinger::getEnrolledKey() {
    // The pair is {public key hex, key id hex}. Each length is clamped to its array, so a larger
    // reported length never reads past the field.
    if (!m_enroll_done) return {std::string(), std::string()};
    const int key_len = std::min<int>(m_enroll_info.public_key_len, sizeof m_enroll_info.public_key);
    const int id_len = std::min<int>(m_enroll_info.key_id_len, sizeof m_enroll_info.key_id);
    return {buffer_to_hex(m_enroll_info.public_key, key_len),
            buffer_to_hex(m_enroll_info.key_id, id_len)};
}

// Result codes: 0 enrolled, 1 not finished or failed, 2 ending the enrolment failed, 3 same
// finger, 5 move the finger, 6 partial image or poor quality, 9 USB error.
int BtlFinger::getEnrollResult(int wait_result, fp_enroll_info* info, const std::string& uid,
                               const std::string& finger_name, int key_index) {
    LOGD("name:%s\n", uid.c_str());
    uint8_t uid_field[FP_UID_SIZE];
    copy_field(uid_field, sizeof uid_field, uid);
    LOGD("finger_name %s\n", finger_name.c_str());
    fp_finger_info finger;
    std::memset(&finger, 0, sizeof finger);
    // Only the low 8 bits are kept: 258 gives 2.
    finger.key_index = static_cast<uint8_t>(key_index & 0xff);
    copy_field(finger.name, sizeof finger.name, finger_name);

    if (wait_result == FP_ERR_USB) {
        LOGE("usb occur err");
        return 9;
    }
    if (wait_result != 0) {
        LOGE("enroll result not FP_ERROR_IO");
        return 1;
    }
    if (info == nullptr) return 1;
    LOGD("enroll_info.result:%d\n", info->result);
    switch (info->result) {
    case 0:
        break;
    case FP_ENROLL_SAME_FINGER:
        return 3;
    case FP_ENROLL_PARTIAL:
        LOGI("enroll image partial");
        return 6;
    case FP_ENROLL_IMAGE_QUALITY:
        LOGE("enroll image_quality not good");
        return 6;
    case FP_ENROLL_MOVE_FINGER:
        return 5;
    default:
        return 1;
    }

    // An enrolment is complete only when enrolled reaches max; until then the result is 1, the
    // same as a failure.
    if (info->enrolled < info->max) {
        LOGD("enrolled (Max): %d (%d)", info->enrolled, info->max);
        return 1;
    }

    fp_enroll_end_info end;
    std::memset(&end, 0, sizeof end);
    LOGD("*******fp_enroll_end_Kestal start*****\n");
    // The return value is ignored; only end.result decides.
    fp_enroll_end_Kestal(&end, uid_field, &finger);  // the end record tells the outcome
    LOGD("*******fp_enroll_end_Kestal end******\n");
    if (end.result != 0) {
        LOGD("enroll failed");
        return 2;
    }
    // info takes the key id from the end record before it goes to fp_enrolled_pbKey with the
    // finger id.
    info->key_id_len = FP_KEY_ID_SIZE;
    std::memcpy(info->key_id, end.key_id, FP_KEY_ID_SIZE);
    LOGD("*****ready fp_enrolled_pbKey start***\n");
    const int rc = fp_enrolled_pbKey(end.finger_id, info);
    LOGD("*****fp_enrolled_pbKey retval:%d*****\n", rc);
    if (rc != 0) return 1;
    LOGD("enroll successfully\n");
    return 0;
}

std::string BtlFinger::getSignValue(const std::string& text) {
    TimeProfile profile;
    LOGD("tosign_data:%s\n", text.c_str());
    LOGI("getSignValue Start\n");
    // Keeps data.size() * 4 in signature_buffer, and the uint32_t lengths, within uint32_t: at
    // most 1073741823 bytes of text.
    if (text.size() > std::numeric_limits<uint32_t>::max() / 4) return std::string();
    std::vector<uint8_t> data(text.begin(), text.end());
    std::vector<uint8_t> sig = signature_buffer(data.size());
    fp_crypto_info record = signing_record(data, sig);
    LOGD("fp_employ_priv_key_sign_data start\n");
    // Key slot 2, the slot genPubkey2 creates its key in.
    const int rc = fp_employ_priv_key_sign_data(2, &record);
    LOGD("fp_employ_priv_key_sign_data stop=>%d\n", rc);
    // Only a 64-byte r||s is accepted; anything else gives "".
    if (rc != 0 || record.cipher_len != 64) return std::string();
    std::string hex = der_hex(sig.data());
    profile.stop("getSignValue");
    return hex;
}

int BtlFinger::genDeviceSign() {
    LOGI("genDeviceSign Start\n");
    TimeProfile profile;
    // A local copy, so load_maker_key can replace the shared key meanwhile, and this copy is wiped
    // on every return.
    MakerKey key;
    {
        std::lock_guard<std::mutex> lock(maker_mutex);
        if (!maker_loaded) {
            LOGE("genDeviceSign: no maker key loaded\n");
            return -1;
        }
        key.priv = maker_key.priv;
        key.pub = maker_key.pub;
    }

    // The private and public halves both go to slot 1, the slot signed with below.
    fp_key_info priv = key_record(1, key.priv.data(), key.priv.size());
    if (fp_download_priv_key_se(&priv) != 0) {
        LOGE("fp_download_priv_key_se error\n");
        return -1;
    }
    fp_key_info pub = key_record(1, key.pub.data(), key.pub.size());
    if (fp_download_pub_key_se(&pub) != 0) {
        LOGE("fp_download_pub_key_se error\n");
        return -1;
    }
    profile.stop("fp_download_pub_key_se");

    // Both parts are hex text; if getSUID or genPubkey2 has not succeeded, its part is empty.
    const std::string tosign = m_suid + m_devkey;
    LOGD("getDeviceSign tosign_data:%s\n", tosign.c_str());
    std::vector<uint8_t> data(tosign.begin(), tosign.end());
    std::vector<uint8_t> sig = signature_buffer(data.size());
    fp_crypto_info record = signing_record(data, sig);
    LOGD("fp_employ_priv_key_sign_data start\n");
    const int rc = fp_employ_priv_key_sign_data(1, &record);
    LOGD("fp_employ_priv_key_sign_data end\n");
    if (rc != 0) return -1;

    const unsigned char* first = sig.data();
    // Clamped so the log never reads past sig.
    const uint64_t shown = std::min<uint64_t>(record.cipher_len, sig.size());
    LOGD("crypt_data_test:%s\n", bytes_to_hex(first, shown).c_str());
    // der_hex reads the first 64 bytes of sig, which signature_buffer makes at least 64 long.
    std::string hex = der_hex(sig.data());
    if (hex.empty()) return -1;
    // Set only on success; a failure keeps the previous value.
    m_devsign = hex;
    LOGI("genDeviceSign end\n");
    return 0;
}

std::string BtlFinger::getPub3sign(const std::string& sm4_hex, const std::string& challenge_hex,
                                   const std::string& timestamp) {
    // The SM4 key, SM2-encrypted for key 2; the client's text starts with "04".
    std::vector<uint8_t> key_cipher(key_cipher_size, 0);
    // Offset 2 skips the leading "04": "04" followed by 2n hex characters gives n bytes. More than
    // 512 bytes gives 0, and the decrypting call then gets a zero length.
    const uint32_t key_cipher_len = decode_hex(sm4_hex, 2, key_cipher.data(), key_cipher.size());
    // At least 128 bytes, more when the cipher text is longer.
    std::vector<uint8_t> key_plain(std::max<size_t>(key_plain_size, key_cipher_len), 0);
    fp_crypto_info key_record = decryption_record(key_plain.data(), key_cipher.data(), key_cipher_len);
    LOGD("fp_employ_priv_key_decrypt_data start\n");
    if (fp_employ_priv_key_decrypt_data(2, &key_record) != 0) return std::string();
    // A plain text over 128 bytes is refused even when the buffer is larger.
    if (key_record.plain_len > key_plain_size) return std::string();

    std::vector<unsigned char> sm4_key;
    // The decrypted text is itself hex: 32 characters give a 16-byte key.
    if (!decode_hex_text(key_plain.data(), key_record.plain_len, sm4_key)) return std::string();
    if (fp_kestal_dwKeySM4(sm4_key.data(), static_cast<int>(sm4_key.size())) != 0) {
        LOGE("fp_download_pub_key_se error \n");
        return std::string();
    }

    std::vector<uint8_t> challenge_cipher(challenge_cipher_size, 0);
    // No prefix to skip here; up to 512 hex characters fit.
    const uint32_t challenge_cipher_len =
        decode_hex(challenge_hex, 0, challenge_cipher.data(), challenge_cipher.size());
    LOGD("fp_employ_priv_key_sign_data start\n");
    std::vector<uint8_t> challenge_plain(
        std::max<size_t>(challenge_plain_min, challenge_cipher_len), 0);
    fp_crypto_info challenge_record =
        decryption_record(challenge_plain.data(), challenge_cipher.data(), challenge_cipher_len);
    if (fp_employ_sm4_decrypt_data(&challenge_record) != 0) {
        LOGE("fp_employ_sm4_decrypt_data error\n");
        return std::string();
    }
    // A reported length beyond the buffer is refused before the text is read.
    if (challenge_record.plain_len > challenge_plain.size()) return std::string();

    // The challenge ends at the first padding byte 0x10. One longer than the
    // kept area is refused: signing a cut-off challenge would sign something
    // the client never sent.
    const uint8_t* plain_begin = challenge_plain.data();
    const uint8_t* plain_end = plain_begin + challenge_record.plain_len;
    // Without a 0x10 byte, find returns plain_end and the whole plain text is kept.
    const size_t kept_len =
        static_cast<size_t>(std::find(plain_begin, plain_end, challenge_pad) - plain_begin);
    if (kept_len > kept_challenge_size) return std::string();
    std::vector<unsigned char> challenge;
    // The kept text is hex and is decoded here, then written again as lower-case hex below, so
    // "AB" is signed as "ab" followed by the timestamp.
    if (!decode_hex_text(plain_begin, kept_len, challenge)) return std::string();
    const unsigned char* challenge_first = challenge.data();
    const std::string tosign = bytes_to_hex(challenge_first, challenge.size()) + timestamp;
    LOGD("getPub3sign tosign_data:%s\n", tosign.c_str());

    // Same limit as in getSignValue, so the signature buffer size stays within uint32_t.
    if (tosign.size() > std::numeric_limits<uint32_t>::max() / 4) return std::string();
    std::vector<uint8_t> data(tosign.begin(), tosign.end());
    std::vector<uint8_t> sig = signature_buffer(data.size());
    fp_crypto_info record = signing_record(data, sig);
    // The uid and key id come from m_identify_info, whose first 20 bytes reset() zeroes.
    if (fp_employ_priv_key3_sign_data(m_identify_info.uid, m_identify_info.key_id, &record) != 0) {
        LOGE("fp_employ_priv_key3_sign_data error\n");
        return std::string();
    }
    // r||s is in the first 64 bytes whatever length the library reported.
    return der_hex(sig.data());
}
