/*
 * Runs the capture self-test and reports each step as a line of selftest.txt, which is rewritten
 * in full after every line, so a run that stops midway still leaves every line it reached. The run
 * first removes an earlier run's files and lists the hardware encoders. It then records the named
 * or configured game window for the asked seconds and dumps the replay ring to selftest.h264. Next
 * it saves selftest.mp4, reads it back through three separate opens of the file, and writes the
 * middle picture at half size to selftest.png. Any failure is reported and ends the run, and a
 * started session is dropped first.
 */
#include "app/selftest.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <thread>

#include "core/config.h"
#include "core/paths.h"
#include "engine/clip_publish.h"
#include "engine/clip_writer.h"
#include "engine/engine_settings.h"
#include "engine/game_detection.h"
#include "engine/h264_encoder.h"
#include "engine/parameter_sets.h"
#include "engine/png_writer.h"
#include "engine/recording_session.h"
#include "platform/clip_readback.h"
#include "platform/file_bytes.h"
#include "platform/file_replace.h"
#include "platform/mp4_source.h"
#include "studio/hex_dump.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDefaultSeconds = 10;
// Handed to save_clip as its seconds argument; the clip cannot hold more than the `seconds` the
// test recorded.
constexpr uint32_t kSaveSeconds = 300;
// Packet and sample times are in 100-ns ticks; a span of 95'000'000 ticks is reported as "9.50 s".
constexpr double kTicksPerSecond = 10'000'000.0;

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Sleeps whole seconds in steps of a day at most, so any 64-bit count is safe.
void sleep_seconds(uint64_t seconds) {
    constexpr uint64_t kStep = 86'400;
    while (seconds > 0) {
        const uint64_t step = std::min(seconds, kStep);
        std::this_thread::sleep_for(std::chrono::seconds(step));
        seconds -= step;
    }
}

// A missing or unreadable clip reports 0 octets instead of stopping the report.
uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

// Reports the ring and writes its packets to `h264`. The packets (shared
// bytes) and the header are copied under the ring's lock, so that recording
// never waits for the report's file writes.
void report_ring(ReplayRing& ring, const fs::path& h264, const std::function<void(const std::string&)>& line) {
    std::deque<EncodedPacket> packets;
    std::optional<std::vector<uint8_t>> header;
    {
        auto state = ring.lock();
        packets.assign(state->packets.begin(), state->packets.end());
        header = state->header;
    }
    // Counts keyframes among the copied packets; a ring without any keyframe reports 0 clés.
    const auto keys = std::count_if(packets.begin(), packets.end(), [](const EncodedPacket& p) { return p.keyframe; });
    double span = 0.0;
    if (!packets.empty()) {
        // The span is the last packet's time minus the first's, so a single packet gives 0.00 s;
        // front 0 and back 95'000'000 give 9.50 s.
        span = (static_cast<double>(packets.back().time) - static_cast<double>(packets.front().time)) / kTicksPerSecond;
    }
    line("Tampon : " + std::to_string(packets.size()) + " images, " + std::to_string(keys) + " clés, " +
         fixed_decimals(span, 2) + " s, en-tête " + std::to_string(header ? header->size() : 0) + " octets");
    if (header) line("En-tête : " + hex_dump(*header));
    // Only the first three packets are dumped in hex, to keep the report short.
    for (size_t i = 0; i < packets.size() && i < 3; ++i) {
        const EncodedPacket& p = packets[i];
        // A packet without data shows as 0 octets instead of being skipped, so the listing still
        // matches the ring.
        const std::span<const uint8_t> bytes = p.data ? std::span<const uint8_t>(*p.data) : std::span<const uint8_t>();
        line("Image t=" + std::to_string(p.time) + " clé=" + bool_text(p.keyframe) + " " + std::to_string(bytes.size()) +
             " octets : " + hex_dump(bytes));
    }
    std::vector<std::span<const uint8_t>> pieces;
    // One more slot than there are packets, for the header that may be put first.
    pieces.reserve(packets.size() + 1);
    // Encoders that keep the parameter sets out of band give keyframes
    // without them; the dump then starts with the header, so it plays alone.
    if (header && !packets.empty() && packets.front().data && !find_parameter_sets(*packets.front().data)) {
        pieces.emplace_back(*header);
    }
    for (const EncodedPacket& p : packets) {
        // Packets without data are left out of the dump file.
        if (p.data) pieces.emplace_back(*p.data);
    }
    (void)write_file_bytes(h264, pieces, false);  // the dump is best effort
}

}  // namespace

void selftest_report_line(std::string& report, const fs::path& file, std::string_view line) {
    report.append(line);
    report += '\n';
    std::error_code ec;
    fs::path temp = file;
    temp += ".tmp";
    // Read and write for the owner, read for group and others (rw-r--r--).
    constexpr auto kMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    // When the replacement fails, a leftover temp file is removed; `ec` swallows a removal error,
    // so a report line never throws.
    if (!platform::replace_file(file, temp, report, kMode).ok()) fs::remove(temp, ec);
}

