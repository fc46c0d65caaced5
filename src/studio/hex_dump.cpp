/*
 * Formats bytes as spaced lower-case hex for diagnostics, stopping after kHexDumpMaxBytes.
 */
#include "studio/hex_dump.h"

#include <algorithm>

namespace tarvo {

std::string hex_dump(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::size_t n = std::min(bytes.size(), kHexDumpMaxBytes);
    std::string out;
    out.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        // High nibble first: {0x0A, 0xFF} gives "0a ff".
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace tarvo
