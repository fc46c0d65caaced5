// The OBS engine loop: on an identified connection it keeps OBS's replay
// buffer running, turns clip and live commands into OBS requests, turns
// OBS's output events into engine events and notices a lost connection.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/work_gate.h"
#include "base/channel.h"
#include "base/sleeper.h"
#include "core/config.h"
#include "bus/engine_event.h"
#include "bus/recording_flag.h"
#include "bus/event_proxy.h"
#include "obs/obs_connection.h"
#include "obs/obs_status.h"

namespace tarvo {

inline constexpr const char* kObsReady = "Prêt : tampon de relecture actif";
inline constexpr const char* kObsReplayOff = "Active le tampon de relecture dans OBS (Paramètres → Sortie)";
inline constexpr const char* kObsNotConnected = "OBS n'est pas connecté";
// A clip whose file OBS did not announce within 60 s of the request.
inline constexpr const char* kObsClipLate = "OBS n'a pas écrit le clip dans les 60 secondes";

// Everything the bridge reads and drives.
struct ObsLinks {
    SharedConfig& config;
    Receiver<EngineCommand>& commands;
    RecordingFlag recording;
    EventProxy& events;
    Sleeper& clock;  // the waits and the monotonic clock
    // The display name of the game detect_game finds for game_process; empty when none.
    std::function<std::string(std::string_view game_process)> game_name;
};

// A clip OBS was asked to save and whose file is not reported yet.
struct PendingObsClip {
    std::string trigger;
    std::vector<KillEvent> kills;
    int64_t requested_at = 0;  // monotonic milliseconds
    std::string game;
    // Counts as a clip under way until OBS names its file and it is
    // recorded, or the wait ends.
    SharedWorkPass pass = nullptr;
};

// What the bridge keeps across connections.
struct ObsBridgeState {
    ObsStatus status;
    std::optional<nlohmann::json> saved_service;  // OBS's own stream service while ours is in place
    // Where saved_service is also kept, so that it outlives this program; none: in memory only.
    std::optional<std::filesystem::path> service_file;
    std::deque<PendingObsClip> pending_clips;
};

// Stopped: a test's clock asked the thread to end during the wait after a loss.
enum class ObsLoopEnd { ChannelClosed, Lost, Stopped };

// Runs on the identified connection (read time-out 250 ms) until the command
// channel closes (the socket is closed) or the connection is lost (reported,
// then 3 s later the socket is closed).
ObsLoopEnd obs_engine_loop(ObsConnection& connection, ObsBridgeState& state, ObsLinks& links);

// Answers every command waiting in the channel while OBS is unreachable.
void obs_drain_commands(Receiver<EngineCommand>& commands, EventProxy& events);

// Gives OBS back the stream service saved before ours was set. True when OBS
// took it (the slot is then emptied); on any failure the slot keeps it, to be
// given back at the next stop, refused start or identification.
bool obs_restore_stream_service(ObsConnection& connection, std::optional<nlohmann::json>& saved);

// Reports ClipFailed for each pending clip older than 60 s, or for every one
// once the end of the program asks the work under way to stop, and drops it.
void obs_expire_pending_clips(ObsBridgeState& state, EventProxy& events, int64_t now_ms);

}  // namespace tarvo
