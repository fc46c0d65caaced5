// The text of library.json: a strict reader and the exact writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/entry.h"

namespace tarvo {

// Reads the whole text as a library: a JSON array whose elements are objects
// with any of the seven keys (other keys skipped, a repeated key refused) or
// arrays of the values in field order. Nothing when any part is malformed:
// a byte-order mark, text after the array, a null or a fraction where a
// value belongs, a clip_id outside the signed 64-bit range, an engine_clip
// that is not true or false. A missing engine_clip reads as false.
std::optional<std::vector<Entry>> parse_library(std::string_view text);

// The written form: two-space indented JSON, all seven keys of every entry in
// field order, no final line break; "[]" for no entries. Nothing when a text
// is not valid UTF-8.
std::optional<std::string> library_text(const std::vector<Entry>& entries);

}  // namespace tarvo
