/*
 * Runs the OBS side of the engine on one identified connection. On each turn it expires stale clip
 * requests, checks the replay buffer every 10 s, handles at most one command, and then handles one
 * message, taking events queued during a request before it reads a new one. Clip and live commands
 * become OBS requests. A ReplayBufferSaved announcement is checked, kept from counting twice,
 * paired with the oldest pending request, recorded and posted. OBS's own stream service is saved
 * before ours replaces it and is given back when the stream stops. ObsBridgeState outlives the
 * connection, while EngineLoop's members last for one connection only.
 */
#include "obs/obs_loop.h"

#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json_read.h"
#include "core/log.h"
#include "core/log_text.h"
#include "library/clip_folders.h"
#include "library/saved_clip_record.h"
#include "obs/obs_clip_check.h"
#include "obs/obs_saved_service.h"

namespace tarvo {

namespace {

using nlohmann::json;

// Time between replay-buffer status checks; a ReplayBufferStateChanged event brings the next check
// forward.
constexpr int64_t kReplayCheckEveryMs = 10'000;
constexpr int64_t kClipFreshMs = 60'000;
// Pause after a lost connection, before the socket is closed and the caller reconnects.
constexpr std::chrono::seconds kLostWait{3};
// OBS's recording folder is asked again at most this often.
constexpr int64_t kRecordFolderFreshMs = 10'000;
// Announcements of files not taken are logged one by one up to this many per
// connection, then once every kIgnoredLogEvery.
constexpr uint64_t kIgnoredLoggedInFull = 10;
// For example, announcements 1 to 10 are logged in full, then only the 1000th, 2000th and so on,
// as a single count line.
constexpr uint64_t kIgnoredLogEvery = 1000;
// An announced path is shown this long at most in its refusal line.
constexpr size_t kAnnouncedLogMax = 300;
// Files taken lately, so that an announcement repeated is not a second clip.
constexpr std::size_t kTakenKept = 32;

// Lives for one connection: the live flag, the cached recording folder, the paths already taken
// and the ignored count all start over on each new connection.
class EngineLoop {
public:
    // next_replay_check_ is set to now so the very first turn checks the replay buffer.
    EngineLoop(ObsConnection& connection, ObsBridgeState& state, ObsLinks& links)
        : c_(connection), state_(state), links_(links), next_replay_check_(now()) {}

    // Leaves only through a closed command channel or through lose().
    ObsLoopEnd run() {
        // OBS may still hold our service from a live cut short (OBS killed,
        // or this program restarted before it): give OBS its own back.
        if (state_.saved_service) {
            write_log("OBS : réglages de stream d'OBS rendus après un live interrompu");
            // Done before anything else, so a service left behind by an interrupted live is handed
            // back as soon as OBS is reachable.
            restore_service();
        }
        for (;;) {
            obs_expire_pending_clips(state_, links_.events, now());
            if (now() >= next_replay_check_) {
                if (auto lost = check_replay_buffer()) return lose(*lost);
            }
            EngineCommand command;
            switch (links_.commands.try_recv(command)) {
                case RecvStatus::Disconnected:
                    // No status is set here, because the program is shutting the bridge down.
                    c_.socket->close();
                    return ObsLoopEnd::ChannelClosed;
                case RecvStatus::Ok:
                    handle(std::move(command));
                    break;
                case RecvStatus::Timeout:
                    break;
            }
            json message;
            // Events read while a request waited are handled first and in their order, so for
            // example a ReplayBufferSaved that arrived during SaveReplayBuffer is not lost.
            if (!c_.event_queue.empty()) {
                message = std::move(c_.event_queue.front());
                c_.event_queue.pop_front();
            } else {
                ObsRead read = obs_read_message(c_);
                if (read.kind == ObsRead::Kind::Error) return lose(read.error);
                // Nothing goes back to the top, so the expiry and the replay check run again after
                // each read time-out of 250 ms.
                if (read.kind == ObsRead::Kind::Nothing) continue;
                message = std::move(read.message);
            }
            const json* op = jr::member(message, "op");
            if (op && op->is_number_integer() && op->get<int64_t>() == 5) handle_event(message);
        }
    }

private:
    int64_t now() { return links_.clock.monotonic_millis(); }
    void post(EngineEvent event) { obs_post(links_.events, std::move(event)); }

