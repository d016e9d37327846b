// Base64 and hex codecs.
#include "codec.h"

#include <cstring>

namespace {

// Indexed by a 6-bit value 0..63; base64_value maps these same 64 characters back to their
// positions.
const char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by a nibble 0..15, so to_hex writes only lower-case digits; byte 0xA7 gives "a7".
const char hex_digits[] = "0123456789abcdef";

// Value of a base64 character; 0 for a character outside the alphabet.
unsigned base64_value(unsigned char c) {
    // The ranges follow the alphabet's order: 'A'..'Z' are 0..25, 'a'..'z' 26..51, '0'..'9'
    // 52..61; 'b' gives 1 + 26 = 27. The padding '=' also falls through to 0.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

// Value of a hex digit, or -1.
int hex_value(char c) {
    // Accepts both cases, although to_hex writes only lower-case.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string to_hex(const unsigned char* bytes, uint64_t count) {
    std::string text;
    // A null pointer or a zero count gives the empty string, not an error.
    if (bytes == nullptr || count == 0) return text;
    text.reserve(count * 2);
    for (uint64_t i = 0; i < count; ++i) {
        // High nibble first: 0x3C gives '3' and then 'c'.
        text.push_back(hex_digits[bytes[i] >> 4]);
        text.push_back(hex_digits[bytes[i] & 0x0f]);
    }
    return text;
}

// Pairs of hex digits to bytes; empty for an odd count or a non-hex digit.
std::vector<unsigned char> pairs_to_vector(const char* hex, size_t count) {
    std::vector<unsigned char> bytes;
    // An odd count gives the same empty result as a non-hex digit, so callers cannot tell the two
    // apart.
    if (count % 2 != 0) return bytes;
    bytes.reserve(count / 2);
    for (size_t i = 0; i < count; i += 2) {
        const int high = hex_value(hex[i]);
        const int low = hex_value(hex[i + 1]);
        // Returns a new empty vector, so the bytes already decoded are dropped.
        if (high < 0 || low < 0) return {};
        // "7f" gives 7 * 16 + 15 = 127.
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return bytes;
}

}  // namespace

std::string base64_encode(const unsigned char* bytes, int count) {
    std::string text;
    if (bytes == nullptr || count <= 0) return text;
    const size_t n = static_cast<size_t>(count);
    // (n + 2) / 3 rounds up to whole groups of four characters; n = 4 reserves 8.
    text.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes are packed into 24 bits and cut into four 6-bit indices from the top: "Man"
        // = 0x4D616E gives 19, 22, 5, 46, which is "TWFu".
        const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
        text.push_back(base64_alphabet[(v >> 18) & 0x3f]);
        text.push_back(base64_alphabet[(v >> 12) & 0x3f]);
        text.push_back(base64_alphabet[(v >> 6) & 0x3f]);
        text.push_back(base64_alphabet[v & 0x3f]);
    }
    const size_t rest = n - i;
    // One byte spreads over two characters (8 of their 12 bits), and "==" fills the group.
    if (rest == 1) {
        const unsigned v = unsigned(bytes[i]) << 16;
        text.push_back(base64_alphabet[(v >> 18) & 0x3f]);
        text.push_back(base64_alphabet[(v >> 12) & 0x3f]);
        text.append("==");
    } else if (rest == 2) {
        // Two bytes spread over three characters (16 of their 18 bits), and one '=' fills the
        // group.
        const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8);
        text.push_back(base64_alphabet[(v >> 18) & 0x3f]);
        text.push_back(base64_alphabet[(v >> 12) & 0x3f]);
        text.push_back(base64_alphabet[(v >> 6) & 0x3f]);
        text.push_back('=');
    }
    return text;
}

std::string base64_decode(const std::string& text) {
    std::string result;
    unsigned slots[4];
    int filled = 0;
    for (const char c : text) {
        // Every character takes a slot, '=' and whitespace included; any character outside the
        // alphabet counts as 0.
        slots[filled++] = base64_value(static_cast<unsigned char>(c));
        if (filled < 4) continue;
        filled = 0;
        // Rebuilds the 24 bits that base64_encode split into four 6-bit indices.
        const unsigned v = (slots[0] << 18) | (slots[1] << 12) | (slots[2] << 6) | slots[3];
        const unsigned char group[3] = {static_cast<unsigned char>(v >> 16),
                                        static_cast<unsigned char>(v >> 8),
                                        static_cast<unsigned char>(v)};
        for (const unsigned char byte : group) {
            // Padding decodes to zero bytes, so they add nothing here: "TQ==" gives 0x4D, 0x00,
            // 0x00 and only 'M' is appended. A zero data byte also ends its group.
            if (byte == 0) break;
            result.push_back(static_cast<char>(byte));
        }
    }
    return result;  // 1-3 left-over characters form no group
}

std::string bytes_to_hex(const unsigned char* const& bytes, uint64_t count) {
    return to_hex(bytes, count);
}

// count must be positive; the bytes are copied into a vector before they are written as hex.
std::string buffer_to_hex(const void* bytes, int count) {
    if (bytes == nullptr || count <= 0) return std::string();
    const auto* first = static_cast<const unsigned char*>(bytes);
    const std::vector<unsigned char> copy(first, first + count);
    return to_hex(copy.data(), copy.size());
}

// An even index sets a byte's high nibble and counts it, and the odd index after it adds the low
// nibble. An odd count leaves the last low nibble 0: "abc" writes 0xab and 0xc0 and returns 2.
int hex_to_bytes(const char* hex, unsigned count, unsigned char* out, unsigned out_size) {
    // 64-bit arithmetic: (count + 1) / 2 must not wrap for the largest count.
    const uint64_t needed = (uint64_t(count) + 1) / 2;
    // needed is checked against out_size before anything is written, so every out[i / 2] stays
    // within out_size.
    if (hex == nullptr || out == nullptr || count == 0 || out_size < needed) return 0;
    int written = 0;
    for (unsigned i = 0; i < count; ++i) {
        const int value = hex_value(hex[i]);
        if (value < 0) return 0;  // bytes already written stay
        if (i % 2 == 0) {
            // Storing value * 16 overwrites the old byte, so the addition at the odd index starts
            // from a known value.
            out[i / 2] = static_cast<unsigned char>(value * 16);
            ++written;
        } else {
            out[i / 2] = static_cast<unsigned char>(out[i / 2] + value);
        }
    }
    return written;
}

std::vector<unsigned char> hex_to_vector(const std::string& hex) {
    return pairs_to_vector(hex.data(), hex.size());
}

std::vector<unsigned char> hexbuf_to_vector(const std::vector<char>& hex, int count) {
    constexpr int work_size = 256;
    // count must be 1..256 and must not exceed the characters in hex.
    if (count <= 0 || count > work_size || static_cast<size_t>(count) > hex.size()) return {};
    // The zero-filled copy has a fixed size, and pairs_to_vector reads only its first count
    // characters.
    char work[work_size] = {0};
    std::memcpy(work, hex.data(), static_cast<size_t>(count));
    return pairs_to_vector(work, static_cast<size_t>(count));
}
