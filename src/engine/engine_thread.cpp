/*
 * Runs the built-in clip engine as a loop. Each pass calls prepare_turn and then waits up to 250
 * ms for one command. prepare_turn copies the config, restarts the session when the derived
 * settings change, checks the game window every three seconds, points the capture at the chosen
 * window, watches frame loss and supervises any stream. Commands save a clip through the session,
 * start or stop a stream, or end recording. Before the loop, run_clip_engine either hands the
 * whole command channel to OBS, when OBS is chosen or no hardware encoder is found, or builds the
 * ClipEngine.
 */
#include "engine/engine_thread.h"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <variant>
#include <utility>

#include "bus/work_gate.h"
#include "core/log.h"
#include "engine/clip_naming.h"
#include "engine/recording_session.h"

namespace tarvo {

namespace {

// Millisecond delays on the monotonic clock: the target-check period, the retry wait after a
// session stopped by itself or after a failed start, and how long a stream request may wait for a
// session.
constexpr int64_t kCheckEveryMs = 3'000;
constexpr int64_t kRetryAfterStopMs = 2'000;
constexpr int64_t kRetryAfterFailureMs = 10'000;
constexpr int64_t kLiveStartLimitMs = 20'000;
// A warning fires when more than 12.5 % of the frames expected over a window of at least 30 s were
// skipped.
constexpr double kFrameLossWindowSeconds = 30.0;
constexpr double kTolerableFrameLoss = 0.125;

const char* const kScreenGame = "Bureau";
const char* const kNoSessionForClip = "Lance un jeu : l'enregistrement démarre avec lui.";
const char* const kIdleStatus = "Prêt : j'enregistre dès que tu lances un jeu";

void post_engine_event(EventProxy& proxy, EngineEvent event) { (void)proxy.post(ev::Engine{std::move(event)}); }

}  // namespace

// next_check_ starts at the current time, so the first prepare_turn runs a target check at once.
ClipEngine::ClipEngine(EngineLinks links) : links_(std::move(links)) { next_check_ = links_.clock.monotonic_millis(); }

ClipEngine::~ClipEngine() { drop_session(); }

void ClipEngine::post(EngineEvent event) { post_engine_event(links_.proxy, std::move(event)); }

bool ClipEngine::window_exists(platform::WindowId window) { return links_.windows.window_exists(window); }

// The recording flag is stored on every call, but the text is logged and posted only when it
// changes, so repeated idle turns stay silent.
void ClipEngine::set_engine_status(const std::string& text, bool recording) {
    links_.recording.store(recording);
    if (text == last_status_) return;
    write_log(text);
    last_status_ = text;
    post(engine_ev::Status{text, recording});
}

// The config is copied under its mutex and the settings are derived afterwards, outside the lock,
// from the copy and the current live request.
ClipEngine::Copied ClipEngine::read_settings() {
    Copied c;
    {
        std::lock_guard lock(links_.config.mutex());
        c.config = links_.config.locked();
    }
    c.settings = derive_capture_settings(c.config, live_);
    return c;
}

void ClipEngine::drop_session() { session_.reset(); }

void ClipEngine::prepare_turn() {
    int64_t now = links_.clock.monotonic_millis();
    Copied c = read_settings();

    if (session_) {
        session_->set_mic(c.config.mic);
        // A session that stopped by itself is dropped and retried after two seconds. A session
        // whose settings differ from the newly derived ones is dropped and restarted at once, and
        // its game and window are remembered so the restart targets them.
        if (auto reason = session_->stop_reason()) {
            write_log("Enregistrement arrêté : " + *reason);
            drop_session();
            next_check_ = now + kRetryAfterStopMs;
        } else if (!(session_->settings() == c.settings)) {
            pending_restart_ = PendingRestart{current_game_, current_target_};
            drop_session();
            next_check_ = now;
        }
    }

    // The screen is wanted while a stream is requested or a preview asks for it; only then may a
    // session run with no game.
    bool screen_wanted = live_.has_value() || (links_.preview_wanted && links_.preview_wanted());
    if (now >= next_check_) target_check(c, screen_wanted, now);
    point_shared_target();
    // Both read the clock afresh, after any session start made by target_check.
    watch_frame_loss(links_.clock.monotonic_millis());
    supervise_live(links_.clock.monotonic_millis());
}

void ClipEngine::target_check(const Copied& c, bool screen_wanted, int64_t now) {
    // The regular period is set first; a failed start in start_session then replaces it with the
    // longer retry delay.
    next_check_ = now + kCheckEveryMs;
    const std::string& game_process = c.config.game_process;
    std::optional<platform::WindowId> configured = links_.games.find_process_window(game_process);

    // The captured game window has gone. With a stream, the session keeps running on the screen,
    // reported as the desktop game; without one, the session is dropped.
    if (session_ && current_target_ != 0 && !window_exists(current_target_)) {
        if (live_) {
            current_game_ = kScreenGame;
            post(engine_ev::Game{kScreenGame});
            current_target_ = 0;
        } else {
            drop_session();
            current_target_ = 0;
        }
    } else if (!live_) {
        // Without a stream the configured game takes over from any other.
        if (session_ && configured && *configured != current_target_) drop_session();
    }

    // With a session on the screen (target 0): it is dropped when nobody wants the screen. During
    // a stream, a detected game becomes the target without a restart. Otherwise a detected game
    // drops the session so the start below captures that game.
    if (session_ && current_target_ == 0) {
        if (!screen_wanted) {
            drop_session();
        } else if (live_) {
            if (auto game = links_.games.detect_game(game_process)) {
                current_target_ = game->window;
                current_game_ = game->name;
                post(engine_ev::Game{game->name});
            }
        } else if (links_.games.detect_game(game_process)) {
            drop_session();
        }
    }

    // Any drop above leads to a new start attempt within the same check.
    if (!session_) start_session(c, screen_wanted, now);
}

// Once the program's end has begun, no recording starts: the end waits for
// the saves of the session that runs, and then ends it.
bool ClipEngine::ending() const { return work_gate().closed_for_good(); }

// Starts a session and has `say` tell that it records. Once the end has
// begun nothing is said: a session that started meanwhile is ended at once,
// unreported. What is said comes before the end's reason in the log, since
// the end begins by closing the gate.
StartedSession ClipEngine::start_capture(platform::WindowId window, const Copied& c,
                                         const std::function<void(EngineSession&)>& say) {
    StartedSession started = links_.sessions.start_capture(window, c.settings, c.config.mic);
    if (!started.session) return started;
    if (!work_gate().before_end([&] { say(*started.session); })) started.session.reset();
    return started;
}

void ClipEngine::start_session(const Copied& c, bool screen_wanted, int64_t now) {
    if (ending()) return;
    std::optional<DetectedGame> candidate;
    // A pending restart reuses its window only while that window still exists, otherwise detection
    // runs again. Either way the pending restart is used up here.
    if (pending_restart_ && pending_restart_->window != 0 && window_exists(pending_restart_->window)) {
        candidate = DetectedGame{pending_restart_->name, pending_restart_->window};
    } else {
        candidate = links_.games.detect_game(c.config.game_process);
    }
    pending_restart_.reset();
    const std::string& hotkey = c.config.hotkey;

    if (candidate) {
        StartedSession started = start_capture(candidate->window, c, [&](EngineSession& session) {
            set_engine_status("Enregistre " + candidate->name + " (" + hotkey + " = clip)", true);
            write_log("Encodeur : " + session.encoder_name());
        });
        if (!started.session) {
            // A failure seen after the end has begun is not reported, just as a start during the
            // end is not.
            if (ending()) return;
            set_engine_status("Capture impossible (" + candidate->name + ") : " + started.error, false);
            next_check_ = now + kRetryAfterFailureMs;
            return;
        }
        session_ = std::move(started.session);
        current_game_ = candidate->name;
        current_target_ = candidate->window;
        post(engine_ev::Game{candidate->name});
    } else if (screen_wanted) {
        StartedSession started = start_capture(0, c, [&](EngineSession&) {
            set_engine_status("Filme l'écran, aucun jeu lancé (" + hotkey + " = clip)", true);
        });
        if (!started.session) {
            if (ending()) return;
            set_engine_status("Capture de l'écran impossible : " + started.error, false);
            next_check_ = now + kRetryAfterFailureMs;
            return;
        }
        session_ = std::move(started.session);
        current_game_ = kScreenGame;
        post(engine_ev::Game{kScreenGame});
        current_target_ = 0;
    } else {
        set_engine_status(kIdleStatus, false);
        return;
    }
    // Each new session restarts the frame-loss window with a baseline of zero skipped frames.
    perf_window_start_ = links_.clock.monotonic_millis();
    perf_window_skipped_ = 0;
}

void ClipEngine::point_shared_target() {
    if (!session_) return;
    // During a stream whose scene is not "game", capture is pointed at the screen (0) whatever
    // game is being tracked.
    if (live_ && links_.scene && links_.scene() != "game") {
        if (session_->target() != 0) session_->set_target(0);
        return;
    }
    if (session_->target() == current_target_) return;
    // Target 0 is always applied. A game target is applied only while its window exists; otherwise
    // the old target stays until the next check deals with it.
    if (current_target_ == 0) {
        session_->set_target(0);
    } else if (window_exists(current_target_)) {
        session_->set_target(current_target_);
    }
}

void ClipEngine::watch_frame_loss(int64_t now) {
    // Light mode, or a warning already given, disables the check, so the warning is posted at most
    // once per engine.
    if (!session_ || session_->settings().light || perf_warned_) return;
    double elapsed = static_cast<double>(now - perf_window_start_) / 1000.0;
    if (elapsed < kFrameLossWindowSeconds) return;
    uint64_t skipped = session_->skipped_frames();
    // A count below the baseline counts as no loss. Example: 30 s at 60 fps expects 1800 frames,
    // so more than 225 skipped frames trigger the warning.
    uint64_t lost = skipped >= perf_window_skipped_ ? skipped - perf_window_skipped_ : 0;
    perf_window_start_ = now;
    perf_window_skipped_ = skipped;
    if (static_cast<double>(lost) > elapsed * session_->settings().fps * kTolerableFrameLoss) {
        write_log("Beaucoup d'images sautées : mode PC léger conseillé");
        post(engine_ev::PerfWarning{});
        perf_warned_ = true;
    }
}

void ClipEngine::supervise_live(int64_t now) {
    if (!live_) return;
    std::optional<std::string> error;
    // With no session, the stream fails if it had already connected, or if no session appeared
    // within 20 s of the request.
    if (!session_) {
        if (live_started_) {
            error = "la capture s'est arrêtée";
        } else if (now - live_->requested_at_ms > kLiveStartLimitMs) {
            error = "la capture ne démarre pas";
        }
    } else {
        StreamStatus status = session_->stream_status();
        if (!status.running) {
            // A stream that is not running is started again on every turn with the request's
            // target, including on a freshly restarted session.
            session_->start_stream(StreamTarget{live_->rtmp, live_->key, live_->delay_s});
        } else if (status.error) {
            error = *status.error;
        } else if (status.connected && !live_started_) {
            post(engine_ev::LiveStarted{});
            live_started_ = true;
        }
        // Reconnection changes are posted only after the stream has started, and only when the
        // state flips.
        if (!error && live_started_ && status.reconnecting != live_reconnecting_) {
            live_reconnecting_ = status.reconnecting;
            post(engine_ev::LiveReconnecting{live_reconnecting_});
        }
    }
    if (error) end_live(std::move(*error));
}

void ClipEngine::end_live(std::string error) {
    // Stops the stream, forgets the request and releases its work pass. The next turn then derives
    // settings without the stream, and the session is restarted if they differ.
    if (session_) session_->stop_stream();
    live_.reset();
    post(engine_ev::LiveEnded{std::move(error)});
    live_pass_.reset();
    live_started_ = false;
    live_reconnecting_ = false;
}

void ClipEngine::handle(EngineCommand command) {
    std::visit(
        [this](auto&& cmd) {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, engine_cmd::SaveClip>) {
                save_clip(std::move(cmd));
            } else if constexpr (std::is_same_v<T, engine_cmd::StartStream>) {
                start_stream(std::move(cmd), links_.clock.monotonic_millis());
            } else if constexpr (std::is_same_v<T, engine_cmd::StopStream>) {
                stop_stream();
            } else {
                // EndRecording closes the engine first and then answers on its done channel; the
                // loop returns right after.
                close();
                (void)std::move(cmd.done).send(true);
            }
        },
        std::move(command));
}

