// base64 and hex codecs.
#include "codec.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Hands the string's bytes over as unsigned and its size as the int count that base64_encode
// takes.
std::string enc(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()));
}

// Builds a string from byte values, so test data can hold zero bytes and high bytes that a plain
// literal would end or make hard to read.
std::string bin(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// ---------------------------------------------------------------- base64 encode

struct EncodeCase {
    const char* name;
    std::string bytes;
    std::string text;
};

// Prints only the case name, so a failing parameter is reported by name rather than as raw bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class base_Base64Encode : public testing::TestWithParam<EncodeCase> {};

// Besides the exact text, the length must be a multiple of four, so padding is always written: two
// bytes give three characters and one '='.
TEST_P(base_Base64Encode, GivesStandardPaddedText) {
    const EncodeCase& c = GetParam();
    EXPECT_EQ(enc(c.bytes), c.text);
    EXPECT_EQ(enc(c.bytes).size() % 4, 0u);
}

// The last argument names each instance after its case, so case names must be unique and usable as
// test names.
INSTANTIATE_TEST_SUITE_P(
    Table, base_Base64Encode,
    testing::Values(
        // RFC 4648 section 10 vectors: none, one (==), two (=), three (no padding).
        EncodeCase{"empty", "", ""}, EncodeCase{"one_byte", "f", "Zg=="},
        EncodeCase{"two_bytes", "fo", "Zm8="}, EncodeCase{"three_bytes", "foo", "Zm9v"},
        EncodeCase{"four_bytes", "foob", "Zm9vYg=="}, EncodeCase{"five_bytes", "fooba", "Zm9vYmE="},
        EncodeCase{"six_bytes", "foobar", "Zm9vYmFy"},
        // High bytes taken as unsigned; last two alphabet characters.
        EncodeCase{"high_bytes", bin({0xff, 0xfe, 0xfd}), "//79"},
        EncodeCase{"plus_and_slash", bin({0xfb, 0xff}), "+/8="},
        EncodeCase{"zero_bytes", bin({0, 0, 0}), "AAAA"},
        EncodeCase{"zero_byte_inside", bin({0x41, 0x00, 0x42}), "QQBC"},
        EncodeCase{"one_zero_byte", bin({0}), "AA=="}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// Every count of zero or less, down to INT_MIN, must give empty text.
TEST(base_Base64EncodeEdge, NonPositiveCountGivesEmptyText) {
    const unsigned char bytes[] = {1, 2, 3};
    EXPECT_EQ(base64_encode(bytes, 0), "");
    EXPECT_EQ(base64_encode(bytes, -1), "");
    EXPECT_EQ(base64_encode(bytes, INT_MIN), "");
}

// 300 bytes are 100 groups of three, so 400 characters with no padding, and no CR or LF may appear
// anywhere in them.
TEST(base_Base64EncodeEdge, NoLineBreaksInLongText) {
    const std::string bytes(300, 'x');
    const std::string text = enc(bytes);
    EXPECT_EQ(text.size(), 400u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Zero is left out because the decoder ends a group's output at a zero byte, so a run holding one
// would not come back intact.
TEST(base_Base64EncodeEdge, EveryByteValueRoundTripsWhenNoZeroByte) {
    // All byte values 1..255 at every offset in a group, lengths 1..40.
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (size_t len = 1; len <= 40; ++len) {
        // Stepping start by 37, which is 1 modulo 3, puts each byte value at every position within
        // a three-byte group across the runs.
        for (size_t start = 0; start + len <= all.size(); start += 37) {
            const std::string part = all.substr(start, len);
            ASSERT_EQ(base64_decode(enc(part)), part) << "len " << len << " start " << start;
        }
    }
    // The whole 255-byte run is 85 full groups, so no padding is involved.
    EXPECT_EQ(base64_decode(enc(all)), all);
}

// ---------------------------------------------------------------- base64 decode

struct DecodeCase {
    const char* name;
    std::string text;
    std::string bytes;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class base_Base64Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(base_Base64Decode, GivesBytes) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(base64_decode(c.text), c.bytes);
}

// Only complete four-character groups count, a zero byte ends its group's output while later
// groups still decode, padding may also end a group in the middle of the text, and bytes outside
// the alphabet take a slot as 0. For "Zm-v" the slots are 25, 38, 0 and 47, which gives 66 60 2f.
INSTANTIATE_TEST_SUITE_P(
    Table, base_Base64Decode,
    testing::Values(
        DecodeCase{"empty", "", ""},
        // One to three characters form no group.
        DecodeCase{"one_char", "Z", ""}, DecodeCase{"two_chars", "Zg", ""},
        DecodeCase{"three_chars", "Zg=", ""},
        // Padded encodings come back exactly.
        DecodeCase{"one_byte", "Zg==", "f"}, DecodeCase{"two_bytes", "Zm8=", "fo"},
        DecodeCase{"three_bytes", "Zm9v", "foo"}, DecodeCase{"six_bytes", "Zm9vYmFy", "foobar"},
        DecodeCase{"high_bytes", "//79", bin({0xff, 0xfe, 0xfd})},
        // A zero byte ends its group: 41 00 42 gives 41 only.
        DecodeCase{"zero_byte_ends_group", "QQBC", "A"},
        DecodeCase{"zero_first_byte", "AEFC", ""},
        DecodeCase{"all_zero_group", "AAAA", ""},
        DecodeCase{"zero_group_then_more", "QQBCZm9v", "Afoo"},
        // Two padded groups one after the other: both groups' bytes.
        DecodeCase{"two_padded_groups", "Zg==Zm8=", "ffo"},
        DecodeCase{"padded_then_full", "Zg==Zm9v", "ffoo"},
        // Without padding the last one or two bytes are lost.
        DecodeCase{"unpadded_one_lost", "Zm9vYg", "foo"},
        DecodeCase{"unpadded_two_lost", "Zm9vYmE", "foo"},
        // Trailing line break: a left-over group of one, ignored.
        DecodeCase{"trailing_newline", "Zm9v\n", "foo"},
        DecodeCase{"trailing_crlf", "Zm9v\r\n", "foo"},
        // Characters outside the alphabet take a slot with value 0 (not skipped).
        DecodeCase{"dash_is_zero", "Zm-v", bin({0x66, 0x60, 0x2f})},
        DecodeCase{"underscore_is_zero", "Zm_v", bin({0x66, 0x60, 0x2f})},
        DecodeCase{"space_is_zero", "Zm v", bin({0x66, 0x60, 0x2f})},
        DecodeCase{"nul_char_is_zero", std::string("Zm\0v", 4), bin({0x66, 0x60, 0x2f})},
        DecodeCase{"high_char_is_zero", "Zm\xc3v", bin({0x66, 0x60, 0x2f})},
        DecodeCase{"equals_inside_is_zero", "Zm=v", bin({0x66, 0x60, 0x2f})},
        DecodeCase{"space_shifts_groups", "Zm9 vYmFy", "fo@\xbd\x89\x85"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Each byte outside the alphabet, plus NUL, must decode exactly as 'A' would in the same slot.
TEST(base_Base64DecodeEdge, NonAlphabetCharacterDecodesLikeA) {
    // Every byte outside the alphabet counts as the value 0, exactly as 'A'.
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int c = 0; c < 256; ++c) {
        if (c != 0 && alphabet.find(static_cast<char>(c)) != std::string::npos) continue;
        std::string text = "Zm9vZmXv";
        // The replaced character is the seventh, in the second group, and the expected text has
        // 'A' there; that group gives 66 60 2f, with no zero byte that would end it early.
        text[6] = static_cast<char>(c);
        ASSERT_EQ(base64_decode(text), base64_decode("Zm9vZmAv")) << "char " << c;
    }
}

// 90 bytes from '!' upward hold no zero byte and encode to 30 groups, or 120 characters.
TEST(base_Base64DecodeEdge, LineBreakAfter76thCharacterCorruptsLongEncoding) {
    std::string bytes;
    for (int i = 0; i < 90; ++i) bytes.push_back(static_cast<char>('!' + i));
    const std::string text = enc(bytes);
    ASSERT_GT(text.size(), 76u);
    std::string wrapped = text;
    // A newline in the middle moves every later character into a different slot of its group, so
    // the decoded bytes differ from the input; after the last group it only leaves a one-character
    // remainder that is dropped.
    wrapped.insert(76, "\n");
    EXPECT_NE(base64_decode(wrapped), bytes);
    // One line break at the very end of a complete encoding is ignored.
    EXPECT_EQ(base64_decode(text + "\n"), bytes);
}

// A multi-line request with quotes and high bytes must come back byte for byte.
TEST(base_Base64DecodeEdge, JsonRequestRoundTrips) {
    const std::string json = "{\n    \"req_cmd\": \"req_getMouseInfo\",\n    \"userId\": \"\xe4\xb8\xad\"\n}";
    EXPECT_EQ(base64_decode(enc(json)), json);
}

// ---------------------------------------------------------------- hex encoders

TEST(base_HexEncode, BytesAndBufferGiveLowerCaseTwoDigits) {
    const unsigned char bytes[] = {0x00, 0x0f, 0x10, 0xff};
    const unsigned char* p = bytes;
    EXPECT_EQ(bytes_to_hex(p, 4), "000f10ff");
    EXPECT_EQ(buffer_to_hex(bytes, 4), "000f10ff");
}

TEST(base_HexEncode, CountZeroGivesEmptyText) {
    const unsigned char bytes[] = {0xab};
    const unsigned char* p = bytes;
    EXPECT_EQ(bytes_to_hex(p, 0), "");
    EXPECT_EQ(buffer_to_hex(bytes, 0), "");
}

// The expected text is built with %02x for all 256 values, so both encoders must give lower case
// and two digits for each byte.
TEST(base_HexEncode, EveryByteValue) {
    unsigned char bytes[256];
    std::string expected;
    for (int b = 0; b < 256; ++b) {
        bytes[b] = static_cast<unsigned char>(b);
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        expected += two;
    }
    const unsigned char* p = bytes;
    EXPECT_EQ(bytes_to_hex(p, 256), expected);
    EXPECT_EQ(buffer_to_hex(bytes, 256), expected);
}

// Bytes after the count must not appear: a count of 2 over 12 34 56 gives "1234".
TEST(base_HexEncode, OnlyCountBytesAreRead) {
    const unsigned char bytes[] = {0x12, 0x34, 0x56};
    const unsigned char* p = bytes;
    EXPECT_EQ(bytes_to_hex(p, 2), "1234");
    EXPECT_EQ(buffer_to_hex(bytes, 1), "12");
}

// ---------------------------------------------------------------- hex_to_bytes

struct HexToBytesCase {
    const char* name;
    const char* hex;   // may be null
    // The count is unsigned, so UINT_MAX can be passed to check the needed-size sum for
    // wrap-around.
    unsigned count;
    unsigned out_size;
    bool out_null;
    int result;
    // All four output bytes are compared after the call, so each case also shows which bytes a
    // refusal or a partial decode leaves untouched.
    std::vector<int> out;  // the 4-byte output buffer afterwards (starts as EE EE EE EE)
};

void PrintTo(const HexToBytesCase& c, std::ostream* os) { *os << c.name; }

class base_HexToBytes : public testing::TestWithParam<HexToBytesCase> {};

TEST_P(base_HexToBytes, ResultAndBuffer) {
    const HexToBytesCase& c = GetParam();
    unsigned char out[4] = {0xee, 0xee, 0xee, 0xee};
    // When out_null is set a null output pointer is passed while out_size still claims room.
    const int result = hex_to_bytes(c.hex, c.count, c.out_null ? nullptr : out, c.out_size);
    EXPECT_EQ(result, c.result);
    std::vector<int> got(out, out + 4);
    EXPECT_EQ(got, c.out);
}

// The fill value of output bytes that the call must not touch.
constexpr int E = 0xee;

// The needed size is (count + 1) / 2, so "abc" needs 2 and an out_size of 1 is refused before
// anything is written; an odd last digit fills the high nibble, 'c' giving 0xc0. The high nibble
// is stored before the low digit is checked, so "4g" leaves 0x40 and "0x12" leaves 0x00. The
// characters just outside 0-9, A-F and a-f are probed one by one.
INSTANTIATE_TEST_SUITE_P(
    Table, base_HexToBytes,
    testing::Values(
        HexToBytesCase{"two_bytes", "00ff", 4, 4, false, 2, {0x00, 0xff, E, E}},
        HexToBytesCase{"upper_case", "ABCD", 4, 4, false, 2, {0xab, 0xcd, E, E}},
        HexToBytesCase{"mixed_case", "aBcD", 4, 4, false, 2, {0xab, 0xcd, E, E}},
        HexToBytesCase{"digit_bounds", "09af", 4, 2, false, 2, {0x09, 0xaf, E, E}},
        HexToBytesCase{"letter_bounds", "AF", 2, 1, false, 1, {0xaf, E, E, E}},
        // Three characters: 2, the last digit in the high nibble of the second byte.
        HexToBytesCase{"odd_count", "abc", 3, 4, false, 2, {0xab, 0xc0, E, E}},
        HexToBytesCase{"odd_count_exact_size", "abc", 3, 2, false, 2, {0xab, 0xc0, E, E}},
        HexToBytesCase{"one_char", "7", 1, 1, false, 1, {0x70, E, E, E}},
        // Only count characters are read.
        HexToBytesCase{"count_shorter_than_text", "1234zz", 4, 4, false, 2, {0x12, 0x34, E, E}},
        // Refusals: nothing written.
        HexToBytesCase{"out_size_too_small", "abc", 3, 1, false, 0, {E, E, E, E}},
        HexToBytesCase{"out_size_zero", "ab", 2, 0, false, 0, {E, E, E, E}},
        HexToBytesCase{"count_zero", "ab", 0, 4, false, 0, {E, E, E, E}},
        HexToBytesCase{"null_hex", nullptr, 2, 4, false, 0, {E, E, E, E}},
        HexToBytesCase{"null_out", "ab", 2, 4, true, 0, {E, E, E, E}},
        // (count + 1) / 2 must not wrap to 0 for the largest count.
        HexToBytesCase{"huge_count_refused", "12", UINT_MAX, 1, false, 0, {E, E, E, E}},
        // A bad character ends the call with 0; bytes already written stay.
        HexToBytesCase{"bad_second_char", "4g", 2, 4, false, 0, {0x40, E, E, E}},
        HexToBytesCase{"bad_first_char", "g4", 2, 4, false, 0, {E, E, E, E}},
        HexToBytesCase{"bad_third_char", "12x4", 4, 4, false, 0, {0x12, E, E, E}},
        HexToBytesCase{"bad_fourth_char", "123 ", 4, 4, false, 0, {0x12, 0x30, E, E}},
        HexToBytesCase{"colon_after_nine", ":0", 2, 4, false, 0, {E, E, E, E}},
        HexToBytesCase{"slash_before_zero", "/0", 2, 4, false, 0, {E, E, E, E}},
        HexToBytesCase{"at_before_A", "@0", 2, 4, false, 0, {E, E, E, E}},
        HexToBytesCase{"G_after_F", "G0", 2, 4, false, 0, {E, E, E, E}},
        HexToBytesCase{"backtick_before_a", "`0", 2, 4, false, 0, {E, E, E, E}},
        HexToBytesCase{"prefix_0x", "0x12", 4, 4, false, 0, {0x00, E, E, E}}),
    [](const testing::TestParamInfo<HexToBytesCase>& info) { return std::string(info.param.name); });

// "0123456789ABCDEF" gives 01 23 45 67 89 ab cd ef in either case, 8 bytes with 0xef last.
TEST(base_HexToBytesEdge, UpperAndLowerCaseGiveSameBytes) {
    unsigned char a[8] = {}, b[8] = {};
    EXPECT_EQ(hex_to_bytes("0123456789ABCDEF", 16, a, 8), 8);
    EXPECT_EQ(hex_to_bytes("0123456789abcdef", 16, b, 8), 8);
    EXPECT_EQ(std::memcmp(a, b, 8), 0);
    EXPECT_EQ(a[7], 0xef);
}

// ---------------------------------------------------------------- vector decoders

using Bytes = std::vector<unsigned char>;

// One row for hex_to_vector: the text and the bytes expected, which are empty when the text is
// refused.
struct HexVectorCase {
    const char* name;
    std::string hex;
    Bytes bytes;
};

void PrintTo(const HexVectorCase& c, std::ostream* os) { *os << c.name; }

class base_HexToVector : public testing::TestWithParam<HexVectorCase> {};

TEST_P(base_HexToVector, GivesBytes) {
    const HexVectorCase& c = GetParam();
    EXPECT_EQ(hex_to_vector(c.hex), c.bytes);
}

// hex_to_vector refuses odd lengths and any non-hex character, even an embedded NUL or a space, by
// returning no bytes at all rather than a partial result.
INSTANTIATE_TEST_SUITE_P(
    Table, base_HexToVector,
    testing::Values(HexVectorCase{"empty", "", {}},
                    HexVectorCase{"two_bytes", "00ff", {0x00, 0xff}},
                    HexVectorCase{"upper_case", "ABcd", {0xab, 0xcd}},
                    HexVectorCase{"odd_length", "abc", {}},
                    HexVectorCase{"one_char", "a", {}},
                    HexVectorCase{"non_hex_first", "g0", {}},
                    HexVectorCase{"non_hex_last", "000g", {}},
                    HexVectorCase{"embedded_nul", std::string("00\0" "0", 4), {}},
                    HexVectorCase{"space", "00 1", {}}),
    [](const testing::TestParamInfo<HexVectorCase>& info) { return std::string(info.param.name); });

// 32 characters give 16 bytes, and buffer_to_hex gives back the same text because it is already
// lower case.
TEST(base_HexToVectorEdge, KeyIdRoundTripsThroughBufferToHex) {
    const std::string key_id = "00112233445566778899aabbccddeeff";
    const Bytes bytes = hex_to_vector(key_id);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[15], 0xff);
    EXPECT_EQ(buffer_to_hex(bytes.data(), 16), key_id);
    // Upper-case input decodes to the same bytes, re-encoded in lower case.
    EXPECT_EQ(hex_to_vector("00112233445566778899AABBCCDDEEFF"), bytes);
}

// Copies the text into the vector of char that hexbuf_to_vector takes, with no terminating NUL.
std::vector<char> chars(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

// Makes 2 * bytes lower-case hex characters from (i * 7 + 3) mod 256, so "03", "0a" and "11" come
// first and neighbouring bytes differ.
std::string hex_of_count(size_t bytes) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < bytes; ++i) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>((i * 7 + 3) & 0xff));
        s += two;
    }
    return s;
}

// A count of half the characters decodes only the first 32 bytes, which must equal the head of the
// full result.
TEST(base_HexbufToVector, ReadsCountCharacters) {
    const std::string hex = hex_of_count(64);  // 128 characters, as the secure element hands them over
    const Bytes all = hexbuf_to_vector(chars(hex), 128);
    ASSERT_EQ(all.size(), 64u);
    EXPECT_EQ(bytes_to_hex(static_cast<const unsigned char*>(all.data()), all.size()), hex);
    const Bytes half = hexbuf_to_vector(chars(hex), 64);
    ASSERT_EQ(half.size(), 32u);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 32), half);
}

TEST(base_HexbufToVector, CharactersAfterCountAreNotRead) {
    EXPECT_EQ(hexbuf_to_vector(chars("abCDzz"), 4), (Bytes{0xab, 0xcd}));
}

// 256 characters is the largest count accepted, even when the vector holds more; from 257 up the
// result is empty rather than cut short.
TEST(base_HexbufToVector, CountAtTheWorkAreaBound) {
    const std::string hex = hex_of_count(128);  // 256 characters
    EXPECT_EQ(hexbuf_to_vector(chars(hex), 256).size(), 128u);
    const std::string longer = hex_of_count(150);  // 300 characters
    EXPECT_EQ(hexbuf_to_vector(chars(longer), 256).size(), 128u);
    EXPECT_TRUE(hexbuf_to_vector(chars(longer), 257).empty());
    EXPECT_TRUE(hexbuf_to_vector(chars(longer), 300).empty());
    EXPECT_TRUE(hexbuf_to_vector(chars(longer), INT_MAX).empty());
}

// Counts of zero or less, counts beyond the 10 characters held, odd counts and an empty vector all
// give no bytes, while the full 10 give 5.
TEST(base_HexbufToVector, RefusedCounts) {
    const std::vector<char> hex = chars("0011223344");
    EXPECT_TRUE(hexbuf_to_vector(hex, 0).empty());
    EXPECT_TRUE(hexbuf_to_vector(hex, -1).empty());
    EXPECT_TRUE(hexbuf_to_vector(hex, INT_MIN).empty());
    EXPECT_TRUE(hexbuf_to_vector(hex, 12).empty());  // above the vector's size
    EXPECT_TRUE(hexbuf_to_vector(hex, 3).empty());   // odd
    EXPECT_TRUE(hexbuf_to_vector({}, 2).empty());
    EXPECT_EQ(hexbuf_to_vector(hex, 10).size(), 5u);
}

// One non-hex character in the counted range, here 'g' or a NUL, empties the whole result.
TEST(base_HexbufToVector, NonHexCharacterGivesEmptyVector) {
    EXPECT_TRUE(hexbuf_to_vector(chars("00g0"), 4).empty());
    EXPECT_TRUE(hexbuf_to_vector(chars(std::string("0\0" "00", 4)), 4).empty());
}

}  // namespace
