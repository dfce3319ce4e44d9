#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// True when text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Length (1 to 4) of the well-formed sequence at text[i], or 0 when the bytes there are not one;
// *invalid_length is then the length of the maximal invalid subsequence (at least 1), the bytes
// that one U+FFFD stands for.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::size_t* invalid_length);

// The longest prefix of text of at most max_bytes bytes that does not end inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Number of code points in well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text);

}  // namespace corvane
