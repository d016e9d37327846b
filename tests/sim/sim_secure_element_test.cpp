// Signing and decryption in the simulated secure element, checked from the
// client side with sm_crypto.
#include <cstring>

#include "device_store.h"
#include "sim_test_support.h"
#include "sm_crypto.h"

class SimSecureElement : public simtest::SimTest {};

namespace {

// Passed in every record and to `smcrypto::verify`; the SM2 signature covers this id, so both
// sides must use the same 16 bytes.
const char kUserId[] = "1234567812345678";

// The record points into `data` and `out`, which must outlive it.
fp_crypto_info sign_record(const std::string& data, std::vector<uint8_t>& out) {
    // The output gets at least 64 bytes, or four times the data size for longer data; `plain`
    // points into `data` through a const_cast, so the call may only read it.
    out.assign(std::max<size_t>(64, data.size() * 4), 0);
    fp_crypto_info record{};
    std::memcpy(record.user_id, kUserId, 16);
    record.plain = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    record.plain_len = static_cast<uint32_t>(data.size());
    record.cipher = out.data();
    return record;
}

// The plain buffer's size is the caller's choice; `plain_len` is left for the call to fill.
fp_crypto_info decrypt_record(std::vector<uint8_t>& cipher, std::vector<uint8_t>& plain) {
    fp_crypto_info record{};
    record.plain = plain.data();
    record.cipher = cipher.data();
    record.cipher_len = static_cast<uint32_t>(cipher.size());
    return record;
}

// The raw signature is the first 64 bytes of the output, whatever `cipher_len` reports.
smcrypto::Bytes signature_of(const std::vector<uint8_t>& out) {
    return smcrypto::Bytes(out.begin(), out.begin() + 64);
}

// Takes the download call as a function pointer so one helper feeds both the private and the
// public key calls; `key` points into `bytes`, which lives until the call returns.
int download(int (*call)(fp_key_info*), uint8_t slot, smcrypto::Bytes bytes) {
    fp_key_info key{};
    key.slot = slot;
    key.type = 2;
    key.key = bytes.data();
    key.len = static_cast<uint32_t>(bytes.size());
    return call(&key);
}

}  // namespace

// Slot 2 holds the device key, so the signature must verify against `fpsim::device_public_key()`.
TEST_F(SimSecureElement, SlotTwoSignsWithTheDeviceKey) {
    const std::string data = "device info to sign";
    std::vector<uint8_t> out;
    fp_crypto_info record = sign_record(data, out);
    ASSERT_EQ(fp_employ_priv_key_sign_data(2, &record), FP_OK);
    EXPECT_EQ(record.cipher_len, 64u);
    EXPECT_TRUE(smcrypto::verify(fpsim::device_public_key(), kUserId, data, signature_of(out)));
}

TEST_F(SimSecureElement, SignatureLengthOverrideChangesOnlyTheReportedLength) {
    // With the override at 63, only the reported length changes; the 64 bytes written still
    // verify.
    fpsim::set_signature_length_override(63);
    const std::string data = "x";
    std::vector<uint8_t> out;
    fp_crypto_info record = sign_record(data, out);
    ASSERT_EQ(fp_employ_priv_key_sign_data(2, &record), FP_OK);
    EXPECT_EQ(record.cipher_len, 63u);
    EXPECT_TRUE(smcrypto::verify(fpsim::device_public_key(), kUserId, data, signature_of(out)));
}

TEST_F(SimSecureElement, SlotOneSignsOnlyAfterTheMakerKeyIsDownloaded) {
    const smcrypto::KeyPair maker = smcrypto::generate_key_pair();
    const std::string data = "serial and key";
    std::vector<uint8_t> out;
    fp_crypto_info record = sign_record(data, out);
    // Slot 1 signs only once both halves are downloaded: empty it fails, and with only the private
    // key it still returns -1.
    EXPECT_EQ(fp_employ_priv_key_sign_data(1, &record), -1) << "nothing in slot 1 yet";

    ASSERT_EQ(download(fp_download_priv_key_se, 1, maker.private_key), FP_OK);
    EXPECT_EQ(fp_employ_priv_key_sign_data(1, &record), -1) << "the public half is missing";
    ASSERT_EQ(download(fp_download_pub_key_se, 1, maker.public_key), FP_OK);
    EXPECT_EQ(fpsim::slot1_public_key(), maker.public_key);
    ASSERT_EQ(fp_employ_priv_key_sign_data(1, &record), FP_OK);
    EXPECT_TRUE(smcrypto::verify(maker.public_key, kUserId, data, signature_of(out)));
}

TEST_F(SimSecureElement, KeyDownloadsRefuseWhatASecureElementWouldNot) {
    const smcrypto::KeyPair maker = smcrypto::generate_key_pair();
    smcrypto::Bytes off_curve = maker.public_key;
    // Flipping one bit of the last byte of Y moves the point off the curve.
    off_curve[63] ^= 1;
    EXPECT_EQ(download(fp_download_priv_key_se, 2, maker.private_key), -1)
        << "slot 2 is the device's";
    EXPECT_EQ(download(fp_download_priv_key_se, 1, smcrypto::Bytes(31, 1)), -1) << "31 bytes";
    EXPECT_EQ(download(fp_download_priv_key_se, 1, smcrypto::Bytes(32, 0)), -1) << "zero key";
    EXPECT_EQ(download(fp_download_pub_key_se, 1, off_curve), -1) << "not on the curve";
    // None of the refused downloads leaves a public key in slot 1.
    EXPECT_TRUE(fpsim::slot1_public_key().empty());
}

