/*
 * Tests the smcrypto SM2 key, signature and encryption functions and SM4, partly against
 * independent computations built here on OpenSSL. The helpers hex, slice, concat, sm3, multiply
 * and kdf let the C1C3C2 test take a cipher text apart and rebuild C2 and C3 from the private key
 * without calling decrypt. Other tests check round trips, which scalars and points are accepted,
 * DER conversion with its refusals, and one SM4 known answer. Each test generates its own keys and
 * shares no state.
 */
#include "sm_crypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

using namespace smcrypto;

namespace {

// Reads pairs of hex digits; a trailing odd digit is ignored, and stoi throws on a pair that is
// not hex.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Nothing is bounds-checked; `from + count` must not pass the end of `b`.
Bytes slice(const Bytes& b, size_t from, size_t count) {
    return Bytes(b.begin() + from, b.begin() + from + count);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// SM3 digest through OpenSSL, always 32 bytes; the return status is not checked.
Bytes sm3(const Bytes& data) {
    Bytes out(32);
    unsigned size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sm3(), nullptr);
    return out;
}

// d * P with plain curve arithmetic, as X||Y: the recipient's side of SM2.
Bytes multiply(const Bytes& d, const Bytes& point) {
    // The 64-byte X||Y point gets a 0x04 prefix to form the uncompressed encoding OpenSSL reads,
    // and the 65-byte result drops it again; only the first 32 bytes of `d` are read, and OpenSSL
    // errors are not checked.
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2),
                                                              EC_GROUP_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), EC_POINT_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> r(EC_POINT_new(group.get()), EC_POINT_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> k(BN_bin2bn(d.data(), 32, nullptr), BN_free);
    const Bytes encoded = concat({{0x04}, point});
    EC_POINT_oct2point(group.get(), p.get(), encoded.data(), encoded.size(), nullptr);
    EC_POINT_mul(group.get(), r.get(), nullptr, p.get(), k.get(), nullptr);
    Bytes out(65);
    EC_POINT_point2oct(group.get(), r.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                       nullptr);
    return slice(out, 1, 64);
}

// The key derivation function of GM/T 0003.4, over SM3.
Bytes kdf(const Bytes& z, size_t size) {
    Bytes out;
    // The big-endian counter starts at 1 and each SM3 block adds 32 bytes; for example, 33 bytes
    // take counters 1 and 2, giving 64 bytes cut to 33.
    for (uint32_t counter = 1; out.size() < size; ++counter) {
        const Bytes block = sm3(concat({z,
                                        {uint8_t(counter >> 24), uint8_t(counter >> 16),
                                         uint8_t(counter >> 8), uint8_t(counter)}}));
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(size);
    return out;
}

}  // namespace

TEST(Sm2Keys, PublicKeyFollowsFromPrivateKey) {
    const KeyPair pair = generate_key_pair();
    ASSERT_EQ(pair.private_key.size(), kPrivateKeySize);
    EXPECT_EQ(public_key_of(pair.private_key), pair.public_key);
    EXPECT_TRUE(is_valid_public_key(pair.public_key));
}

// Accepted private keys end at n-2: zero, n and n-1 all give an empty public key, n-2 gives one,
// and 31 bytes are refused.
TEST(Sm2Keys, RejectsScalarsOutsideOneToOrderMinusTwo) {
    const std::string order = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";
    const std::string order_minus_1 =
        "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54122";
    const std::string order_minus_2 =
        "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54121";
    EXPECT_TRUE(public_key_of(Bytes(32, 0)).empty()) << "zero";
    EXPECT_TRUE(public_key_of(hex(order)).empty()) << "n";
    EXPECT_TRUE(public_key_of(hex(order_minus_1)).empty()) << "n-1";
    EXPECT_FALSE(public_key_of(hex(order_minus_2)).empty()) << "n-2";
    EXPECT_TRUE(public_key_of(Bytes(31, 1)).empty()) << "short";
}

TEST(Sm2Keys, RejectsPointsOffTheCurve) {
    Bytes point = generate_key_pair().public_key;
    point[63] ^= 1;
    EXPECT_FALSE(is_valid_public_key(point));
    // Besides a point moved off the curve, 64 zero bytes and a 65-byte input are refused.
    EXPECT_FALSE(is_valid_public_key(Bytes(64, 0)));
    EXPECT_FALSE(is_valid_public_key(Bytes(65, 4)));
}

