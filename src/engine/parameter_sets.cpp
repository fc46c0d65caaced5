/*
 * Extracts H.264 SPS and PPS units as Annex-B bytes, either by scanning an access unit or by
 * unpacking a codec's sequence header. Both paths put each unit behind a 4-byte start code through
 * append_unit, and both give nothing when no unit was found.
 */
#include "engine/parameter_sets.h"

namespace tarvo {

namespace {
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void append_unit(std::vector<uint8_t>& out, std::span<const uint8_t> unit) {
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), unit.begin(), unit.end());
}
}  // namespace

std::optional<std::vector<uint8_t>> find_parameter_sets(std::span<const uint8_t> data) {
    std::vector<size_t> starts;
    size_t i = 0;
    // Finds each 3-byte start code and records where its unit begins. A 4-byte code is found as
    // its last three bytes, and its leading zero becomes a trailing zero of the unit before.
    while (data.size() - i >= 3) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 3;
        } else {
            ++i;
        }
    }
    std::vector<uint8_t> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t begin = starts[k];
        // A unit ends 3 bytes before the next unit's start, or at the end of the data. Trimming
        // trailing zeros also drops the extra zero of a 4-byte start code.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : data.size();
        while (end > begin && data[end - 1] == 0) --end;
        if (end == begin) continue;
        // The NAL type is the low 5 bits of the unit's first byte: 7 is an SPS, 8 a PPS, and other
        // units are skipped.
        uint8_t type = data[begin] & 0x1F;
        if (type == 7 || type == 8) append_unit(out, data.subspan(begin, end - begin));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::vector<uint8_t>> annexb_sequence_header(std::span<const uint8_t> header) {
    if (header.empty()) return std::nullopt;
    // A first byte other than 1 is taken as Annex-B already and copied unchanged.
    if (header[0] != 1) return std::vector<uint8_t>(header.begin(), header.end());
    // avcC: version, profile, compatibility, level, length size, then the SPS
    // count (low 5 bits) with 16-bit sized units, the PPS count with the same.
    if (header.size() < 6) return std::nullopt;
    std::vector<uint8_t> out;
    size_t pos = 5;
    for (int group = 0; group < 2; ++group) {
        if (pos >= header.size()) return std::nullopt;
        // Only the SPS count is masked; the PPS count uses the whole byte.
        unsigned count = group == 0 ? (header[pos] & 0x1F) : header[pos];
        ++pos;
        for (unsigned n = 0; n < count; ++n) {
            if (header.size() - pos < 2) return std::nullopt;
            // A big-endian 16-bit length: bytes 0x00 0x1A give 26.
            size_t len = (size_t(header[pos]) << 8) | header[pos + 1];
            pos += 2;
            // The checks subtract pos from the size so they cannot overflow, and pos never passes
            // the size.
            if (header.size() - pos < len) return std::nullopt;
            if (len > 0) append_unit(out, header.subspan(pos, len));
            pos += len;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace tarvo