void ClipEngine::save_clip(engine_cmd::SaveClip clip) {
    // Held until the clip is written, recorded and reported.
    const SharedWorkPass pass = clip.pass ? std::move(clip.pass) : work_gate().enter_shared(WorkKind::ClipSave);
    if (!pass) {
        post(engine_ev::ClipFailed{refused_work_text(kClipRefused)});
        return;
    }
    if (!session_) {
        post(engine_ev::ClipFailed{kNoSessionForClip});
        return;
    }
    EngineSession& session = *session_;
    // The naming helper receives the session's write_clip as the writer for the path and seconds
    // it chooses.
    SavedClip saved = save_named_clip(current_game_, clip.trigger, links_.clips_folder, links_.clock.unix_seconds(),
                                      [&session](const std::filesystem::path& path, uint32_t seconds) {
                                          return session.write_clip(path, seconds);
                                      });
    if (saved.ok) {
        engine_ev::ClipSaved clip_saved{saved.path.string(), current_game_, std::move(clip.trigger), std::move(clip.kills), true};
        // Any library recording runs before posting, so its error travels inside the same
        // ClipSaved event.
        if (links_.record_clip) clip_saved.library_error = links_.record_clip(clip_saved);
        post(std::move(clip_saved));
    } else {
        post(engine_ev::ClipFailed{saved.error});
    }
}

