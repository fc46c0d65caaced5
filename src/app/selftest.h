// The capture self-test run from the command line: it records a game window
// for a few seconds, reports on the replay ring, writes the ring and a clip to
// files in the data folder, reads the clip back and reports on what it found.
// Report: selftest.txt; files: selftest.h264, selftest.mp4, selftest.png,
// those of an earlier run removed when a run starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>


namespace tarvo {

// Runs the self-test with the command-line items that follow its option:
// [seconds, default 10] [process name, default the setting game_process].
// Returns once the report is complete; every outcome is in the report.
void run_selftest(std::span<const std::string> args);

// Appends the line and a line feed to the report text, then writes the whole
// text to the report file in place of its content. A failed write leaves the
// file as it was and is not reported.
void selftest_report_line(std::string& report, const std::filesystem::path& file, std::string_view line);

// A number argument of the test modes: decimal digits, optionally after one
// "+", that fit in 64 bits; the fallback for anything else (empty, a sign
// alone, "-", other characters, too large).
uint64_t number_argument(std::string_view text, uint64_t fallback);

// The item at `index` of the arguments read as a number, the fallback when missing.
uint64_t number_argument_at(std::span<const std::string> args, std::size_t index, uint64_t fallback);

// Names as a bracketed list: ["a", "b"]; inside the quotes a double quote or
// a backslash gets a backslash before it and control characters are escaped
// (\n, \r, \t, \0, else \u{hex}); [] for none.
std::string quoted_list(std::span<const std::string> names);

// A value with a point and exactly `decimals` decimals, whatever the locale.
std::string fixed_decimals(double value, int decimals);

// The greatest |s| / 32768 over the signed 16-bit little-endian samples of
// the bytes (an odd last byte is skipped) and `peak`.
double pcm16_peak(std::span<const uint8_t> bytes, double peak);

// The half-size RGB picture of a decoded frame of 4 bytes per pixel (blue,
// green, red, unused): (width / 2) x (height / 2) pixels, the pixel at column
// x of row y taken from offset 2 y stride + 8 x, stride being the buffer
// length / height (a height of 0 counts as 1). A pixel whose bytes lie beyond
// the buffer stays black.
std::vector<uint8_t> half_size_picture(std::span<const uint8_t> buffer, uint32_t width, uint32_t height);

// What the read-back of a clip found.
struct ClipReadback {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t video_packets = 0;
    int64_t max_video_time = 0;  // 100-ns units; 0 without a packet
    uint64_t decoded = 0;        // pictures decoded up to the one kept
    uint64_t aac_packets = 0;
    uint64_t pcm_blocks = 0;
    double peak = 0.0;
    std::optional<std::vector<uint8_t>> picture;  // half size, RGB
};

// Reads a clip back: video packets and their greatest time, audio packets,
// the decoded sound's blocks and peak, and the picture in the middle of the
// video. The error text ("message (0x........)") when the file cannot be read.
std::variant<ClipReadback, std::string> read_back_clip(const std::filesystem::path& path);

// "Relecture : {w}x{h}, {n} images ({d} décodées), {s} s, …" for a read-back.
std::string readback_line(const ClipReadback& r);

}  // namespace tarvo
