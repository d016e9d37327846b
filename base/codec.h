// Base64 (RFC 4648 alphabet, "=" padding) and lower-case hex codecs.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::string base64_encode(const unsigned char* bytes, int count);
// Never fails: characters outside the alphabet count as 0, a zero byte ends
// its group of three, and 1-3 left-over characters are ignored.
std::string base64_decode(const std::string& text);

std::string bytes_to_hex(const unsigned char* const& bytes, uint64_t count);
std::string buffer_to_hex(const void* bytes, int count);

// Writes (count + 1) / 2 bytes into out and returns that number; 0 on a null
// pointer, count 0, out_size too small, or a non-hex character.
int hex_to_bytes(const char* hex, unsigned count, unsigned char* out, unsigned out_size);
// Empty for odd length or a non-hex character.
std::vector<unsigned char> hex_to_vector(const std::string& hex);
// Reads count characters of hex; empty for count <= 0, count > 256,
// count > hex.size(), odd count or a non-hex character.
std::vector<unsigned char> hexbuf_to_vector(const std::vector<char>& hex, int count);