void ClipEngine::start_stream(engine_cmd::StartStream request, int64_t now) {
    // With no streaming available, the request ends at once and no work pass is taken.
    if (!links_.sessions.streaming_available()) {
        post(engine_ev::LiveEnded{kLiveUnavailable});
        return;
    }
    SharedWorkPass pass = request.pass ? std::move(request.pass) : work_gate().enter_shared(WorkKind::Live);
    if (!pass) {
        post(engine_ev::LiveEnded{refused_work_text(kLiveRefused)});
        return;
    }
    // A running stream is stopped so that supervise_live starts it again with the new target on a
    // later turn.
    if (session_) session_->stop_stream();
    live_pass_ = std::move(pass);
    live_ = LiveRequest{std::move(request.rtmp), std::move(request.key), std::move(request.quality),
                        std::min(request.delay_s, kMaxLiveDelay), now};
    live_started_ = false;
    live_reconnecting_ = false;
}

void ClipEngine::stop_stream() {
    // With no request held this does nothing, so LiveEnded is not posted twice.
    if (!live_) return;
    live_.reset();
    if (session_) session_->stop_stream();
    post(engine_ev::LiveEnded{std::nullopt});
    live_pass_.reset();
    live_started_ = false;
    live_reconnecting_ = false;
}

// Drops the session and the live request without posting LiveEnded.
void ClipEngine::close() {
    drop_session();
    live_.reset();
    live_pass_.reset();
}

