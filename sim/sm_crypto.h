// SM2 (GM/T 0003) and SM4 (GM/T 0002) helpers over OpenSSL 3, in the raw
// byte forms that the sensor's secure element speaks:
//   private key  32 bytes d, big-endian
//   public key   64 bytes X||Y (no 0x04 prefix)
//   signature    64 bytes r||s (verify also takes the DER SEQUENCE form)
//   SM2 cipher   C1||C3||C2 with C1 = X||Y (64 bytes), C3 the 32-byte SM3 hash
//   SM4          ECB, no padding: the length must be a multiple of 16
//
// Nothing here throws for bad input: a failure is an empty result or false.
// Every function is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace smcrypto {

using Bytes = std::vector<uint8_t>;

constexpr size_t kPrivateKeySize = 32;
constexpr size_t kPublicKeySize = 64;
constexpr size_t kSignatureSize = 64;
constexpr size_t kHashSize = 32;
constexpr size_t kSm4KeySize = 16;
constexpr size_t kSm4BlockSize = 16;

// A read-only run of bytes, made from whatever the caller holds.
struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;

    ByteView() = default;
    ByteView(const uint8_t* bytes, size_t count) : data(bytes), size(count) {}
    ByteView(const Bytes& bytes) : data(bytes.data()), size(bytes.size()) {}
    ByteView(std::string_view text)
        : data(reinterpret_cast<const uint8_t*>(text.data())), size(text.size()) {}
    ByteView(const std::string& text) : ByteView(std::string_view(text)) {}
    ByteView(const char* text) : ByteView(text ? std::string_view(text) : std::string_view()) {}
};

// The default SM2 user id of GM/T 0009, "1234567812345678".
Bytes default_user_id();

Bytes random_bytes(size_t count);

struct KeyPair {
    Bytes private_key;  // 32 bytes
    Bytes public_key;   // 64 bytes X||Y
};
KeyPair generate_key_pair();
// Empty when the private key is not a valid SM2 scalar (1 .. n-2).
Bytes public_key_of(ByteView private_key);
bool is_valid_public_key(ByteView public_key);

// r||s, 64 bytes; empty on failure.
Bytes sign(ByteView private_key, ByteView user_id, ByteView data);
// The signature is 64 raw bytes r||s or its DER encoding.
bool verify(ByteView public_key, ByteView user_id, ByteView data, ByteView signature);

// DER SEQUENCE { INTEGER r, INTEGER s } of a raw r||s; empty unless 64 bytes.
Bytes signature_to_der(ByteView raw);
// Raw r||s of a DER signature; empty when it does not parse.
Bytes signature_from_der(ByteView der);

// C1||C3||C2; empty on failure (bad key, empty data).
Bytes encrypt(ByteView public_key, ByteView plain);
// nullopt when the cipher text does not decrypt with this key.
std::optional<Bytes> decrypt(ByteView private_key, ByteView cipher);

// Empty when the key is not 16 bytes or the data is empty or not whole blocks.
Bytes sm4_ecb_encrypt(ByteView key, ByteView plain);
Bytes sm4_ecb_decrypt(ByteView key, ByteView cipher);

}  // namespace smcrypto
