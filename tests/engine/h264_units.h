// Real H.264 for the clip tests: a test picture encoded by ffmpeg (libx264,
// High profile, no B-frames, an access unit delimiter before each access
// unit) and split into access units the way the encoder hands them over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testkit/run_tool.h"

namespace tarvo::test {

// The Annex-B stream cut before every access unit delimiter (NAL type 9),
// the delimiter's four-byte start code included.
inline std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t>& s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == 9) {
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
        }
    }
    std::vector<std::vector<uint8_t>> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(starts[k]), s.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

// Whether the access unit holds an IDR slice (NAL type 5).
inline bool has_idr_slice(const std::vector<uint8_t>& u) {
    for (std::size_t i = 0; i + 3 < u.size(); ++i) {
        if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1 && (u[i + 3] & 0x1F) == 5) return true;
    }
    return false;
}

// `seconds` of 640×360 at `fps` with a keyframe every second; the parameter
// sets are repeated before each keyframe. Empty when ffmpeg is missing or fails.
inline std::vector<std::vector<uint8_t>> make_h264_units(const std::filesystem::path& dir, int seconds, int fps,
                                                         const std::string& size = "640x360") {
    const auto file = dir / "stream.h264";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=" + std::to_string(fps) +
                            " -t " + std::to_string(seconds) +
                            " -c:v libx264 -preset veryfast -profile:v high -pix_fmt yuv420p -bf 0 -g " + std::to_string(fps) +
                            " -x264-params keyint=" + std::to_string(fps) +
                            ":scenecut=0:repeat-headers=1:aud=1 -f h264 " + shell_quote(file.string()) + " 2>&1";
    if (run_tool(cmd).exit_code != 0) return {};
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return split_access_units(bytes);
}

}  // namespace tarvo::test
