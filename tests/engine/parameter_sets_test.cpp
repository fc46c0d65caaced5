/*
 * Table tests for two H.264 helpers. find_parameter_sets scans an Annex-B access unit and returns
 * only its SPS and PPS units, each behind a 4-byte start code with trailing zeros dropped, or
 * nullopt when there is none. annexb_sequence_header turns an avcC record into the same Annex-B
 * form, passes data that already starts with a start code through unchanged, and gives nullopt for
 * records that are cut short or hold no units.
 */
#include "engine/parameter_sets.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(FindParameterSets, Table) {
    struct Case {
        const char* what;
        Bytes access_unit;
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {"4-byte start codes: SPS and PPS kept, slice dropped",
         {0, 0, 0, 1, 0x67, 0x64, 0x1f, 0, 0, 0, 1, 0x68, 0xee, 0x3c, 0, 0, 0, 1, 0x65, 0x88},
         Bytes{0, 0, 0, 1, 0x67, 0x64, 0x1f, 0, 0, 0, 1, 0x68, 0xee, 0x3c}},
        {"3-byte start codes give 4-byte ones",
         {0, 0, 1, 0x67, 0x64, 0x1f, 0, 0, 1, 0x68, 0xee, 0x3c, 0, 0, 1, 0x65, 0x88},
         Bytes{0, 0, 0, 1, 0x67, 0x64, 0x1f, 0, 0, 0, 1, 0x68, 0xee, 0x3c}},
        {"NAL type is the low 5 bits (0x27 is an SPS, 0x28 a PPS)",
         {0, 0, 1, 0x27, 1, 0, 0, 1, 0x28, 2}, Bytes{0, 0, 0, 1, 0x27, 1, 0, 0, 0, 1, 0x28, 2}},
        {"trailing zeros of a unit removed", {0, 0, 1, 0x67, 5, 0, 0, 0, 0, 0, 1, 0x65},
         Bytes{0, 0, 0, 1, 0x67, 5}},
        {"PPS at the end of the data", {0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x68, 0xce, 0, 0},
         Bytes{0, 0, 0, 1, 0x68, 0xce}},
        {"no SPS or PPS", {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x65, 0x88}, std::nullopt},
        {"no start code", {0x67, 0x64, 0x00, 0x1f}, std::nullopt},
        {"empty units skipped", {0, 0, 1, 0, 0, 1, 0, 0, 1}, std::nullopt},
        {"too short", {0, 0}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    // EXPECT_EQ compares the optionals themselves, so a case expecting nullopt fails on any
    // returned bytes, even an empty vector.
    for (const auto& c : cases) EXPECT_EQ(find_parameter_sets(c.access_unit), c.expected) << c.what;
}

TEST(AnnexbSequenceHeader, Table) {
    struct Case {
        const char* what;
        Bytes header;
        std::optional<Bytes> expected;
    };
    // In the avcC records, the low five bits of byte 5 give the SPS count (0xe1 → 1, 0xe0 → 0).
    // Each unit follows a 2-byte big-endian length, and a one-byte PPS count comes after the SPS
    // units. So "0, 3" announces a 3-byte SPS, and "0, 9" with one byte left is truncated.
    const Case cases[] = {
        {"avcC with one SPS and one PPS",
         {1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 3, 0x67, 0x64, 0x1f, 1, 0, 2, 0x68, 0xee},
         Bytes{0, 0, 0, 1, 0x67, 0x64, 0x1f, 0, 0, 0, 1, 0x68, 0xee}},
        {"avcC with two PPS", {1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 1, 0x67, 2, 0, 1, 0x68, 0, 1, 0x28},
         Bytes{0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x28}},
        {"Annex-B kept as it is", {0, 0, 0, 1, 0x67, 0x64}, Bytes{0, 0, 0, 1, 0x67, 0x64}},
        {"avcC cut inside a unit", {1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 9, 0x67}, std::nullopt},
        {"avcC cut before the PPS count", {1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 1, 0x67}, std::nullopt},
        {"avcC without units", {1, 0x64, 0, 0x1f, 0xff, 0xe0, 0}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(annexb_sequence_header(c.header), c.expected) << c.what;
}

}  // namespace
}  // namespace tarvo
