#include "app/startup.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "chat/chat_lines.h"
#include "core/autostart.h"
#include "app/command_line.h"
#include "app/instance_guard.h"
#include "core/log.h"
#include "core/migration.h"
#include "core/paths.h"
#include "app/program_end.h"
#include "app/selftest.h"
#include "app/setting_change.h"
#include "bus/notify.h"
#include "bus/program_ender.h"
#include "bus/work_gate.h"
#include "app/show_listener.h"
#include "app/streamtest.h"
#include "engine/clip_engine_thread.h"
#include "engine/clip_naming.h"
#include "engine/clip_publish.h"
#include "live/stream_control.h"
#include "engine/game_watcher.h"
#include "bus/recording_flag.h"
#include "engine/png_writer.h"
#include "host/app_context.h"
#include "host/event_loop.h"
#include "host/hotkey.h"
#include "host/loop_handler.h"
#include "host/program_services.h"
#include "host/toast.h"
#include "host/tray_control.h"
#include "library/library.h"
#include "library/saved_clip_record.h"
#include "library/upload_worker.h"
#include "obs/obs_thread.h"
#include "platform/bus_types.h"
#include "platform/global_hotkey.h"
#include "platform/system_language.h"
#include "platform/termination_signals.h"
#include "platform/web_window.h"
#include "site/hub_events.h"
#include "site/keyring_wait.h"
#include "site/play_sessions.h"
#include "site/schedule.h"
#include "site/stream_control.h"
#include "site/stream_state.h"
#include "studio/live_overlay.h"
#include "studio/scene_selftest.h"