// The chain that answers an authentication: the client encrypts its SM4 key
// (as hex text) for the device key and the challenge with that SM4 key; the
// matched finger's own key signs the challenge.
TEST_F(SimSecureElement, AuthenticationChainFromTheClientSide) {
    ASSERT_TRUE(fpsim::enroll_direct("alice", "thumb", 3, "alice-thumb"));
    // The directly enrolled finger's key id and public key are read back from the store for the
    // checks below.
    const fpsim::Finger finger = fpsim::fingers().at(0);

    const smcrypto::Bytes sm4_key = smcrypto::random_bytes(16);
    // The device decrypts to the hex text of the 16-byte key, so 32 characters come back.
    const std::string sm4_hex = sim::to_hex(sm4_key);
    smcrypto::Bytes key_cipher = smcrypto::encrypt(fpsim::device_public_key(), sm4_hex);
    std::vector<uint8_t> key_plain(128, 0);
    fp_crypto_info key_record = decrypt_record(key_cipher, key_plain);
    ASSERT_EQ(fp_employ_priv_key_decrypt_data(2, &key_record), FP_OK);
    ASSERT_EQ(key_record.plain_len, 32u);
    EXPECT_EQ(std::string(key_plain.begin(), key_plain.begin() + 32), sm4_hex);

    // Loading the same 16-byte key is what lets the device decrypt the challenge.
    ASSERT_EQ(fp_kestal_dwKeySM4(sm4_key.data(), 16), FP_OK);
    // The 48-byte challenge is 32 'a' bytes followed by 16 bytes of 0x10, three whole SM4 blocks;
    // `plain_len` of 48 shows that the device strips nothing.
    smcrypto::Bytes challenge(32, 'a');
    challenge.insert(challenge.end(), 16, 0x10);
    smcrypto::Bytes challenge_cipher = smcrypto::sm4_ecb_encrypt(sm4_key, challenge);
    std::vector<uint8_t> challenge_plain(256, 0);
    fp_crypto_info challenge_record = decrypt_record(challenge_cipher, challenge_plain);
    ASSERT_EQ(fp_employ_sm4_decrypt_data(&challenge_record), FP_OK);
    ASSERT_EQ(challenge_record.plain_len, 48u);
    EXPECT_EQ(smcrypto::Bytes(challenge_plain.begin(), challenge_plain.begin() + 48), challenge);

    // The key id picks the finger's own key under alice's uid, so the signature must verify
    // against that finger's public key, not the device key.
    const std::string signed_text = std::string(32, 'a') + "1700000000";
    std::vector<uint8_t> out;
    fp_crypto_info sign = sign_record(signed_text, out);
    const auto uid = simtest::uid_field("alice");
    ASSERT_EQ(fp_employ_priv_key3_sign_data(uid.data(), finger.key_id.data(), &sign), FP_OK);
    EXPECT_EQ(sign.cipher_len, 64u);
    EXPECT_TRUE(smcrypto::verify(finger.public_key, kUserId, signed_text, signature_of(out)));

    const uint8_t other_key_id[16] = {0};
    EXPECT_EQ(fp_employ_priv_key3_sign_data(uid.data(), other_key_id, &sign), -1)
        << "unknown key id";
}

TEST_F(SimSecureElement, DecryptionsRefuseBadInput) {
    // Order matters: decryption fails before any key is loaded, a 15-byte key is refused, and only
    // then is the 16-byte key loaded.
    const smcrypto::Bytes sm4_key(16, 7);
    smcrypto::Bytes one_block = smcrypto::sm4_ecb_encrypt(sm4_key, smcrypto::Bytes(16, 1));
    std::vector<uint8_t> plain(256);
    fp_crypto_info record = decrypt_record(one_block, plain);
    EXPECT_EQ(fp_employ_sm4_decrypt_data(&record), -1) << "no SM4 key loaded";
    EXPECT_EQ(fp_kestal_dwKeySM4(sm4_key.data(), 15), -1) << "15-byte key";
    ASSERT_EQ(fp_kestal_dwKeySM4(sm4_key.data(), 16), FP_OK);
    // With a key loaded, cipher lengths of 0 and 15 are refused and 16 is accepted.
    record.cipher_len = 0;
    EXPECT_EQ(fp_employ_sm4_decrypt_data(&record), -1) << "empty cipher text";
    record.cipher_len = 15;
    EXPECT_EQ(fp_employ_sm4_decrypt_data(&record), -1) << "not whole blocks";
    record.cipher_len = 16;
    EXPECT_EQ(fp_employ_sm4_decrypt_data(&record), FP_OK);

    // Closing and reopening drops the loaded SM4 key.
    ASSERT_EQ(fp_close(), FP_OK);
    ASSERT_EQ(simtest::open_device(), FP_OK);
    EXPECT_EQ(fp_employ_sm4_decrypt_data(&record), -1) << "closing forgets the SM4 key";

    // A 129-byte plain text exceeds the 128 bytes that device-key decryption accepts.
    smcrypto::Bytes too_long =
        smcrypto::encrypt(fpsim::device_public_key(), smcrypto::Bytes(129, 'f'));
    fp_crypto_info key_record = decrypt_record(too_long, plain);
    EXPECT_EQ(fp_employ_priv_key_decrypt_data(2, &key_record), -1)
        << "more than 128 bytes of plain text";
    // An empty cipher text is refused before any decryption.
    key_record.cipher_len = 0;
    EXPECT_EQ(fp_employ_priv_key_decrypt_data(2, &key_record), -1) << "empty cipher text";
}