    // Nothing, or the text with which the connection counts as lost.
    std::optional<std::string> check_replay_buffer() {
        // The next check is scheduled before the request, so a check that fails or is refused
        // waits its full 10 s rather than being retried on every turn.
        next_replay_check_ = now() + kReplayCheckEveryMs;
        ObsReply status = obs_request(c_, "GetReplayBufferStatus", json::object());
        if (!status.ok()) return status.error;
        if (jr::boolean(*status.value, "outputActive") == std::optional<bool>(true)) {
            obs_set_status(state_.status, kObsReady, true);
            learn_record_folder();
            return std::nullopt;
        }
        // The buffer is off, so it is started; the status then says whether OBS agreed.
        if (obs_request(c_, "StartReplayBuffer", json::object()).ok()) {
            obs_set_status(state_.status, kObsReady, true);
        } else {
            obs_set_status(state_.status, kObsReplayOff, false);
        }
        learn_record_folder();
        return std::nullopt;
    }

    // Reports the end of our live if one was asked for, sets the status to the loss text and waits
    // 3 s; a false return from the sleep means the thread is asked to stop, which gives Stopped.
    // The event queue is cleared so events of the dead connection are not handled on the next one.
    ObsLoopEnd lose(const std::string& text) {
        if (live_requested_) post(engine_ev::LiveEnded{text});
        live_pass_.reset();
        obs_set_status(state_.status, text, false);
        const bool go_on = links_.clock.sleep_for(kLostWait);
        c_.socket->close();
        c_.event_queue.clear();
        return go_on ? ObsLoopEnd::Lost : ObsLoopEnd::Stopped;
    }

    // game_process is read from the configuration on every call; without a game_name callback the
    // name is empty.
    std::string game_name() {
        const std::string process = links_.config.access()->game_process;
        return links_.game_name ? links_.game_name(process) : std::string();
    }

    void handle(EngineCommand command) {
        std::visit(
            [this](auto&& c) {
                using T = std::decay_t<decltype(c)>;
                // Any other command is answered true at once through its done channel.
                if constexpr (std::is_same_v<T, engine_cmd::SaveClip>) save_clip(std::move(c));
                else if constexpr (std::is_same_v<T, engine_cmd::StartStream>) start_stream(std::move(c));
                else if constexpr (std::is_same_v<T, engine_cmd::StopStream>) stop_stream();
                // OBS's replay buffer is OBS's own: no recording of ours to end.
                else (void)std::move(c.done).send(true);
            },
            std::move(command));
    }

    void save_clip(engine_cmd::SaveClip clip) {
        // Uses the pass the command carries, otherwise asks the work gate for a shared one; an
        // empty pass means the gate refused.
        SharedWorkPass pass = clip.pass ? std::move(clip.pass) : work_gate().enter_shared(WorkKind::ObsSave);
        if (!pass) {
            post(engine_ev::ClipFailed{refused_work_text(kClipRefused)});
            return;
        }
        // Refused when the shared recording flag is clear, before any request is sent to OBS.
        if (!links_.recording->load()) {
            post(engine_ev::ClipFailed{"Le tampon de relecture d'OBS n'est pas actif"});
            return;
        }
        ObsReply saved = obs_request(c_, "SaveReplayBuffer", json::object());
        if (!saved.ok()) {
            post(engine_ev::ClipFailed{"OBS n'a pas pu sauvegarder : " + saved.error});
            return;
        }
        std::string game = game_name();
        // OBS names the file later in a ReplayBufferSaved event; requests are paired with
        // announcements first in, first out, and the pass stays held until then.
        state_.pending_clips.push_back(
            PendingObsClip{std::move(clip.trigger), std::move(clip.kills), now(), std::move(game), std::move(pass)});
    }

    void start_stream(engine_cmd::StartStream start) {
        SharedWorkPass pass = start.pass ? std::move(start.pass) : work_gate().enter_shared(WorkKind::Live);
        if (!pass) {
            post(engine_ev::LiveEnded{refused_work_text(kLiveRefused)});
            return;
        }
        // Saved only when no service is held already, so a second start while ours is in place
        // never saves ours as OBS's own.
        if (!state_.saved_service) {
            ObsReply current = obs_request(c_, "GetStreamServiceSettings", json::object());
            if (current.ok()) {
                state_.saved_service = std::move(current.value);
                // A failed write to disk is ignored: the service is still kept in memory.
                if (state_.service_file) (void)store_saved_service(*state_.service_file, *state_.saved_service);
            }
        }
        json ours = {{"streamServiceType", "rtmp_custom"},
                     {"streamServiceSettings", {{"server", start.rtmp}, {"key", start.key}}}};
        ObsReply set = obs_request(c_, "SetStreamServiceSettings", std::move(ours));
        // StartStream is sent only when the settings were accepted; otherwise the settings error
        // is reported.
        ObsReply started = set.ok() ? obs_request(c_, "StartStream", json::object()) : set;
        if (!started.ok()) {
            // On either failure OBS's own service goes back at once.
            restore_service();
            post(engine_ev::LiveEnded{"OBS refuse de lancer le live : " + started.error});
            return;
        }
        // From here on, OBS's stream events are forwarded and the live pass is held.
        live_requested_ = true;
        live_pass_ = std::move(pass);
    }

