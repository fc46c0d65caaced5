// H.264 sequence and picture parameter sets: finding them in an access unit
// and bringing a codec's sequence header into Annex-B form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvo {

// The SPS and PPS units of one Annex-B access unit, each behind a 4-byte start
// code, in their order; nothing when it holds neither.
std::optional<std::vector<uint8_t>> find_parameter_sets(std::span<const uint8_t> access_unit);

// A codec's sequence header in Annex-B form: an avcC record (first byte 1) is
// unpacked into its parameter sets behind 4-byte start codes; Annex-B bytes
// stay as they are. Nothing for an empty or broken header.
std::optional<std::vector<uint8_t>> annexb_sequence_header(std::span<const uint8_t> header);

}  // namespace tarvo