TEST(Sm2Signature, VerifiesRawAndDerWithTheSigningUserId) {
    const KeyPair key = generate_key_pair();
    const Bytes id = default_user_id();
    const std::string data = "0123456789abcdef";
    const Bytes signature = sign(key.private_key, id, data);
    ASSERT_EQ(signature.size(), kSignatureSize);
    EXPECT_TRUE(verify(key.public_key, id, data, signature));
    // Verify accepts the DER form as well as the raw 64 bytes, and the text id "1234567812345678"
    // verifies against the same signature as `default_user_id()`.
    EXPECT_TRUE(verify(key.public_key, id, data, signature_to_der(signature)));
    EXPECT_TRUE(verify(key.public_key, "1234567812345678", data, signature)) << "the default id";
}

TEST(Sm2Signature, RejectsAnyChangedInput) {
    const KeyPair key = generate_key_pair();
    const Bytes id = default_user_id();
    const std::string data = "challenge1700000000";
    const Bytes signature = sign(key.private_key, id, data);
    Bytes tampered = signature;
    // Byte 40 lies in s, which takes bytes 32 to 63 of the raw signature.
    tampered[40] ^= 0x01;
    const Bytes swapped = concat({slice(signature, 32, 32), slice(signature, 0, 32)});

    EXPECT_FALSE(verify(key.public_key, id, "challenge1700000001", signature)) << "other data";
    EXPECT_FALSE(verify(key.public_key, "8765432187654321", data, signature)) << "other user id";
    EXPECT_FALSE(verify(generate_key_pair().public_key, id, data, signature)) << "other key";
    EXPECT_FALSE(verify(key.public_key, id, data, tampered)) << "changed s";
    EXPECT_FALSE(verify(key.public_key, id, data, swapped)) << "r and s swapped";
    EXPECT_FALSE(verify(key.public_key, id, data, slice(signature, 0, 63))) << "63 bytes";
}

TEST(Sm2Signature, SignsEmptyData) {
    const KeyPair key = generate_key_pair();
    const Bytes signature = sign(key.private_key, default_user_id(), "");
    ASSERT_EQ(signature.size(), kSignatureSize);
    EXPECT_TRUE(verify(key.public_key, default_user_id(), "", signature));
}

TEST(Sm2Signature, DerEncodingOfRawSignatures) {
    struct Case {
        uint8_t r_first, s_first;
        size_t der_size;
        Bytes head;  // SEQUENCE header and the first INTEGER header
    };
    // Each INTEGER gets a 0x00 prefix when its first byte has the top bit set, and loses leading
    // zero bytes. For example, 0x80/0xff gives 2 + 35 + 35 = 72 bytes, 0x01/0x7f gives 2 + 34 + 34
    // = 70, and 0x00/0x01 gives a 31-byte r, so 2 + 33 + 34 = 69; decoding restores the dropped
    // zero.
    const Case cases[] = {
        {0x01, 0x7f, 70, {0x30, 0x44, 0x02, 0x20, 0x01}},
        {0x80, 0xff, 72, {0x30, 0x46, 0x02, 0x21, 0x00, 0x80}},
        {0x80, 0x01, 71, {0x30, 0x45, 0x02, 0x21, 0x00, 0x80}},
        {0x00, 0x01, 69, {0x30, 0x43, 0x02, 0x1f}},  // leading zero byte dropped
    };
    for (const Case& c : cases) {
        Bytes raw(64, 0x55);
        raw[0] = c.r_first;
        raw[32] = c.s_first;
        const Bytes der = signature_to_der(raw);
        EXPECT_EQ(der.size(), c.der_size) << "r starts " << int(c.r_first);
        EXPECT_EQ(slice(der, 0, c.head.size()), c.head) << "r starts " << int(c.r_first);
        EXPECT_EQ(signature_from_der(der), raw) << "r starts " << int(c.r_first);
    }
}

TEST(Sm2Signature, MalformedDerIsRefused) {
    const Bytes good = signature_to_der(Bytes(64, 0x11));
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes negative = good;
    // In `good`, neither integer needs a prefix, so index 4 is r's first byte right after the 0x30
    // 0x44 0x02 0x20 header.
    negative[4] = 0x91;  // first byte of r with the sign bit set
    EXPECT_TRUE(signature_from_der(trailing).empty());
    EXPECT_TRUE(signature_from_der(negative).empty());
    EXPECT_TRUE(signature_from_der(slice(good, 0, good.size() - 1)).empty());
    EXPECT_TRUE(signature_from_der({}).empty());
}

