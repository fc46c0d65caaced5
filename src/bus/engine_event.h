// What the UI thread, the game watcher and the stream-start worker ask of the
// clip engine, and what the engine reports back (carried by AppEvent Engine).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "bus/work_gate.h"

namespace tarvo {

// One element of the site's kill list, kept as the JSON value it is (normally
// an object with at, victim, weapon and distance) from the watcher to the upload.
using KillEvent = nlohmann::json;

namespace engine_cmd {
// A command for work that the end of the program waits for carries the
// work's pass, taken where the work was asked for (so an end or an update
// that comes before the engine picks the command up still counts it); the
// engine takes one itself when none came, and refuses the work when the
// gate is closed.
struct SaveClip {
    std::string trigger;  // "hotkey" or "kill"
    std::vector<KillEvent> kills;
    SharedWorkPass pass = nullptr;
};
struct StartStream {
    std::string rtmp;
    std::string key;
    std::string quality;  // "720p60" or "1080p60"
    uint32_t delay_s = 0;
    SharedWorkPass pass = nullptr;
};
struct StopStream {};
// The program ends: the recording ends for good, its threads through their
// own end steps, and the engine takes no further command. `done` is answered
// (or dropped) once that is over.
struct EndRecording {
    OneshotSender<bool> done;
};
}  // namespace engine_cmd

using EngineCommand =
    std::variant<engine_cmd::SaveClip, engine_cmd::StartStream, engine_cmd::StopStream, engine_cmd::EndRecording>;

namespace engine_ev {
struct Status {
    std::string text;
    bool recording = false;
};
struct ClipSaved {
    std::string path;
    std::string game;
    std::string trigger;
    std::vector<KillEvent> kills;
    bool by_engine = false;  // written by the built-in engine (not announced by OBS)
    // Set by the thread that recorded the clip in the library before this
    // report: empty when its entry was written, else the failure's text.
    // None when nobody did; the event loop then records it.
    std::optional<std::string> library_error = std::nullopt;
};
struct ClipFailed {
    std::string text;
};
struct Game {
    std::string name;
};
struct LiveStarted {};
// The live stream lost its connection and is getting it back (on), or is
// back on the air (off).
struct LiveReconnecting {
    bool on = false;
};
struct LiveEnded {
    std::optional<std::string> error;  // none when the user stopped the stream
};
struct PerfWarning {};
}  // namespace engine_ev

// What a refused save tells the user, followed by the gate's reason.
inline constexpr const char* kClipRefused = "Clip non enregistré";
inline constexpr const char* kLiveRefused = "Live non lancé";

using EngineEvent = std::variant<engine_ev::Status, engine_ev::ClipSaved, engine_ev::ClipFailed, engine_ev::Game,
                                 engine_ev::LiveStarted, engine_ev::LiveEnded, engine_ev::PerfWarning,
                                 engine_ev::LiveReconnecting>;

}  // namespace tarvo