    // StopStream's answer is ignored and LiveEnded is posted at once; the service goes back when
    // OBS reports OUTPUT_STOPPED.
    void stop_stream() {
        if (live_requested_) {
            (void)obs_request(c_, "StopStream", json::object());
            post(engine_ev::LiveEnded{});
        }
        live_requested_ = false;
        live_pass_.reset();
    }

    // A missing savedReplayPath is passed on as null, so it is refused and logged rather than
    // silently dropped.
    void handle_event(const json& message) {
        const json& d = obs_at_path(message, {"d"});
        std::string type = jr::text_or(d, "eventType", "");
        const json& data = obs_at_path(d, {"eventData"});
        if (type == "ReplayBufferSaved") {
            const json* announced = jr::member(data, "savedReplayPath");
            replay_saved(announced ? *announced : json());
        } else if (type == "StreamStateChanged") {
            std::string state = jr::text_or(data, "outputState", "");
            if (state == "OBS_WEBSOCKET_OUTPUT_STARTED") {
                if (live_requested_) post(engine_ev::LiveStarted{});
            } else if (state == "OBS_WEBSOCKET_OUTPUT_STOPPED") {
                if (live_requested_) post(engine_ev::LiveEnded{"le live a été arrêté dans OBS"});
                // Runs on every stop, ours or not; it does something only while a saved service is
                // held.
                restore_service();
                live_requested_ = false;
                live_pass_.reset();
            }
        } else if (type == "ReplayBufferStateChanged") {
            // The replay buffer is checked again on the next turn instead of waiting up to 10 s.
            next_replay_check_ = now();
        }
    }

    void restore_service() {
        if (obs_restore_stream_service(c_, state_.saved_service) && state_.service_file)
            forget_saved_service(*state_.service_file);
    }

    // OBS's recording folder as it reports it; asked again when older than
    // kRecordFolderFreshMs and the file is not in the folder known.
    std::optional<std::filesystem::path> record_folder(bool refresh) {
        // For example, after an ask at t=0 a refresh at t=4000 returns the cached folder, and one
        // at t=10000 asks OBS again.
        if (refresh && (!record_folder_asked_ || now() - *record_folder_asked_ >= kRecordFolderFreshMs)) {
            record_folder_asked_ = now();
            ObsReply reply = obs_request(c_, "GetRecordDirectory", json::object());
            std::optional<std::string> folder = reply.ok() ? jr::text(*reply.value, "recordDirectory") : std::nullopt;
            // Cleared first, so a failed, empty or relative answer leaves no folder rather than a
            // stale one.
            record_folder_.reset();
            if (folder && !folder->empty() && std::filesystem::path(*folder).is_absolute()) {
                record_folder_ = std::filesystem::path(*folder);
                add_obs_record_folder(*record_folder_);
            }
        }
        return record_folder_;
    }

    // Once per connection, after the first replay-buffer check: OBS's clips
    // of earlier runs may then be uploaded from its folder.
    void learn_record_folder() {
        // Asks only when the folder was never asked on this connection, since record_folder_asked_
        // lives as long as the loop.
        if (!record_folder_asked_) (void)record_folder(true);
    }

    void ignore_clip(const json& announced, const std::string& why) {
        ++ignored_;
        if (ignored_ <= kIgnoredLoggedInFull) {
            // A non-string announcement is logged as its JSON text; either form is cut to 300
            // characters.
            const std::string what = log_text(announced.is_string() ? announced.get<std::string>() : obs_json_text(announced),
                                              kAnnouncedLogMax);
            write_log("OBS : clip annoncé ignoré (" + why + ") : " + what);
        } else if (ignored_ % kIgnoredLogEvery == 0) {
            write_log("OBS : " + std::to_string(ignored_) + " clips annoncés ignorés depuis la connexion");
        }
    }

