// How often a piece occurs in a text that a test captured (overlaps count).
#pragma once

#include <cstddef>
#include <string>

inline size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}