uint64_t number_argument(std::string_view text, uint64_t fallback) {
    // Only one leading "+" is dropped: "+5" gives 5, while "++5" leaves "+5", which from_chars
    // refuses, so the fallback is returned.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fallback;
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    // For an unsigned type from_chars takes no sign, so "-3" fails, and a value past 64 bits gives
    // result_out_of_range; both return the fallback.
    auto [at, ec] = std::from_chars(text.data(), end, value, 10);
    // Trailing characters are refused: "12s" stops parsing at 's', so `at` is not `end` and the
    // fallback is returned.
    if (ec != std::errc() || at != end) return fallback;
    return value;
}

uint64_t number_argument_at(std::span<const std::string> args, std::size_t index, uint64_t fallback) {
    return index < args.size() ? number_argument(args[index], fallback) : fallback;
}

std::string quoted_list(std::span<const std::string> names) {
    std::string out = "[";
    for (size_t n = 0; n < names.size(); ++n) {
        if (n > 0) out += ", ";
        out += '"';
        const std::string& name = names[n];
        for (size_t i = 0; i < name.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            char hex[16];
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == 0) {
                out += "\\0";
            } else if (c < 0x20 || c == 0x7F) {
                std::snprintf(hex, sizeof hex, "\\u{%x}", c);
                out += hex;
            } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
                // U+0080..U+009F, the second range of control characters.
                std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned char>(name[i + 1]));
                out += hex;
                // Skips the continuation byte just written out as hex.
                ++i;
            } else {
                // Every other byte is copied unchanged, including the bytes of other UTF-8
                // sequences.
                out += static_cast<char>(c);
            }
        }
        out += '"';
    }
    return out + "]";
}

std::string fixed_decimals(double value, int decimals) {
    char buf[400];
    // to_chars ignores the locale, so the point is always '.'. Fixed notation of the largest
    // double needs 309 digits before the point, which fits in 400 characters with a few decimals.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    // A result that does not fit the buffer gives "0".
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

double pcm16_peak(std::span<const uint8_t> bytes, double peak) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Little-endian samples: bytes 00 80 form 0x8000, which is -32768 and gives 1.0; FF 7F
        // form 32767, which gives about 0.99997.
        const auto s = static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
        peak = std::max(peak, std::abs(static_cast<int>(s)) / 32768.0);
    }
    return peak;
}

std::vector<uint8_t> half_size_picture(std::span<const uint8_t> buffer, uint32_t width, uint32_t height) {
    const uint64_t out_w = width / 2, out_h = height / 2;
    // The stride comes from the buffer length, so row padding is allowed: 1920x1080 frames of
    // 8'294'400 bytes give a stride of 7680.
    const uint64_t stride = buffer.size() / std::max<uint32_t>(height, 1);
    std::vector<uint8_t> rgb(out_w * out_h * 3, 0);
    for (uint64_t y = 0; y < out_h; ++y) {
        for (uint64_t x = 0; x < out_w; ++x) {
            // Takes every other pixel of every other row: 2y rows down and 8x bytes (two 4-byte
            // pixels) across. With a stride of 7680, y=1 and x=3 give 15384.
            const uint64_t at = 2 * y * stride + 8 * x;
            if (at + 2 >= buffer.size()) continue;
            uint8_t* px = &rgb[(y * out_w + x) * 3];
            // The source bytes are blue, green, red, so they are written in reverse order to give
            // RGB.
            px[0] = buffer[at + 2];
            px[1] = buffer[at + 1];
            px[2] = buffer[at];
        }
    }
    return rgb;
}

std::variant<ClipReadback, std::string> read_back_clip(const fs::path& path) {
    ClipReadback r;

    // The compressed packets: video, then sound.
    auto opened = platform::open_mp4_source(path);
    // The file is opened three times in turn, for the packets, the sound and the picture. Each
    // source is released before the next is opened.
    if (!opened) return opened.error().text();
    std::unique_ptr<platform::Mp4Source> packets = std::move(*opened);
    bool any_video = false;
    for (;;) {
        auto read = packets->read_sample(platform::MediaTrack::Kind::Video);
        // A read error on the video track fails the whole read-back, unlike the audio count below.
        if (!read) return read.error().text();
        const std::optional<platform::OwnedSample>& sample = *read;
        if (!sample) break;
        ++r.video_packets;
        // The first sample sets the time and later samples can only raise it, so out-of-order
        // times still give the greatest.
        r.max_video_time = any_video ? std::max(r.max_video_time, sample->time) : sample->time;
        any_video = true;
    }
    for (;;) {
        auto sample = packets->read_sample(platform::MediaTrack::Kind::Audio);
        if (!sample || !*sample) break;  // a failure ends the count
        ++r.aac_packets;
    }
    packets.reset();

    // The decoded sound; a clip that gives none counts 0 blocks and a peak of 0.
    auto sound_decoder = platform::open_clip_decoder(path);
    if (!sound_decoder) return sound_decoder.error().text();
    std::unique_ptr<platform::ClipDecoder> sound = std::move(*sound_decoder);
    // A clip whose sound cannot be decoded to PCM keeps 0 blocks and a peak of 0 instead of
    // failing.
    if (sound->decode_audio_pcm16().ok()) {
        for (;;) {
            auto block = sound->read_block();
            // A read error or the end of the sound stops the count in the same way.
            if (!block || !*block) break;
            r.peak = pcm16_peak(**block, r.peak);
            ++r.pcm_blocks;
        }
    }
    sound.reset();

    // The picture in the middle of the video.
    auto video_decoder = platform::open_clip_decoder(path);
    if (!video_decoder) return video_decoder.error().text();
    std::unique_ptr<platform::ClipDecoder> video = std::move(*video_decoder);
    auto size = video->decode_video_rgb32();
    if (!size) return size.error().text();
    r.width = size->width;
    r.height = size->height;
    // Half the packet count picks the middle: 601 packets give 300, so the picture comes from the
    // 301st decoded frame. With 0 packets the first frame is kept.
    const uint64_t wanted = r.video_packets / 2;
    for (uint64_t position = 0;; ++position) {
        auto read = video->read_block();
        if (!read) return read.error().text();
        const std::optional<std::vector<uint8_t>>& frame = *read;
        // When the decoder ends before `wanted`, no picture is kept and `decoded` counts what was
        // decoded.
        if (!frame) break;
        ++r.decoded;
        if (position >= wanted) {
            r.picture = half_size_picture(*frame, r.width, r.height);
            break;
        }
    }
    return r;
}

