// Starting, cancelling and stopping the live stream: the one decision point
// toggle_stream, the start worker that asks the site for the ingest, the
// stop request and the ping thread that keeps the site informed while live.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/sleeper.h"
#include "core/config.h"
#include "bus/engine_event.h"
#include "bus/event_proxy.h"
#include "site/stream_state.h"

namespace tarvo {

inline constexpr const char* kLaunchGameFirst = "Lance d'abord ton jeu : le stream démarre avec lui.";
inline constexpr const char* kStreamCutBySite = "Ton stream a été coupé par Orvane.";
inline constexpr uint32_t kMaxStreamDelay = 300;

// What toggle_stream works with.
struct StreamControl {
    StreamStatePtr stream;
    SharedConfigPtr config;
    Sender<EngineCommand> engine;
    EventProxyPtr proxy;
    // Opens (or brings forward) the main window.
    std::function<void()> show_main_window;
    // The display name of the game found for the process setting, or "".
    std::function<std::string(std::string_view game_process)> detect_game_name;
};

// True when the site's stream information says the streamer may go live:
// "configured" true, "status" "approved" and a text at "twitch"."login".
bool streamer_ready(const nlohmann::json& info);

// Starts, cancels or stops the stream, or asks the page to open its stream
// settings when the streamer is not ready. A start while the work gate is
// closed (the program ends, an update takes over) is refused with a notice. Runs on the UI thread; makes no
// request itself. recording: the engine's last reported recording flag;
// engine_status: the engine's last reported status text. With OBS as the
// engine and not recording, the start waits: the notification says why, with
// OBS's own status ("OBS : Mot de passe OBS refusé"…) when it reported one,
// else kLaunchGameFirst.
void toggle_stream(StreamControl& control, bool recording, std::string_view engine_status = {});

// The live's pass of the work gate, taken when the start was asked for,
// goes with the start to the engine, which holds it while the live runs; a
// start that ends earlier lets it go.
void spawn_stream_start(SharedConfigPtr config, StreamStatePtr stream, std::string game, Sender<EngineCommand> engine,
                        EventProxyPtr proxy, SharedWorkPass pass = nullptr);
void stream_start_worker(SharedConfig& config, StreamState& stream, const std::string& game,
                         Sender<EngineCommand>& engine, EventProxy& proxy, SharedWorkPass pass = nullptr);

// The site learns that the stream ended; every outcome is ignored.
void stream_stop_worker(const std::string& token);
void spawn_stream_stop(std::string token);

// "45 s", "1 min", "2 min 5 s".
std::string stream_delay_text(uint32_t seconds);

void spawn_stream_ping(SharedConfigPtr config, StreamStatePtr stream, EventProxyPtr proxy);
// Every 30 s (waiting first) while live: "/stream/ping" with the game; a reply
// with "stop" true posts StreamStopped. Runs until the sleeper says to end.
void stream_ping_thread(SharedConfig& config, StreamState& stream, EventProxy& proxy, Sleeper& sleeper);
// One round after the wait.
void stream_ping_round(SharedConfig& config, StreamState& stream, EventProxy& proxy);

}  // namespace tarvo
