#include "obs/obs_thread.h"

#include <mutex>
#include <utility>
#include <variant>

#include "base/json_read.h"
#include "engine/game_detection.h"
#include "obs/obs_auth.h"
#include "obs/obs_port_owner.h"
#include "obs/obs_saved_service.h"
#include "obs/obs_settings.h"

namespace tarvo {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kConnectLimit{2};
// The opening handshake is bounded like every later read: a program that
// accepts on the port and never answers must not hold the engine thread.
constexpr std::chrono::seconds kHandshakeLimit{5};
constexpr std::chrono::seconds kIdentifyReadLimit{5};
constexpr std::chrono::milliseconds kLoopReadLimit{250};
constexpr std::chrono::seconds kRetryWait{5};
constexpr uint64_t kOutputsEvents = 64;

struct Attempt {
    std::optional<ObsConnection> connection;  // identified
    std::string failure;
};

ObsConfig obs_settings_now(SharedConfig& shared) {
    auto s = shared.access();
    ObsConfig obs = read_obs_settings(obs_settings_files());
    apply_obs_overrides(obs, *s);
    return obs;
}

Attempt connect_and_identify(const ObsConfig& obs, Sleeper& clock) {
    Attempt out;
    if (!obs.enabled) {
        out.failure = kObsServerOff;
        return out;
    }
    // Only the user's own program is spoken to; asked again at every
    // attempt, since whoever holds the port may have changed since the last.
    // With no one listening there is no one to connect to: a program that
    // takes the port meanwhile is asked about at the next attempt.
    switch (obs_port_holder(obs.port)) {
        case ObsPortHolder::Other:
            out.failure = obs_foreign_port_text(obs.port);
            return out;
        case ObsPortHolder::Nobody:
            out.failure = kObsNotRunning;
            return out;
        case ObsPortHolder::User:
            break;
    }
    auto socket = platform::WebSocketClient::connect_loopback(obs.port, kConnectLimit);
    if (!socket) {
        out.failure = kObsNotRunning;
        return out;
    }
    // The listener may have changed since: the end actually reached is
    // checked too, before the first byte goes out.
    if (auto refusal = obs_peer_refusal((*socket)->local_port(), obs.port)) {
        (*socket)->close();
        out.failure = std::move(*refusal);
        return out;
    }
    if (auto shaken = (*socket)->handshake("127.0.0.1:" + std::to_string(obs.port), kHandshakeLimit); !shaken.ok()) {
        out.failure = "OBS refuse la connexion (" + shaken.error().text() + ")";
        return out;
    }
    ObsConnection c;
    c.socket = std::move(socket).value();
    c.clock = &clock;
    c.read_timeout = kIdentifyReadLimit;
    // A failure below drops `c`, whose socket closes with it.
    ObsReply hello = obs_wait_op(c, 0);
    if (!hello.ok()) {
        out.failure = hello.error;
        return out;
    }
    json identify = {{"rpcVersion", 1}, {"eventSubscriptions", kOutputsEvents}};
    const json* d = jr::member(*hello.value, "d");
    const json* auth = d ? jr::object(*d, "authentication") : nullptr;
    if (!auth && obs.auth_required) {
        // Not OBS, or not the OBS these settings describe: it gets nothing,
        // not even an Identify.
        out.failure = kObsNoAuthAsked;
        return out;
    }
    if (auth) {
        if (!obs.password) {
            out.failure = kObsNoPassword;
            return out;
        }
        identify["authentication"] =
            obs_auth_string(*obs.password, jr::text_or(*auth, "salt", ""), jr::text_or(*auth, "challenge", ""));
    }
    if (auto error = obs_send(c, {{"op", 1}, {"d", std::move(identify)}})) {
        out.failure = *error;
        return out;
    }
    if (!obs_wait_op(c, 2).ok()) {
        out.failure = kObsPasswordRefused;
        return out;
    }
    c.read_timeout = kLoopReadLimit;
    out.connection = std::move(c);
    return out;
}

}  // namespace

void run_obs_bridge(ObsLinks links) {
    ObsBridgeState state;
    state.service_file = saved_service_file();
    state.saved_service = load_saved_service(*state.service_file);
    state.status.recording = links.recording;
    state.status.events = &links.events;
    for (;;) {
        ObsConfig obs = obs_settings_now(links.config);
        Attempt attempt = connect_and_identify(obs, links.clock);
        if (attempt.connection) {
            if (obs_engine_loop(*attempt.connection, state, links) != ObsLoopEnd::Lost) return;
            continue;
        }
        obs_set_status(state.status, attempt.failure, false);
        if (!links.clock.sleep_for(kRetryWait)) return;  // only a test's clock ends the thread here
        obs_drain_commands(links.commands, links.events);
        obs_expire_pending_clips(state, links.events, links.clock.monotonic_millis());
    }
}

void obs_thread(SharedConfig& config, Receiver<EngineCommand>& commands, RecordingFlag recording, EventProxy& events) {
    SleeperPtr clock = real_sleeper();
    run_obs_bridge(ObsLinks{
        .config = config,
        .commands = commands,
        .recording = std::move(recording),
        .events = events,
        .clock = *clock,
        .game_name =
            [](std::string_view game_process) {
                auto game = detect_game(game_process);
                return game ? game->name : std::string();
            },
    });
}

}  // namespace tarvo