namespace tarvo {

namespace {

SelfUpdateHooks& update_hooks() {
    static SelfUpdateHooks hooks;
    return hooks;
}

LoopEventProbe& loop_event_probe() {
    static LoopEventProbe probe;
    return probe;
}

constexpr int kFatalStatus = 1;
// The display went away: the program ends with this status once its work is done.
constexpr int kDisplayLostStatus = 1;

const char* signal_name(int signal) {
    return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
}

// Settings saved off the UI thread are written out first (a keyring that
// does not answer holds them back kExitSaveWait at most).
[[noreturn]] void exit_now(int status) {
    (void)wait_config_saves(kExitSaveWait);
    std::fflush(nullptr);
    std::_Exit(status);
}

void fatal(const std::string& message) { std::fprintf(stderr, "Tarvo Studio : %s\n", message.c_str()); }

// A test mode ends the process with the status given; Normal goes on.
std::optional<int> run_launch_mode(const CommandLine& command) {
    switch (command.mode) {
        case LaunchMode::Normal:
            return std::nullopt;
        case LaunchMode::Quit:
            return 0;
        case LaunchMode::SelfTest:
            run_selftest(command.mode_args);
            return 0;
        case LaunchMode::SceneTest:
            scene_selftest(command.mode_args[0], command.mode_args[1],
                           [](const std::filesystem::path& path, uint32_t w, uint32_t h, std::span<const uint8_t> rgb) {
                               return write_png(path, w, h, rgb);
                           });
            return 0;
        case LaunchMode::StreamTest:
            run_streamtest(command.mode_args);
            return 0;
    }
    return 0;
}

// Everything after the single-instance check; the process ends with the loop.
// show_window: the restart was asked for from the window, which comes back.
[[noreturn]] void run_instance(InstanceClaim& claim, bool show_window) {
    // Every end of the program goes through the gate; a live under way is
    // stopped, and then the recording ended, through the engine's channel.
    auto [engine_tx, engine_rx] = unbounded_channel<EngineCommand>();
    static ProgramEnd* program_end = new ProgramEnd(
        work_gate(), EndTimes{},
        [stop_live = engine_tx]() mutable { (void)stop_live.send(engine_cmd::StopStream{}); }, exit_now,
        [engine = engine_tx](std::chrono::milliseconds within) mutable {
            if (!end_recording(engine, within)) write_log("Arrêt : l'enregistrement ne s'est pas terminé à temps");
        });
    set_program_ender([](int status) { program_end->run(status); });
    // Before any other thread: a logout (SIGTERM) or Ctrl+C is taken on a
    // thread of its own, so a busy UI thread cannot hold the end back; a
    // second one hurries the end that a first one began, and joins any
    // other. The log says why before the end begins, since the end may exit
    // before this thread runs again.
    platform::watch_termination_signals([](int signal) {
        program_end->request(0, EndCause::Signal, [signal](EndRequest what) {
            const char* said = what == EndRequest::Begins    ? "Arrêt demandé"
                               : what == EndRequest::Hurries ? "Arrêt immédiat demandé"
                                                             : "Arrêt déjà en cours";
            write_log(std::string(said) + " (signal " + signal_name(signal) + ")");
        });
    });

    CoreStart core = start_core();
    // No save of ours runs yet: what a killed one left goes before anything lists the clips.
    for (const auto& removed : remove_torn_saves(clips_folder())) write_log("Clip interrompu effacé : " + removed.string());
    // Retention counts only the clips that the library holds as the engine's.
    set_clip_library_lookup(engine_clips_held);

    // The tray and the window need the toolkit; they report its absence themselves.
    if (!init_window_toolkit()) {
        // Without its X server the toolkit cannot go on: the work under way
        // is finished and recorded, and the program ends with a failure status.
        on_display_lost([](const std::string& why) {
            write_log("Affichage perdu : " + why + ", fin du programme");
            program_end->request(kDisplayLostStatus, EndCause::Other);
        });
    }
    EventLoop loop;
    EventProxyPtr proxy = loop.proxy();

    show_listener(proxy, std::move(claim.show_socket));

    // Alerts of the chat client (subscriptions, gifts, raids, bits) go to the live scene.
    set_chat_alert_sink([](std::string title, std::string text) { push_alert(std::move(title), std::move(text)); });

    RecordingFlag recording = make_recording_flag();
    auto [upload_tx, upload_rx] = unbounded_channel<UploadJob>();

    // A finished clip is recorded in the library by the thread that wrote it,
    // before its work leaves the gate: the end of the program, which waits
    // for that, never loses its entry.
    std::thread(clip_engine_thread, core.config, recording, std::move(engine_rx), proxy, ObsEngine(obs_thread),
                StreamStarter(start_stream),
                ClipRecorder([](const engine_ev::ClipSaved& clip) { return record_saved_clip(clip).error; }))
        .detach();
    spawn_upload_worker(std::move(upload_rx), proxy, core.config);
    spawn_game_watch_thread(proxy, engine_tx, core.config, recording);
    StreamStatePtr stream = std::make_shared<StreamState>();
    spawn_stream_ping(core.config, stream, proxy);
    spawn_hub_events_poller(proxy, stream, core.config);
    spawn_schedule_reminders(core.config);
    spawn_play_session_thread(core.config, stream, recording);
    // Secrets that waited for the keyring come in when it answers.
    spawn_keyring_wait(core.config, proxy);
    if (update_hooks().spawn_check) update_hooks().spawn_check(core.config, proxy);

    std::unique_ptr<platform::HotKeyManager> hotkeys = expect_hotkey_manager(platform::HotKeyManager::create());
    forward_hotkey_events(*hotkeys, proxy);
    platform::FunctionKey key;
    {
        auto cfg = core.config->access();
        key = hotkey_code(cfg->hotkey);
    }

    AppContext ctx;
    ctx.proxy = proxy;
    ctx.engine = std::move(engine_tx);
    ctx.config = core.config;
    ctx.stream = stream;
    ctx.hotkeys = std::move(hotkeys);
    ctx.hotkey = key;
    ctx.show_at_start = core.show_at_start || show_window;
    add_program_services(ctx.services, loop, std::move(upload_tx));
    add_shell_services(ctx.services);
    ctx.services.apply_setting = apply_setting;
    if (update_hooks().apply) ctx.services.apply_update = update_hooks().apply;

    const int code = loop.run([&ctx, probe = loop_event_probe()](LoopEvent& event, LoopControl& control) {
        if (probe) probe(event);
        handle_loop_event(ctx, event, control);
    });
    // The long-lived threads still run and nothing is torn down in order:
    // the icon leaves the notification area, the work under way is finished
    // (or given up and its files taken back) and the process ends.
    ctx.tray.reset();
    program_end->run(code);
    exit_now(code);
}

}  // namespace

CoreStart start_core() {
    migrate_previous_install();
    make_data_folder_private();
    write_log("Démarrage v" TARVO_VERSION);

    CoreStart out;
    out.config = std::make_shared<SharedConfig>(load_config());
    bool initialized = false;
    {
        auto cfg = out.config->access();
        initialized = cfg->initialized;
        cfg->initialized = true;
    }
    if (initialized) {
        // Follows the program when it moved; an entry the user removed stays removed.
        if (autostart_enabled()) set_autostart(true);
        out.show_at_start = first_run_flag();
    } else {
        set_autostart(true);
        save_shared_config_in_background(out.config);
        out.show_at_start = true;
    }
    return out;
}

void set_self_update_hooks(SelfUpdateHooks hooks) { update_hooks() = std::move(hooks); }

void set_loop_event_probe(LoopEventProbe probe) { loop_event_probe() = std::move(probe); }

int run_main(int argc, char** argv) {
    // Before any thread: the system's error texts inside our messages are French too.
    (void)platform::use_system_messages_in_french();
    // Before any thread too: the tray, toasts and the keyring meet on the bus.
    platform::prepare_bus_types();
    // Notices become desktop toasts, each shown from a short-lived thread.
    set_notify_handler([](const std::string& text) { std::thread(toast_thread, text).detach(); });
    log_media_messages();
    const std::vector<std::string> args(argv, argv + argc);
    if (update_hooks().startup_step) {
        if (auto status = update_hooks().startup_step(args)) return *status;
    }

    const CommandLine command = parse_command_line(args);
    if (auto status = run_launch_mode(command)) return *status;

    InstanceClaim claim = claim_single_instance(command.restart, *real_sleeper());
    if (!claim.is_instance) return 0;

    try {
        run_instance(claim, command.show);
    } catch (const std::system_error& e) {
        // A thread that cannot be started.
        fatal(std::string("démarrage impossible : ") + e.what());
        return kFatalStatus;
    }
}

}  // namespace tarvo
