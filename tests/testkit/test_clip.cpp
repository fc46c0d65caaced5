/*
 * Builds one ffmpeg command line from the spec, runs it through the shell, and returns ffmpeg's
 * merged output, or a fixed message, when no file results.
 */
#include "testkit/test_clip.h"

#include <cstdio>
#include <system_error>

namespace tarvo::test {

namespace {

// Wraps text as one single-quoted shell word; each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's gives 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

}  // namespace

std::optional<std::string> make_test_clip(const std::filesystem::path& path, const TestClipSpec& spec) {
    std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i " + quoted(spec.pattern);
    // The tone is a second lavfi input, so the sound track and its AAC options appear only when
    // tone_hz is set.
    if (spec.tone_hz) command += " -f lavfi -i sine=frequency=" + std::to_string(*spec.tone_hz) + ":sample_rate=48000";
    command += " -t " + quoted(spec.seconds) + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p";
    if (!spec.video_options.empty()) command += " " + spec.video_options;
    if (spec.tone_hz) {
        command += " -c:a aac";
        if (!spec.audio_options.empty()) command += " " + spec.audio_options;
    }
    // A ".mkv" path gets Matroska, the container of OBS's replays; else MP4.
    if (path.extension() != ".mkv") command += " -movflags +faststart";
    // 2>&1 sends ffmpeg's error text into the pipe, so it can be returned.
    command += " " + quoted(path.string()) + " 2>&1";

    std::string said;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "ffmpeg ne démarre pas";
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) said.append(buf, got);
    const int status = ::pclose(p);
    std::error_code ec;
    // Success needs both a zero exit status and the file existing.
    if (status != 0 || !std::filesystem::exists(path, ec)) return said.empty() ? "ffmpeg a échoué" : said;
    return std::nullopt;
}

}  // namespace tarvo::test