TEST(Sm2Encryption, CipherTextIsC1C3C2) {
    const KeyPair key = generate_key_pair();
    const std::string text = "00112233445566778899aabbccddeeff";
    const Bytes plain(text.begin(), text.end());
    const Bytes cipher = encrypt(key.public_key, plain);
    // For this 32-byte text, the cipher text is 64 + 32 + 32 = 128 bytes.
    ASSERT_EQ(cipher.size(), 64 + 32 + plain.size());

    const Bytes c1 = slice(cipher, 0, 64);
    const Bytes c3 = slice(cipher, 64, 32);
    const Bytes c2 = slice(cipher, 96, plain.size());
    ASSERT_TRUE(is_valid_public_key(c1)) << "C1 must be the point X||Y";
    // d times C1 gives the shared point x2||y2, from which the mask and the expected C3 are
    // rebuilt independently of decrypt.
    const Bytes shared = multiply(key.private_key, c1);
    const Bytes x2 = slice(shared, 0, 32);
    const Bytes y2 = slice(shared, 32, 32);
    const Bytes mask = kdf(shared, plain.size());
    Bytes recovered(plain.size());
    for (size_t i = 0; i < plain.size(); ++i) recovered[i] = c2[i] ^ mask[i];
    EXPECT_EQ(recovered, plain) << "C2 = M xor KDF(x2||y2)";
    EXPECT_EQ(c3, sm3(concat({x2, plain, y2}))) << "C3 = SM3(x2||M||y2)";
}

TEST(Sm2Encryption, DecryptsWhatWasEncrypted) {
    const KeyPair key = generate_key_pair();
    for (size_t size : {1u, 16u, 32u, 200u}) {
        const Bytes plain(size, static_cast<uint8_t>(size));
        const auto back = decrypt(key.private_key, encrypt(key.public_key, plain));
        ASSERT_TRUE(back.has_value()) << size << " bytes";
        EXPECT_EQ(*back, plain) << size << " bytes";
    }
}

TEST(Sm2Encryption, RefusesDamagedCipherOrWrongKey) {
    const KeyPair key = generate_key_pair();
    const Bytes cipher = encrypt(key.public_key, "secret");
    Bytes bad_hash = cipher;
    // Byte 70 lies in C3 (bytes 64 to 95) and byte 10 in C1; a 96-byte cut leaves no C2.
    bad_hash[70] ^= 1;
    Bytes bad_point = cipher;
    bad_point[10] ^= 1;
    EXPECT_FALSE(decrypt(key.private_key, bad_hash)) << "C3";
    EXPECT_FALSE(decrypt(key.private_key, bad_point)) << "C1";
    EXPECT_FALSE(decrypt(generate_key_pair().private_key, cipher)) << "other key";
    EXPECT_FALSE(decrypt(key.private_key, slice(cipher, 0, 96))) << "no C2";
    // Encrypting an empty plain text yields an empty result, not a cipher text.
    EXPECT_TRUE(encrypt(key.public_key, "").empty());
}

TEST(Sm4, KnownAnswerOfTheStandard) {
    const Bytes key = hex("0123456789abcdeffedcba9876543210");
    // The key also serves as the one-block plain text.
    const Bytes cipher = sm4_ecb_encrypt(key, key);
    EXPECT_EQ(cipher, hex("681edf34d206965e86b3e94f536e4246"));
    EXPECT_EQ(sm4_ecb_decrypt(key, cipher), key);
}

TEST(Sm4, WholeBlocksWithoutPadding) {
    const Bytes key = random_bytes(kSm4KeySize);
    // 48 bytes are three whole blocks, so the cipher text is just as long, with no padding added.
    const Bytes plain(48, 0x10);
    const Bytes cipher = sm4_ecb_encrypt(key, plain);
    EXPECT_EQ(cipher.size(), plain.size());
    EXPECT_EQ(sm4_ecb_decrypt(key, cipher), plain);

    // Lengths that are not whole blocks, empty input and a 15-byte key all give an empty result.
    EXPECT_TRUE(sm4_ecb_encrypt(key, Bytes(17, 0)).empty()) << "not whole blocks";
    EXPECT_TRUE(sm4_ecb_encrypt(key, Bytes()).empty()) << "nothing";
    EXPECT_TRUE(sm4_ecb_decrypt(Bytes(15, 0), cipher).empty()) << "short key";
}
