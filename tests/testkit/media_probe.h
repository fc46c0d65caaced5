// Reading media files back for the tests: ffprobe's fields and the file's
// top-level MP4 boxes.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testkit/run_tool.h"

namespace tarvo::test {

// The first value of each field that ffprobe prints for `args` (for example
// "-select_streams v:0 -show_entries stream=codec_name").
inline std::map<std::string, std::string> probe(const std::filesystem::path& file, const std::string& args) {
    auto r = run_tool("ffprobe -v error " + args + " -of default=nw=1 " + shell_quote(file.string()));
    std::map<std::string, std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && !out.count(line.substr(0, eq))) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// The packets' times (seconds) of a file's first video ("v") or sound ("a")
// stream, in file order.
inline std::vector<double> packet_times(const std::filesystem::path& file, const char* kind) {
    auto r = run_tool(std::string("ffprobe -v error -select_streams ") + kind +
                      ":0 -show_entries packet=pts_time -of csv=p=0 " + shell_quote(file.string()));
    std::vector<double> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(std::atof(line.c_str()));
    }
    return out;
}

// The first sound stream's codec, rate and channels, as "aac 48000 2".
inline std::string sound_format(const std::filesystem::path& file) {
    auto a = probe(file, "-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels");
    return a["codec_name"] + " " + a["sample_rate"] + " " + a["channels"];
}

// Top-level box types in file order.
inline std::vector<std::string> top_level_boxes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const uint64_t size = std::filesystem::file_size(file);
    std::vector<std::string> types;
    for (uint64_t at = 0; at + 8 <= size;) {
        unsigned char h[16];
        in.seekg(static_cast<std::streamoff>(at));
        in.read(reinterpret_cast<char*>(h), 8);
        uint64_t box = (uint64_t{h[0]} << 24) | (uint64_t{h[1]} << 16) | (uint64_t{h[2]} << 8) | h[3];
        types.emplace_back(reinterpret_cast<char*>(h + 4), 4);
        if (box == 1) {
            in.read(reinterpret_cast<char*>(h + 8), 8);
            box = 0;
            for (int i = 8; i < 16; ++i) box = (box << 8) | h[i];
        }
        if (box < 8) break;
        at += box;
    }
    return types;
}

// Whether the index (moov) comes before the media data (mdat).
inline bool index_first(const std::filesystem::path& file) {
    const auto boxes = top_level_boxes(file);
    std::size_t moov = boxes.size(), mdat = boxes.size();
    for (std::size_t i = boxes.size(); i-- > 0;) {
        if (boxes[i] == "moov") moov = i;
        if (boxes[i] == "mdat") mdat = i;
    }
    return moov < boxes.size() && mdat < boxes.size() && moov < mdat;
}

// The clip's sound decoded to mono 48-kHz floats.
inline std::vector<float> decoded_audio(const std::filesystem::path& clip) {
    auto r = run_tool("ffmpeg -v error -i " + shell_quote(clip.string()) + " -vn -ac 1 -ar 48000 -f f32le -");
    std::vector<float> x(r.out.size() / 4);
    std::memcpy(x.data(), r.out.data(), x.size() * 4);
    return x;
}

// Every decoded frame: its time and its mean luma (at 16 × 9).
inline std::vector<std::pair<double, double>> frame_brightness(const std::filesystem::path& clip) {
    const std::string q = shell_quote(clip.string());
    auto r = run_tool("ffmpeg -v error -i " + q + " -an -vsync passthrough -vf scale=16:9,format=gray -f rawvideo -");
    auto t = run_tool("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " + q);
    std::vector<double> times;
    std::istringstream lines(t.out);
    // One line a frame; the first frame's side data adds lines without a time.
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) times.push_back(std::atof(line.c_str()));
    }
    std::vector<std::pair<double, double>> out;
    for (size_t at = 0, k = 0; at + 144 <= r.out.size() && k < times.size(); at += 144, ++k) {
        double sum = 0;
        for (size_t i = 0; i < 144; ++i) sum += uint8_t(r.out[at + i]);
        out.emplace_back(times[k], sum / 144);
    }
    return out;
}

}  // namespace tarvo::test
