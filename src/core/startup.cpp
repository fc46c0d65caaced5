/*
 * Starts the program. run_main parses the command line, ends at once for launch modes other than
 * Normal, and goes on only when claim_single_instance makes this process the instance.
 * run_instance then prepares the core: migration, log line, config and autostart. It opens the
 * event loop and spawns the background threads, which share one SharedConfig, one StreamState and
 * one RecordingFlag and post to the loop through copies of its proxy. It then hands an AppContext
 * to handle_loop_event and runs the loop, whose result becomes the process status.
 */
#include "core/startup.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "core/autostart.h"
#include "core/command_line.h"
#include "core/instance_guard.h"
#include "core/log.h"
#include "core/migration.h"
#include "core/show_listener.h"
#include "engine/game_watcher.h"
#include "engine/recording_flag.h"
#include "host/app_context.h"
#include "host/event_loop.h"
#include "host/hotkey.h"
#include "host/loop_handler.h"
#include "library/upload_worker.h"
#include "platform/global_hotkey.h"
#include "platform/web_window.h"
#include "site/play_sessions.h"
#include "site/schedule.h"
#include "site/stream_control.h"
#include "site/stream_state.h"

namespace tarvo {

namespace {

void self_update_step() {}

// Returned when the hotkey manager cannot be created or a thread cannot be started; the launch
// modes and a process that is not the instance return 0.
constexpr int kFatalStatus = 1;

// Only writes the message with its prefix to stderr; callers end the run themselves by returning
// kFatalStatus.
void fatal(const std::string& message) { std::fprintf(stderr, "Tarvo Studio : %s\n", message.c_str()); }

// A test mode ends the process with the status given; Normal goes on.
std::optional<int> run_launch_mode(const CommandLine& command) {
    switch (command.mode) {
        case LaunchMode::Normal:
            return std::nullopt;
        case LaunchMode::Quit:
            return 0;
        case LaunchMode::SelfTest:
        case LaunchMode::SceneTest:
        case LaunchMode::StreamTest:
            std::fputs("Ce mode de test n'est pas disponible dans cette version.\n", stderr);
            return 0;
    }
    // Reached only for a mode value outside the listed enumerators, which also ends the process
    // with status 0.
    return 0;
}

// Everything after the single-instance check, up to the end of the loop.
int run_instance(const platform::InstanceLock* lock) {
    // Runs before any thread is spawned, so on a first run the config is already marked
    // initialized and saved before the threads share it.
    CoreStart core = start_core();

    // The tray and the window need the toolkit; they report its absence themselves.
    (void)init_window_toolkit();
    EventLoop loop;
    // Every spawned thread and the AppContext get a copy of this proxy, so it is taken before any
    // of them.
    EventProxyPtr proxy = loop.proxy();

    show_listener(proxy, lock);

    RecordingFlag recording = make_recording_flag();
    // The sending end goes both to the game watcher thread and, through ctx.engine, to the loop
    // handler.
    auto [engine_tx, engine_rx] = unbounded_channel<EngineCommand>();
    auto [upload_tx, upload_rx] = unbounded_channel<UploadJob>();

    // The receiving end is moved, so the upload worker alone holds it.
    spawn_upload_worker(std::move(upload_rx), proxy, core.config);
    spawn_game_watch_thread(proxy, engine_tx, core.config, recording);
    // One StreamState is shared by the ping thread and the play session thread, as `recording` is
    // shared by the game watcher and the play session thread.
    StreamStatePtr stream = std::make_shared<StreamState>();
    spawn_stream_ping(core.config, stream, proxy);
    spawn_schedule_reminders(core.config);
    spawn_play_session_thread(core.config, stream, recording);

    auto made = platform::HotKeyManager::create();
    // create gives either a manager or a HotKeyError; on an error the run ends before the loop
    // starts, with the threads above already spawned.
    if (auto* error = std::get_if<platform::HotKeyError>(&made)) {
        fatal("raccourcis clavier " + error->text);
        return kFatalStatus;
    }
    std::unique_ptr<platform::HotKeyManager> hotkeys = std::move(std::get<0>(made));
    platform::FunctionKey key;
    {
        // The config is already shared with running threads, so it is read only under its mutex.
        std::lock_guard guard(core.config->mutex());
        key = hotkey_code(core.config->locked().hotkey);
    }
    (void)key;

    AppContext ctx;
    ctx.proxy = proxy;
    ctx.engine = engine_tx;
    ctx.config = core.config;
    ctx.stream = stream;
    ctx.show_at_start = core.show_at_start;

    // run blocks until the loop ends and its result is the process status; the handler captures
    // ctx by reference, which stays valid because ctx outlives the call.
    return loop.run([&ctx](LoopEvent& event, LoopControl& control) { handle_loop_event(ctx, event, control); });
}

}  // namespace

CoreStart start_core() {
    migrate_previous_install();
    write_log("Démarrage v" TARVO_VERSION);

    CoreStart out;
    out.config = std::make_shared<SharedConfig>(load_config());
    {
        std::lock_guard lock(out.config->mutex());
        Config& c = out.config->locked();
        // initialized marks a config that has been through a first run; the first run turns
        // autostart on unconditionally, sets the flag and saves, so every later start takes the
        // first branch.
        if (c.initialized) {
            // Follows the program when it moved; an entry the user removed stays removed.
            if (autostart_enabled()) set_autostart(true);
            out.show_at_start = first_run_flag();
        } else {
            set_autostart(true);
            c.initialized = true;
            save_config(c);
            out.show_at_start = true;
        }
    }
    return out;
}

int run_main(int argc, char** argv) {
    self_update_step();

    // args[0] is the program path, as in argv.
    const std::vector<std::string> args(argv, argv + argc);
    const CommandLine command = parse_command_line(args);
    // Launch modes are handled before the instance claim, so a test or quit launch never takes the
    // instance lock.
    if (auto status = run_launch_mode(command)) return *status;

    InstanceClaim claim = claim_single_instance(command.restart, *real_sleeper());
    // A process that does not become the instance ends with status 0 without starting the core.
    if (!claim.is_instance) return 0;

    // Only std::system_error is caught, which std::thread throws when a thread cannot be started;
    // any other exception leaves run_main.
    try {
        return run_instance(claim.lock.get());
    } catch (const std::system_error& e) {
        // A thread that cannot be started.
        fatal(std::string("démarrage impossible : ") + e.what());
        return kFatalStatus;
    }
}

}  // namespace tarvo
