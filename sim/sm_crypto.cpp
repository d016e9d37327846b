/*
 * Wraps OpenSSL's SM2, SM3 and SM4 for the simulator: SM2 key pairs, signatures and public-key
 * encryption, plus SM4 in ECB mode. Outside this file keys and results are fixed-width raw bytes:
 * a public key is x||y without the 0x04 point prefix, a signature is r||s, and a ciphertext is
 * x||y||C3||C2. OpenSSL reads and writes DER, so a small DER writer and reader convert between the
 * two forms. Failures come back as an empty result or nullopt, except in key generation and random
 * bytes, which throw.
 */
#include "sm_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace smcrypto {
namespace {

// Lets a unique_ptr release an OpenSSL object through that object's own free function, so every
// early return below frees what was allocated.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Width of one coordinate or scalar; r, s, x and y are each left-padded to this many bytes.
constexpr size_t kCoordinateSize = 32;
// Upper bound for an SM2 DER signature: two INTEGERs of up to 33 bytes each, plus their tags,
// lengths and the SEQUENCE header.
constexpr size_t kMaxDerSignatureSize = 72;
constexpr uint8_t kUncompressedPoint = 0x04;

// OpenSSL wants a non-null pointer even for zero bytes of data.
const uint8_t* nonnull(ByteView v) {
    // A static byte, so the returned pointer stays valid after the call.
    static const uint8_t none = 0;
    return v.data != nullptr ? v.data : &none;
}

GroupPtr sm2_group() { return GroupPtr(EC_GROUP_new_by_curve_name(NID_sm2)); }

BnPtr to_bn(ByteView bytes) {
    // Reads the bytes as an unsigned big-endian number; an empty view gives zero.
    return BnPtr(BN_bin2bn(bytes.data, static_cast<int>(bytes.size), nullptr));
}

// 1 <= d <= n-2, the range GM/T 0003 allows for a private key.
bool valid_scalar(const EC_GROUP* group, const BIGNUM* d) {
    // The limit is n-1, so the strict comparison below accepts d up to n-2.
    BnPtr limit(BN_dup(EC_GROUP_get0_order(group)));
    if (!limit || !BN_sub_word(limit.get(), 1)) return false;
    return !BN_is_zero(d) && !BN_is_negative(d) && BN_cmp(d, limit.get()) < 0;
}

Bytes point_bytes(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx) {
    // Room for the 0x04 prefix byte followed by x||y.
    Bytes out(1 + kPublicKeySize);
    if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           ctx) != out.size()) {
        // Any length other than the full uncompressed size counts as failure.
        return {};
    }
    // Drops the 0x04 prefix so the result is plain x||y.
    return Bytes(out.begin() + 1, out.end());
}

Bytes with_prefix(ByteView public_key) {
    // OpenSSL expects the SEC1 uncompressed form, 0x04 followed by x||y.
    Bytes out{kUncompressedPoint};
    out.insert(out.end(), public_key.data, public_key.data + public_key.size);
    return out;
}

// An SM2 key object; the private half is optional. SM2 signing needs the
// public key too (it enters the Z digest), so it is always given.
PkeyPtr make_key(ByteView public_key, ByteView private_key) {
    // Rejects a key of the wrong size before any OpenSSL call.
    if (public_key.size != kPublicKeySize) return nullptr;
    const Bytes point = with_prefix(public_key);
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    BnPtr d;
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size())) {
        return nullptr;
    }
    // An empty private key builds a public-only key, which can verify and encrypt but not sign or
    // decrypt.
    if (private_key.size != 0) {
        // d must live until the parameters are built from bld; BN_clear_free wipes the scalar when
        // it is released.
        d = to_bn(private_key);
        if (!d || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())) {
            return nullptr;
        }
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, SN_sm2, nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    // The selection must match what was pushed: both halves only when a private key was given.
    const int selection = private_key.size != 0 ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) return nullptr;
    return PkeyPtr(key);
}

// --- the little DER that SM2 needs: SEQUENCE, INTEGER, OCTET STRING ---

constexpr uint8_t kDerInteger = 0x02;
constexpr uint8_t kDerOctetString = 0x04;
constexpr uint8_t kDerSequence = 0x30;

