/*
 * Runs a short live test from the command line. It finds the game window, starts a capture with
 * settings taken from the saved config, and publishes to the given address and key. It then polls
 * the stream status for the given number of seconds. Each outcome goes out as one report line, and
 * every path that started a session ends it through end_session.
 */
#include "app/streamtest.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/paths.h"
#include "app/selftest.h"
#include "engine/game_detection.h"
#include "engine/recording_session.h"
#include "live/stream_control.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDefaultSeconds = 20;
constexpr uint32_t kMaxDelay = 300;

// Stops the session, then gives its stream thread a few seconds to say
// goodbye to the server before the process ends.
void end_session(RecordingSession& session) {
    std::shared_ptr<LiveError> share;
    {
        std::lock_guard lock(session.live->mutex);
        // The error slot is shared with the stream thread, and holding a copy lets the wait below
        // tell when that thread has let go of its own.
        if (session.live->handle) share = session.live->handle->error;
    }
    drop_recording_session(session);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A use count above one means the stream thread still holds the slot. The wait polls every 20
    // ms, gives up after 5 s, and is skipped when no stream handle existed.
    while (share && share.use_count() > 1 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

CaptureSettings streamtest_settings(const Config& config) {
    CaptureSettings s;
    // Clip length is kept within 10 to 300 s and the delay is capped at kMaxDelay: a clip of 5 and
    // a delay of 400 give 10 and 300.
    const uint32_t clip = std::clamp<uint32_t>(config.clip_seconds, 10, 300);
    const uint32_t delay = std::min(config.stream_delay, kMaxDelay);
    // The light profile wins over stream_quality, and any quality other than 1080p60 gets the
    // 720p60 profile.
    if (config.perf == "light") {
        s.fps = 30;
        s.bitrate = 3'500'000;
        s.max_height = 720;
        s.light = true;
    } else if (config.stream_quality == "1080p60") {
        s.fps = 60;
        s.bitrate = 6'000'000;
        s.max_height = 1080;
        s.light = false;
    } else {
        s.fps = 60;
        s.bitrate = 4'500'000;
        s.max_height = 720;
        s.light = false;
    }
    s.clip_seconds = clip;
    // The buffer must hold both a clip and the live delay: clip 30 and delay 120 give 120 s.
    s.buffer_seconds = std::max(clip, delay);
    return s;
}

void run_streamtest(std::span<const std::string> args) {
    const fs::path report_file = data_dir() / "streamtest.txt";
    std::string report;
    auto line = [&](const std::string& text) { selftest_report_line(report, report_file, text); };

    const std::string url = args.size() > 0 ? args[0] : std::string();
    const std::string key = args.size() > 1 ? args[1] : std::string();
    const uint64_t seconds = number_argument_at(args, 2, kDefaultSeconds);

    const Config config = load_config();
    const std::string name = args.size() > 3 ? args[3] : config.game_process;
    const auto window = find_process_window(name);
    if (!window) {
        line("Fenêtre « " + name + " » introuvable");
        return;
    }
    auto started = start_capture(*window, streamtest_settings(config), config.mic);
    if (auto* error = std::get_if<std::string>(&started)) {
        line("Démarrage raté : " + *error);
        return;
    }
    SessionPtr session = std::move(std::get<SessionPtr>(started));
    start_stream(*session, StreamTarget{url, key, std::min(config.stream_delay, kMaxDelay)});

    const auto start = std::chrono::steady_clock::now();
    bool connected_seen = false;
    auto elapsed_seconds = [&] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    };
    // Polls every 250 ms. The first error ends the test early, and the connect time is reported
    // only the first time it is seen.
    while (elapsed_seconds() < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const StreamStatus status = session_stream_status(*session);
        if (status.error) {
            line("Live en échec : " + *status.error);
            end_session(*session);
            return;
        }
        if (status.connected && !connected_seen) {
            connected_seen = true;
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            line("Connecté en " + std::to_string(ms) + " ms");
        }
    }
    size_t packets = 0;
    {
        auto ring = session->ring->lock();
        packets = ring->packets.size();
    }
    line("Fin après " + std::to_string(seconds) + " s, connecté : " + (connected_seen ? "true" : "false") +
         ", images en mémoire : " + std::to_string(packets));
    end_session(*session);
}

}  // namespace tarvo
