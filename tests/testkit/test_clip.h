// Short MP4 clips made by ffmpeg from its own test sources, for the tests
// that need a real clip on disk (library, page, pictures, playback).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarvo::test {

struct TestClipSpec {
    // An ffmpeg lavfi video source, e.g. "testsrc2=size=1280x720:rate=30".
    std::string pattern = "testsrc2=size=640x360:rate=30";
    std::string seconds = "2";
    // The frequency of the sine sound in Hz; no sound track without one.
    std::optional<int> tone_hz = 440;
    // More encoder options, e.g. "-b:v 3M" or "-b:a 128k".
    std::string video_options{};
    std::string audio_options{};
};

// Writes an H.264 (x264, yuv420p) MP4 with AAC sound and its index first,
// like the program's own clips; for a path ending in ".mkv", the same tracks
// in Matroska, like OBS's replays. Nothing when the file was made, else what
// ffmpeg said.
std::optional<std::string> make_test_clip(const std::filesystem::path& path, const TestClipSpec& spec = {});

}  // namespace tarvo::test