std::string readback_line(const ClipReadback& r) {
    return "Relecture : " + std::to_string(r.width) + "x" + std::to_string(r.height) + ", " +
           std::to_string(r.video_packets) + " images (" + std::to_string(r.decoded) + " décodées), " +
           fixed_decimals(static_cast<double>(r.max_video_time) / kTicksPerSecond, 2) + " s, " +
           std::to_string(r.aac_packets) + " paquets AAC, " + std::to_string(r.pcm_blocks) + " blocs PCM, crête son " +
           fixed_decimals(r.peak, 3);
}

void run_selftest(std::span<const std::string> args) {
    const fs::path data = data_dir();
    const fs::path report_file = data / "selftest.txt";
    std::string report;
    // Each call appends to `report` and rewrites the report file, so the file is complete up to
    // the latest step.
    auto line = [&](const std::string& text) { selftest_report_line(report, report_file, text); };
    // What lies beside this run's report is this run's: an earlier run's results go first.
    for (const char* name : {"selftest.h264", "selftest.mp4", "selftest.mp4.part", "selftest.mp4.tmp", "selftest.png"})
        remove_own_file(data / name);

    // The first item is the seconds to record: "abc" or a missing item gives 10.
    const uint64_t seconds = number_argument_at(args, 0, kDefaultSeconds);
    line("Encodeurs : " + quoted_list(probe_hw_encoders()));

    const Config config = load_config();
    // A second item names the process and overrides the setting.
    const std::string name = args.size() > 1 ? args[1] : config.game_process;
    const auto window = find_process_window(name);
    if (!window) {
        line("Fenêtre « " + name + " » introuvable");
        return;
    }

    auto started = start_capture(*window, derive_capture_settings(config, std::nullopt), config.mic);
    // start_capture gives either a session or the error text.
    if (auto* error = std::get_if<std::string>(&started)) {
        line("Démarrage raté : " + *error);
        return;
    }
    SessionPtr session = std::move(std::get<SessionPtr>(started));
    line("Enregistrement " + std::to_string(seconds) + " s avec " + session_encoder_name(*session));
    // The recording runs while this thread sleeps.
    sleep_seconds(seconds);

    // A stop reason means the capture ended during the sleep; the session is dropped before
    // returning.
    if (auto reason = session_stop_reason(*session)) {
        line("Échec pendant l'enregistrement : " + *reason);
        drop_recording_session(*session);
        return;
    }
    // The ring is dumped while the session is still live, before the save.
    report_ring(*session->ring, data / "selftest.h264", line);

    const fs::path clip = data / "selftest.mp4";
    const auto save_start = std::chrono::steady_clock::now();
    // Only the save is timed; `failed` holds the error text when it fails.
    auto failed = save_clip(clip_source(*session), clip, kSaveSeconds);
    const auto elapsed = std::chrono::steady_clock::now() - save_start;
    if (failed) {
        line("Écriture ratée : " + *failed);
        drop_recording_session(*session);
        return;
    }
    line("Clip écrit en " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
         " ms, " + std::to_string(file_size_or_zero(clip)) + " octets");
    // The session is dropped and released once the clip is on disk, before the read-back opens the
    // file.
    drop_recording_session(*session);
    session.reset();

    auto readback = read_back_clip(clip);
    if (auto* error = std::get_if<std::string>(&readback)) {
        line("Relecture ratée : " + *error);
        return;
    }
    const ClipReadback& r = std::get<ClipReadback>(readback);
    line(readback_line(r));
    // There is a picture only when a frame at or past the middle was decoded.
    if (r.picture) {
        const fs::path png = data / "selftest.png";
        (void)write_png(png, r.width / 2, r.height / 2, *r.picture);  // best effort
        line("Image : " + png.string());
    }
}

}  // namespace tarvo
