// UTF-8 text helpers for text that comes from the system (file names,
// process paths, window titles): checking and repair of invalid bytes,
// lower-casing, white-space trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

// The text with every invalid UTF-8 sequence (its longest valid prefix, at
// least one byte) replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// True when the text is valid UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// The text lower-cased character by character over the whole of Unicode
// (invalid sequences become U+FFFD first).
std::string lower_utf8(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// Number of characters (code points) of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The first max_chars characters of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace tarvo
