// Fuzzes the base64 and hex decoders with arbitrary text, buffer sizes and
// counts, and checks the properties that callers rely on.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_codec: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

bool in_base64_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

void base64_properties(const std::string& text) {
    const std::string decoded = base64_decode(text);
    // Decoded output must never hold a zero byte; this is also what lets the zero-free round trip
    // below compare equal.
    check(decoded.find('\0') == std::string::npos, "base64_decode yields a zero byte");
    // Only whole four-character groups count. For example, 10 characters make 2 groups, so the
    // output is at most 6 bytes.
    check(decoded.size() <= text.size() / 4 * 3, "base64_decode longer than its groups");

    // Zero-free data round-trips through the standard padded encoding.
    std::string plain = text;
    // Zero bytes become 0x01 so that the text fits the zero-free property that decoding keeps.
    for (char& c : plain) {
        if (c == '\0') c = '\x01';
    }
    const std::string encoded =
        base64_encode(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    // The padded length rounds up to whole groups. For example, 4 bytes give (4+2)/3*4 = 8
    // characters.
    check(encoded.size() == (plain.size() + 2) / 3 * 4, "base64_encode length");
    for (size_t i = 0; i < encoded.size(); ++i) {
        // '=' is allowed only in the last two positions.
        const bool padding = encoded[i] == '=' && i + 2 >= encoded.size();
        check(in_base64_alphabet(encoded[i]) || padding, "base64_encode character");
    }
    check(base64_decode(encoded) == plain, "base64 round trip");
}

// hex_to_bytes into a heap buffer of exactly out_size bytes (so that any
// write past it is caught), pre-filled to see which bytes it touched.
void hex_to_bytes_case(const std::string& hex, unsigned count, unsigned out_size) {
    constexpr unsigned char fill = 0xa5;
    // At least one byte is allocated even when out_size is 0. The checks below read only the first
    // out_size bytes.
    std::unique_ptr<unsigned char[]> out(new unsigned char[out_size == 0 ? 1 : out_size]);
    std::memset(out.get(), fill, out_size == 0 ? 1 : out_size);
    const int n = hex_to_bytes(hex.data(), count, out.get(), out_size);
    // This is computed in 64 bits so a count of UINT_MAX does not wrap: (4294967295+1)/2 =
    // 2147483648.
    const uint64_t needed = (uint64_t(count) + 1) / 2;
    check(n >= 0 && unsigned(n) <= out_size, "hex_to_bytes count above out_size");
    // The result is either a refusal (0) or exactly the rounded-up half of count, never a partial
    // count.
    check(n == 0 || uint64_t(n) == needed, "hex_to_bytes count");
    // When the buffer is too small or there is nothing to convert, not a single byte may change.
    if (out_size < needed || count == 0) {
        for (unsigned i = 0; i < out_size; ++i) check(out[i] == fill, "refused hex_to_bytes wrote");
    }
    for (uint64_t i = needed; i < out_size; ++i) check(out[i] == fill, "hex_to_bytes wrote past count");
    // Only even counts are compared, taking the first count characters as the text hex_to_vector
    // reads.
    if (n > 0 && count % 2 == 0) {
        const std::vector<unsigned char> expected = hex_to_vector(hex.substr(0, count));
        check(expected.size() == size_t(n) && std::memcmp(expected.data(), out.get(), n) == 0,
              "hex_to_bytes and hex_to_vector disagree");
    }
}

void hexbuf_case(const std::vector<char>& chars, int count) {
    const std::vector<unsigned char> bytes = hexbuf_to_vector(chars, count);
    std::vector<unsigned char> expected;
    // hexbuf_to_vector must give an empty result unless count is 1 to 256 and lies within the
    // vector.
    if (count > 0 && count <= 256 && size_t(count) <= chars.size()) {
        expected = hex_to_vector(std::string(chars.begin(), chars.begin() + count));
    }
    check(bytes == expected, "hexbuf_to_vector and hex_to_vector disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    // Two choices are consumed first; every remaining byte becomes the text used by all cases.
    const unsigned out_choice = fdp.ConsumeIntegral<uint8_t>();
    const int count_choice = fdp.ConsumeIntegral<int>();
    const std::string text = fdp.ConsumeRemainingBytesAsString();

    base64_properties(text);

    // hex_to_bytes: the sizes around the needed one, and sizes that refuse.
    const unsigned count = static_cast<unsigned>(text.size());
    const unsigned needed = (count + 1) / 2;
    // The needed-1 size is guarded so that a needed of 0 does not wrap to UINT_MAX.
    const unsigned sizes[] = {0, 1, needed == 0 ? 0 : needed - 1, needed, needed + 1,
                              out_choice};
    for (const unsigned out_size : sizes) hex_to_bytes_case(text, count, out_size);
    unsigned char small[8];
    // A count far beyond the text and the 8-byte buffer must be refused.
    check(hex_to_bytes(text.data(), UINT_MAX, small, sizeof small) == 0, "huge count accepted");
    check(hex_to_bytes(nullptr, count, small, sizeof small) == 0, "null hex accepted");
    check(hex_to_bytes(text.data(), count, nullptr, UINT_MAX) == 0, "null output accepted");

    // hex_to_vector, and the hex encoders back to the same bytes.
    const std::vector<unsigned char> bytes = hex_to_vector(text);
    // For text of odd length the vector must be empty.
    check(bytes.empty() || bytes.size() * 2 == text.size(), "hex_to_vector size");
    const std::string hex = buffer_to_hex(text.data(), static_cast<int>(text.size()));
    const unsigned char* first = reinterpret_cast<const unsigned char*>(text.data());
    // Both encoders must produce the same hex for the same bytes.
    check(hex == bytes_to_hex(first, text.size()), "hex encoders disagree");
    check(hex_to_vector(hex) == std::vector<unsigned char>(text.begin(), text.end()),
          "hex round trip");

    // hexbuf_to_vector reads from a vector of exactly the text's size.
    const std::vector<char> chars(text.begin(), text.end());
    const int n = static_cast<int>(chars.size());
    // These counts cover zero, negative values, both sides of 256, both sides of the vector size
    // and the int limits. When n is 0, n-1 is -1.
    const int counts[] = {0, 1, -1, 255, 256, 257, n - 1, n, n + 1, INT_MIN, INT_MAX, count_choice};
    for (const int c : counts) hexbuf_case(chars, c);
    return 0;
}