// Short form for lengths below 128; otherwise 0x80 plus the count of big-endian length bytes. For
// example, 200 gives 81 C8 and 300 gives 82 01 2C.
void put_length(Bytes& out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    Bytes digits;
    // Builds the length bytes from the lowest byte upward, putting each new byte in front.
    for (size_t rest = length; rest != 0; rest >>= 8) digits.insert(digits.begin(), rest & 0xff);
    out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

void put_tlv(Bytes& out, uint8_t tag, ByteView content) {
    out.push_back(tag);
    put_length(out, content.size);
    out.insert(out.end(), content.data, content.data + content.size);
}

// An unsigned big-endian number as a DER INTEGER: no leading zero bytes,
// but one zero byte when the top bit is set so that it stays positive.
void put_unsigned(Bytes& out, ByteView number) {
    // Stops at the last byte, so an all-zero number keeps one zero byte, and zero encodes as 02 01
    // 00.
    size_t first = 0;
    while (first + 1 < number.size && number.data[first] == 0) ++first;
    Bytes content;
    // An empty input also gets the zero byte, so the INTEGER never has empty content.
    if (number.size == 0 || (number.data[first] & 0x80) != 0) content.push_back(0);
    content.insert(content.end(), number.data + first, number.data + number.size);
    put_tlv(out, kDerInteger, content);
}

// Reads DER elements one after another from a byte view; the view must outlive the returned
// content views, which point into it.
class DerReader {
public:
    explicit DerReader(ByteView input) : p_(input.data), end_(input.data + input.size) {}

    bool at_end() const { return p_ == end_; }

    // The content of the next element, which must carry `tag`.
    std::optional<ByteView> next(uint8_t tag) {
        // Needs at least a tag byte and a length byte.
        if (end_ - p_ < 2 || *p_ != tag) return std::nullopt;
        ++p_;
        size_t length = *p_++;
        if (length & 0x80) {
            const size_t digits = length & 0x7f;
            // Rejects the indefinite form (zero length bytes) and lengths of more than three
            // bytes, which would exceed anything SM2 produces here.
            if (digits == 0 || digits > 3 || static_cast<size_t>(end_ - p_) < digits) {
                return std::nullopt;
            }
            length = 0;
            for (size_t i = 0; i < digits; ++i) length = (length << 8) | *p_++;
        }
        // The content must fit in the bytes that remain; nothing is read past end_.
        if (static_cast<size_t>(end_ - p_) < length) return std::nullopt;
        ByteView content(p_, length);
        p_ += length;
        return content;
    }

    // A non-negative INTEGER as exactly `width` big-endian bytes.
    std::optional<Bytes> next_unsigned(size_t width) {
        const auto content = next(kDerInteger);
        // A first byte with its top bit set would be a negative number, so it is refused.
        if (!content || content->size == 0 || (content->data[0] & 0x80) != 0) return std::nullopt;
        size_t first = 0;
        while (first < content->size && content->data[first] == 0) ++first;
        const size_t used = content->size - first;
        // A value wider than width after its leading zeros are stripped cannot be a coordinate.
        // For a width of 32, a 33-byte INTEGER 00 8F… passes, but 33 significant bytes fail.
        if (used > width) return std::nullopt;
        // Left-pads with zeros back to the fixed width.
        Bytes out(width - used, 0);
        out.insert(out.end(), content->data + first, content->data + content->size);
        return out;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

Bytes sm4_ecb(ByteView key, ByteView input, bool encrypting) {
    // Padding is off, so the input must be whole blocks: a 16-byte key and a non-empty multiple of
    // the block size.
    if (key.size != kSm4KeySize || input.size == 0 || input.size % kSm4BlockSize != 0) return {};
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data, nullptr, encrypting) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return {};
    }
    // One extra block of room for the final call, even though without padding it writes nothing.
    // The result is then cut to the bytes actually written.
    Bytes out(input.size + kSm4BlockSize);
    int written = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data,
                         static_cast<int>(input.size)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
        return {};
    }
    out.resize(static_cast<size_t>(written + tail));
    return out;
}

}  // namespace

Bytes default_user_id() {
    // ASCII digits used as bytes, with no terminating zero.
    const std::string_view id = "1234567812345678";
    return Bytes(id.begin(), id.end());
}

