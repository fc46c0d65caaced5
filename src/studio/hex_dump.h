// Bytes shown as text in the diagnostic reports.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarvo {

inline constexpr std::size_t kHexDumpMaxBytes = 48;

// The first 48 bytes at most, each as two lower-case hexadecimal digits,
// separated by single spaces; the empty text for no bytes.
std::string hex_dump(std::span<const uint8_t> bytes);

}  // namespace tarvo