void run_clip_engine_loop(ClipEngine& engine, Receiver<EngineCommand>& commands) {
    for (;;) {
        engine.prepare_turn();
        EngineCommand command;
        // prepare_turn runs before every wait, so it runs at least every 250 ms even with no
        // commands.
        switch (commands.recv_timeout(std::chrono::milliseconds(250), command)) {
            case RecvStatus::Timeout:
                break;
            case RecvStatus::Disconnected:
                engine.close();
                return;
            case RecvStatus::Ok: {
                // Checked before handle, which moves the command away.
                const bool ends = std::holds_alternative<engine_cmd::EndRecording>(command);
                engine.handle(std::move(command));
                if (ends) return;
                break;
            }
        }
    }
}

bool end_recording(Sender<EngineCommand>& engine, std::chrono::milliseconds within) {
    auto [done_tx, done_rx] = oneshot_channel<bool>();
    // A failed send means no engine reads the channel any more, so there is nothing left to end.
    if (!engine.send(engine_cmd::EndRecording{std::move(done_tx)})) return true;
    bool done = false;
    // Answered, or dropped by an engine that has nothing to end.
    if (done_rx.recv_timeout(within, done) != RecvStatus::Timeout) return true;
    // An engine busy elsewhere (still choosing its encoder) records nothing:
    // only a recording that still runs is late.
    return !capture_runs();
}

void run_clip_engine(EngineLinks links, Receiver<EngineCommand>& commands, RecordingFlag recording,
                     const std::function<std::vector<std::string>()>& probe_encoders, const ObsEngine& obs) {
    // The engine choice is read once, under the config mutex. The OBS path takes over the commands
    // and the recording flag, and this function returns when it does.
    std::string engine_choice;
    {
        std::lock_guard lock(links.config.mutex());
        engine_choice = links.config.locked().engine;
    }
    if (engine_choice == "obs") {
        write_log("Moteur : OBS (choisi dans le menu)");
        obs(links.config, commands, std::move(recording), links.proxy);
        return;
    }
    std::vector<std::string> names = probe_encoders();
    if (names.empty()) {
        write_log("Moteur : aucun encodeur matériel, passage par OBS");
        obs(links.config, commands, std::move(recording), links.proxy);
        return;
    }
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    write_log("Moteur intégré, encodeurs : " + joined);
    ClipEngine engine(std::move(links));
    run_clip_engine_loop(engine, commands);
}

}  // namespace tarvo