Bytes random_bytes(size_t count) {
    Bytes out(count);
    // A count of zero returns an empty vector without calling RAND_bytes.
    if (count != 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    return out;
}

KeyPair generate_key_pair() {
    GroupPtr group = sm2_group();
    BnPtr range(BN_new());
    BnPtr d(BN_new());
    // d uniform in [1, n-2]: draw from [0, n-3] and add one.
    if (!group || !range || !d || !BN_copy(range.get(), EC_GROUP_get0_order(group.get())) ||
        !BN_sub_word(range.get(), 2) || !BN_priv_rand_range(d.get(), range.get()) ||
        !BN_add_word(d.get(), 1)) {
        throw std::runtime_error("SM2 key generation failed");
    }
    KeyPair pair;
    pair.private_key.resize(kPrivateKeySize);
    // Pads d on the left to the full private-key width, so a small scalar still gives a fixed-size
    // key.
    BN_bn2binpad(d.get(), pair.private_key.data(), static_cast<int>(kPrivateKeySize));
    // Derives the public point from the new scalar, which also checks its range through
    // public_key_of.
    pair.public_key = public_key_of(pair.private_key);
    if (pair.public_key.empty()) throw std::runtime_error("SM2 key generation failed");
    return pair;
}

Bytes public_key_of(ByteView private_key) {
    // Only a full-width scalar in [1, n-2] is accepted; anything else gives an empty result.
    if (private_key.size != kPrivateKeySize) return {};
    GroupPtr group = sm2_group();
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr d = to_bn(private_key);
    if (!group || !ctx || !d || !valid_scalar(group.get(), d.get())) return {};
    PointPtr point(EC_POINT_new(group.get()));
    // Computes d times the generator G.
    if (!point || !EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, ctx.get())) {
        return {};
    }
    return point_bytes(group.get(), point.get(), ctx.get());
}

bool is_valid_public_key(ByteView public_key) {
    // Checks the size, that the point lies on the curve, and that it is not the point at infinity.
    if (public_key.size != kPublicKeySize) return false;
    GroupPtr group = sm2_group();
    BnCtxPtr ctx(BN_CTX_new());
    if (!group || !ctx) return false;
    PointPtr point(EC_POINT_new(group.get()));
    const Bytes encoded = with_prefix(public_key);
    // oct2point refuses points that are not on the curve.
    return point &&
           EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encoded.size(),
                              ctx.get()) == 1 &&
           !EC_POINT_is_at_infinity(group.get(), point.get());
}

Bytes sign(ByteView private_key, ByteView user_id, ByteView data) {
    // Deriving the public key also rejects a private key that is out of range.
    const Bytes public_key = public_key_of(private_key);
    if (public_key.empty()) return {};
    PkeyPtr key = make_key(public_key, private_key);
    if (!key) return {};
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!pctx || !md ||
        EVP_PKEY_CTX_set1_id(pctx.get(), nonnull(user_id), static_cast<int>(user_id.size)) <= 0) {
        return {};
    }
    // md borrows pctx; pctx is freed after md (declared first).
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    // Starts at the maximum DER size; EVP_DigestSign sets der_size to the real length.
    Bytes der(kMaxDerSignatureSize);
    size_t der_size = der.size();
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), der.data(), &der_size, nonnull(data), data.size) != 1) {
        return {};
    }
    der.resize(der_size);
    // Returns the signature as raw r||s, or empty if OpenSSL's DER cannot be read back as two
    // 32-byte numbers.
    return signature_from_der(der);
}

bool verify(ByteView public_key, ByteView user_id, ByteView data, ByteView signature) {
    // Verifying needs only the public half.
    PkeyPtr key = make_key(public_key, {});
    if (!key) return false;
    auto verify_der = [&](const Bytes& der) {
        PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        MdCtxPtr md(EVP_MD_CTX_new());
        if (!pctx || !md ||
            EVP_PKEY_CTX_set1_id(pctx.get(), nonnull(user_id), static_cast<int>(user_id.size)) <=
                0) {
            return false;
        }
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
        return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()) == 1 &&
               EVP_DigestVerify(md.get(), der.data(), der.size(), nonnull(data), data.size) == 1;
    };
    // 64 bytes are taken as r||s first; a DER text of that size is tried too.
    if (signature.size == kSignatureSize && verify_der(signature_to_der(signature))) return true;
    // Otherwise the signature must be a well-formed DER signature with both numbers fitting 32
    // bytes; it is then passed to OpenSSL exactly as given.
    if (signature_from_der(signature).empty()) return false;
    return verify_der(Bytes(signature.data, signature.data + signature.size));
}