    void replay_saved(const json& announced) {
        // First tried with the cached folder and no request; only a refused string path makes OBS
        // be asked again, at most every 10 s.
        ObsClipCheck check = check_obs_clip(announced, record_folder(false));
        if (!check.path && announced.is_string()) {
            // OBS's folder may have changed, or not been asked yet.
            if (auto fresh = record_folder(true)) check = check_obs_clip(announced, fresh);
        }
        if (!check.path) return ignore_clip(announced, check.refusal);
        // A linear search over at most 32 paths.
        for (const auto& taken : taken_) {
            if (taken == *check.path) return ignore_clip(announced, "déjà annoncé");
        }
        taken_.push_back(*check.path);
        // Only the last 32 paths taken are kept; an older repeat would be taken again.
        if (taken_.size() > kTakenKept) taken_.pop_front();

        // Stale requests were reported as failed; the front one is the match.
        obs_expire_pending_clips(state_, links_.events, now());
        engine_ev::ClipSaved saved;
        saved.path = std::move(*check.path);
        // Held until the clip is recorded and reported.
        SharedWorkPass pass;
        if (!state_.pending_clips.empty()) {
            PendingObsClip& clip = state_.pending_clips.front();
            saved.game = std::move(clip.game);
            saved.trigger = std::move(clip.trigger);
            saved.kills = std::move(clip.kills);
            pass = std::move(clip.pass);
            state_.pending_clips.pop_front();
        } else {
            // Saved from OBS itself, or after its request was given up.
            saved.trigger = "hotkey";
            saved.game = game_name();
        }
        // A failed record is carried in the event; the clip is still posted.
        saved.library_error = record_saved_clip(saved).error;
        post(std::move(saved));
    }

    ObsConnection& c_;
    ObsBridgeState& state_;
    ObsLinks& links_;
    // Set only after our StartStream succeeded, so a live that OBS started by itself posts no Live
    // events.
    bool live_requested_ = false;
    SharedWorkPass live_pass_;  // held while our live runs in OBS
    int64_t next_replay_check_;
    std::optional<std::filesystem::path> record_folder_;
    // Monotonic time of the last GetRecordDirectory request, whether or not it gave a folder.
    std::optional<int64_t> record_folder_asked_;
    std::deque<std::string> taken_;
    // Counts refusals since the connection began and sets the logging pace in ignore_clip.
    uint64_t ignored_ = 0;
};

}  // namespace

ObsLoopEnd obs_engine_loop(ObsConnection& connection, ObsBridgeState& state, ObsLinks& links) {
    return EngineLoop(connection, state, links).run();
}

void obs_drain_commands(Receiver<EngineCommand>& commands, EventProxy& events) {
    EngineCommand command;
    // Each waiting command is answered right away, since no OBS is there to carry it out.
    while (commands.try_recv(command) == RecvStatus::Ok) {
        if (std::holds_alternative<engine_cmd::SaveClip>(command)) {
            obs_post(events, engine_ev::ClipFailed{kObsNotConnected});
        } else if (std::holds_alternative<engine_cmd::StartStream>(command)) {
            obs_post(events, engine_ev::LiveEnded{kObsNotConnected});
        } else if (std::holds_alternative<engine_cmd::StopStream>(command)) {
            obs_post(events, engine_ev::LiveEnded{});
        }
    }
}

bool obs_restore_stream_service(ObsConnection& connection, std::optional<nlohmann::json>& saved) {
    if (!saved) return false;
    // A member missing from the saved service is sent as null.
    json back = {{"streamServiceType", obs_at_path(*saved, {"streamServiceType"})},
                 {"streamServiceSettings", obs_at_path(*saved, {"streamServiceSettings"})}};
    if (!obs_request(connection, "SetStreamServiceSettings", std::move(back)).ok()) return false;
    // The slot is emptied only after OBS accepted, so a failed restore can be tried again later.
    saved.reset();
    return true;
}

void obs_expire_pending_clips(ObsBridgeState& state, EventProxy& events, int64_t now_ms) {
    const bool stopping = work_gate().stopping();
    // Pending clips are in request order, so the loop stops at the first fresh one. For example, a
    // clip requested at 1000 expires once now exceeds 61000. While the gate is stopping, every
    // pending clip is failed at once.
    while (!state.pending_clips.empty() && (stopping || now_ms - state.pending_clips.front().requested_at > kClipFreshMs)) {
        state.pending_clips.pop_front();
        obs_post(events, engine_ev::ClipFailed{kObsClipLate});
    }
}

}  // namespace tarvo