Bytes signature_to_der(ByteView raw) {
    // Only 64-byte r||s input is converted; any other size gives an empty result.
    if (raw.size != kSignatureSize) return {};
    Bytes body;
    put_unsigned(body, ByteView(raw.data, kCoordinateSize));
    put_unsigned(body, ByteView(raw.data + kCoordinateSize, kCoordinateSize));
    Bytes out;
    put_tlv(out, kDerSequence, body);
    return out;
}

Bytes signature_from_der(ByteView der) {
    DerReader outer(der);
    const auto body = outer.next(kDerSequence);
    // Bytes left over after the SEQUENCE make the whole input invalid.
    if (!body || !outer.at_end()) return {};
    DerReader inner(*body);
    auto r = inner.next_unsigned(kCoordinateSize);
    auto s = inner.next_unsigned(kCoordinateSize);
    // The SEQUENCE must hold exactly the two INTEGERs r and s.
    if (!r || !s || !inner.at_end()) return {};
    r->insert(r->end(), s->begin(), s->end());
    return *r;
}

Bytes encrypt(ByteView public_key, ByteView plain) {
    // Empty plaintext is refused before OpenSSL is called.
    if (plain.size == 0) return {};
    PkeyPtr key = make_key(public_key, {});
    if (!key) return {};
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t size = 0;
    // The first call with a null buffer only asks for the size of the output.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data, plain.size) != 1) {
        return {};
    }
    Bytes der(size);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &size, plain.data, plain.size) != 1) return {};
    der.resize(size);

    // OpenSSL writes SEQUENCE { x, y, C3 OCTET STRING, C2 OCTET STRING }.
    DerReader outer(der);
    const auto body = outer.next(kDerSequence);
    if (!body) return {};
    DerReader inner(*body);
    auto x = inner.next_unsigned(kCoordinateSize);
    auto y = inner.next_unsigned(kCoordinateSize);
    const auto c3 = inner.next(kDerOctetString);
    const auto c2 = inner.next(kDerOctetString);
    // C3 must be exactly kHashSize bytes and nothing may follow C2. For a 16-byte plaintext, if
    // kHashSize is 32, the raw result is 32+32+32+16 = 112 bytes.
    if (!x || !y || !c3 || c3->size != kHashSize || !c2 || !inner.at_end()) return {};
    Bytes raw = std::move(*x);
    raw.insert(raw.end(), y->begin(), y->end());
    raw.insert(raw.end(), c3->data, c3->data + c3->size);
    raw.insert(raw.end(), c2->data, c2->data + c2->size);
    return raw;
}

std::optional<Bytes> decrypt(ByteView private_key, ByteView cipher) {
    // The ciphertext must be longer than x||y||C3, so C2 holds at least one byte.
    if (cipher.size <= kPublicKeySize + kHashSize) return std::nullopt;
    const Bytes public_key = public_key_of(private_key);
    if (public_key.empty()) return std::nullopt;
    PkeyPtr key = make_key(public_key, private_key);
    if (!key) return std::nullopt;

    // Rebuilds the DER that OpenSSL expects from the raw x||y||C3||C2 layout, the reverse of the
    // conversion in encrypt.
    Bytes body;
    put_unsigned(body, ByteView(cipher.data, kCoordinateSize));
    put_unsigned(body, ByteView(cipher.data + kCoordinateSize, kCoordinateSize));
    put_tlv(body, kDerOctetString, ByteView(cipher.data + kPublicKeySize, kHashSize));
    const size_t c2_offset = kPublicKeySize + kHashSize;
    put_tlv(body, kDerOctetString, ByteView(cipher.data + c2_offset, cipher.size - c2_offset));
    Bytes der;
    put_tlv(der, kDerSequence, body);

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t size = 0;
    // Asks for the plaintext size first, then decrypts into a buffer of that size.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &size, der.data(), der.size()) != 1) {
        return std::nullopt;
    }
    Bytes plain(size);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &size, der.data(), der.size()) != 1) {
        return std::nullopt;
    }
    plain.resize(size);
    // An empty optional means failure, which is distinct from an empty plaintext.
    return plain;
}

// Raw ECB without padding: the output has the same length as the input, which must be whole
// blocks.
Bytes sm4_ecb_encrypt(ByteView key, ByteView plain) { return sm4_ecb(key, plain, true); }

Bytes sm4_ecb_decrypt(ByteView key, ByteView cipher) { return sm4_ecb(key, cipher, false); }

}  // namespace smcrypto
