/*
 * Dispatches every event of the UI loop to the program's state. Loop events start the tray and
 * drive the main window's shown flag and lifetime. Update requests are handled first, and other
 * app events reach their handlers only once a tray exists. Engine and upload events update the
 * shared config and stream records under their locks. They then choose between an on-screen banner
 * when the overlay is on (for some events, also only while recording) and a desktop notice. Many
 * handlers end with push_state so the page sees the change; a handler that returns early skips it.
 */
#include "host/loop_handler.h"

#include <mutex>

#include "base/json_input.h"
#include "base/json_read.h"
#include "core/log.h"
#include "host/account_actions.h"
#include "host/app_context.h"
#include "bus/live_flag.h"
#include "bus/notify.h"
#include "bus/work_gate.h"
#include "host/page_commands.h"
#include "host/page_messages.h"
#include "host/state_message.h"
#include "library/library.h"
#include "library/saved_clip_record.h"
#include "site/pairing.h"
#include "site/stream_access.h"

namespace tarvo {

namespace {

// The start of the channel address shown when a live starts.
constexpr const char* kTwitchDomain = "twitch.tv";

// Merges the lambdas into one callable with an overload per event type, so each std::visit below
// picks the lambda for the alternative it holds; every alternative needs one or the visit does not
// compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction from aggregate initialisation (clang 14).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Without a banner service the call does nothing; callers have already chosen the banner over a
// desktop notice, so nothing is shown then.
void banner(AppContext& ctx, std::string_view title, std::string_view subtitle, BannerKind kind) {
    if (ctx.services.banner) ctx.services.banner(title, subtitle, kind);
}

// The config lock is held only for this read.
bool overlay_on(AppContext& ctx) {
    auto cfg = ctx.config->access();
    return cfg->overlay;
}

StreamPhase stream_phase(AppContext& ctx) {
    auto st = ctx.stream->access();
    return st->phase;
}

void set_tray_status(AppContext& ctx, std::string_view text, Colour colour) {
    if (ctx.tray) ctx.tray->set_status(text, colour);
}

// A new clip's entry that could not be written: the clip file is there but
// the library forgets its title, game and trigger. Logged each time, told to
// the user once until a save works again.
void note_library_save(AppContext& ctx, const SaveResult& saved) {
    // A success resets the flag, so a later failure is told again.
    if (saved.ok()) {
        ctx.library_failure_told = false;
        return;
    }
    write_log(saved.error);
    if (ctx.library_failure_told) return;
    ctx.library_failure_told = true;
    notify(kLibraryNotSavedText);
}

void update_stream_item(AppContext& ctx) {
    if (ctx.tray) ctx.tray->set_stream_item(stream_phase(ctx));
}

void refresh_stream(AppContext& ctx) { refresh_stream_state(ctx.config, ctx.proxy); }

void on_engine(AppContext& ctx, EngineEvent& event) {
    std::visit(
        Overloaded{
            [&](engine_ev::Status& e) {
                // The recording flag decides, for several events below, whether a banner or a
                // desktop notice is used.
                ctx.recording = e.recording;
                ctx.status_text = e.text;
                set_tray_status(ctx, e.text, e.recording ? kCyan : kGrey);
                push_state(ctx);
            },
            [&](engine_ev::ClipSaved& e) {
                // Only the kill trigger beeps and gets the automatic clip title.
                const bool kill = e.trigger == "kill";
                if (kill && ctx.services.beep) ctx.services.beep();
                // A copy of the config, so no lock is held while saving, showing banners or
                // queueing.
                const Config config = ctx.config->snapshot();
                const bool linked = !config.token.empty();
                // The engine records the clips it finishes; one that came unrecorded is recorded here.
                note_library_save(ctx, e.library_error ? SaveResult{*e.library_error, {}} : record_saved_clip(e));
                if (config.overlay) {
                    const std::string title = kill ? "Clip auto enregistré" : "Clip " + e.game + " enregistré";
                    // The pending banner is shown only when the clip is about to go out: auto
                    // upload on and an account linked.
                    if (config.auto_upload && linked) {
                        banner(ctx, title, "Envoi sur ta fiche…", BannerKind::Pending);
                    } else {
                        banner(ctx, title, "Retrouve-le dans Mes clips", BannerKind::Done);
                    }
                }
                // The upload is queued on auto_upload alone, and whether the queue took it is not
                // looked at.
                if (config.auto_upload && ctx.services.queue_upload) {
                    (void)ctx.services.queue_upload(UploadRequest{e.path, e.trigger, e.kills});
                }
                push_state(ctx);
            },
            [&](engine_ev::ClipFailed& e) {
                // Without a recording or the overlay, the failure goes to a desktop notice.
                if (ctx.recording && overlay_on(ctx)) {
                    banner(ctx, "Clip raté", e.text, BannerKind::Failed);
                } else {
                    notify(e.text);
                }
            },
            [&](engine_ev::Game& e) {
                auto st = ctx.stream->access();
                st->game = e.name;
            },
            [&](engine_ev::LiveStarted&) {
                // The login is copied under the stream lock, which ends before the log, banner and
                // tray calls.
                std::string login;
                {
                    auto st = ctx.stream->access();
                    st->phase = StreamPhase::Live;
                    st->reconnecting = false;
                    login = st->login;
                }
                // The process-wide live flag follows the stream phase: true from here until
                // LiveEnded.
                live_flag() = true;
                write_log("Live : en direct");
                const std::string subtitle = std::string(kTwitchDomain) + "/" + login + " · diffusé sur orvane";
                if (overlay_on(ctx)) {
                    banner(ctx, "EN DIRECT sur Twitch", subtitle, BannerKind::Done);
                } else {
                    notify("Tu es en direct : " + subtitle);
                }
                update_stream_item(ctx);
                push_state(ctx);
            },
            [&](engine_ev::LiveReconnecting& e) {
                {
                    auto st = ctx.stream->access();
                    // Reconnect reports outside a live are dropped, and the early return also
                    // skips push_state.
                    if (st->phase != StreamPhase::Live) return;
                    st->reconnecting = e.on;
                }
                push_state(ctx);
            },
            [&](engine_ev::LiveEnded& e) {
                {
                    auto st = ctx.stream->access();
                    st->phase = StreamPhase::Off;
                    st->reconnecting = false;
                }
                live_flag() = false;
                // The token is copied under the config lock and handed, by move, to the stop
                // service.
                std::string token;
                {
                    auto cfg = ctx.config->access();
                    token = cfg->token;
                }
                if (ctx.services.spawn_stream_stop) ctx.services.spawn_stream_stop(std::move(token));
                // An error picks the stopped title, the error text as message and the failed
                // banner; otherwise the thanks message and the done banner are used.
                const std::string title = e.error ? "Stream arrêté" : "Stream terminé";
                const std::string text = e.error ? *e.error : "Merci d'avoir streamé avec Orvane !";
                write_log(e.error ? "Live terminé : " + *e.error : std::string("Live terminé"));
                if (ctx.recording && overlay_on(ctx)) {
                    banner(ctx, title, text, e.error ? BannerKind::Failed : BannerKind::Done);
                } else {
                    notify(title + " : " + text);
                }
                update_stream_item(ctx);
                push_state(ctx);
            },
            [&](engine_ev::PerfWarning&) {
                notify("Ton PC a du mal à suivre : passe en « PC léger » dans Réglages → Performances pour des clips "
                       "et un live plus fluides.");
            },
        },
        event);
}

// Applying ends the process when it works; when it does not, the program
// goes on as it was and says so once.
void on_update(AppContext& ctx, ev::UpdateReady& e) {
    // Logged before applying, since a working apply ends the process and nothing after it runs.
    write_log("Mise à jour vers " + e.version + " : redémarrage");
    // Without an apply service the error text is indisponible.
    std::string error = ctx.services.apply_update ? ctx.services.apply_update(e) : std::string("indisponible");
    const std::string line = "Mise à jour " + e.version + " : installation impossible (" + error + ")";
    write_log(line);
    notify(line);
    // The update closed the work gate before it handed over: the program goes on.
    work_gate().reopen(kUpdateTakingOver);
}

void on_tray_event(AppContext& ctx, const AppEvent& event, LoopControl& control) {
    // A tray handler that returns true ends the loop with exit code 0.
    if (ctx.services.tray_event && ctx.services.tray_event(ctx, event)) control.exit_with(0);
}

void on_app_event(AppContext& ctx, AppEvent& event, LoopControl& control) {
    // Updates are handled before the tray check, so they run even when no tray exists.
    if (auto* update = std::get_if<ev::UpdateReady>(&event)) {
        on_update(ctx, *update);
        return;
    }
    if (!ctx.tray) return;  // before the tray is built, or after an update took it down
    std::visit(
        Overloaded{
            [&](ev::Menu&) { on_tray_event(ctx, event, control); },
            [&](ev::Tray&) { on_tray_event(ctx, event, control); },
            [&](ev::HotKey&) { on_tray_event(ctx, event, control); },
            [&](ev::Engine& e) { on_engine(ctx, e.event); },
            [&](ev::Linked& e) {
                {
                    auto cfg = ctx.config->access();
                    // The tray reads the account from the config while its lock is held.
                    ctx.tray->set_account(*cfg);
                }
                refresh_stream(ctx);
                // With an empty name the greeting has no comma.
                if (e.announce) {
                    notify("C'est bon" + (e.name.empty() ? std::string() : ", " + e.name) +
                           " ! Tes clips iront sur ta fiche Tarvo.");
                }
                push_state(ctx);
            },
            // Desktop notifications may not show (no notification server):
            // the open window says it too.
            [&](ev::Notice& e) {
                notify(e.text);
                push_to_page(ctx, pairing_message(e.text, false));
            },
            [&](ev::PairingNotice& e) {
                notify(e.text);
                push_to_page(ctx, pairing_message(e.text, true));
            },
            [&](ev::UploadStarted& e) {
                // The path stays in the uploading set until its UploadFinished arrives.
                ctx.uploading.add(e.path);
                set_tray_status(ctx, "Envoi du clip…", kAmber);
                push_state(ctx);
            },
            [&](ev::UploadFinished& e) {
                ctx.uploading.remove(e.path);
                // The tray goes back to the last engine status text and its colour.
                set_tray_status(ctx, ctx.status_text, ctx.recording ? kCyan : kGrey);
                if (ctx.recording && overlay_on(ctx)) {
                    if (e.failed) {
                        banner(ctx, "Clip gardé sur ton PC", e.text, BannerKind::Failed);
                    } else {
                        banner(ctx, "Clip en ligne sur ta fiche", e.text, BannerKind::Done);
                    }
                } else {
                    // A failure's text is shown as it is; a success's text follows a fixed
                    // lead-in.
                    notify(e.failed ? e.text : "Clip envoyé sur ta fiche : " + e.text);
                }
                push_state(ctx);
            },
            [&](ev::Unlinked&) {
                // The stream info is cleared whether or not unlinking succeeded; only the notice
                // depends on it.
                if (unlink_this_pc(ctx)) notify(kUnlinkedNotice);
                {
                    auto st = ctx.stream->access();
                    st->info = nullptr;
                }
                push_state(ctx);
            },
            [&](ev::PagePosted& e) {
                // Text that does not read as JSON is dropped without a reply.
                if (auto value = read_json(e.text)) handle_page_command(ctx, *value, control);
            },
            [&](ev::RefreshState&) { push_state(ctx); },
            [&](ev::Toast& e) { push_to_page(ctx, toast_message(e.text, e.ok)); },
            [&](ev::Select& e) { push_to_page(ctx, select_message(e.path.string())); },
            [&](ev::Show& e) {
                // Once the end has begun the window stays as it is, and the
                // launch that asked, left unanswered, starts the program
                // again once this one has ended.
                if (work_gate().closed_for_good()) return;
                show_main_window(ctx, e.activation_token);
                refresh_stream(ctx);
                push_state(ctx);
                // The receipt is taken only once the window is shown; a closed gate leaves it
                // untaken.
                if (e.receipt) e.receipt->take();
            },
            [&](ev::UpdateReady&) {},
            [&](ev::StreamInfo& e) {
                {
                    auto st = ctx.stream->access();
                    st->info = std::move(e.info);
                }
                push_state(ctx);
            },
            [&](ev::StreamStartFailed& e) {
                {
                    auto st = ctx.stream->access();
                    // A failed start sets the phase back to Off, which the tray item and the page
                    // then show.
                    st->phase = StreamPhase::Off;
                }
                write_log("Live impossible : " + e.text);
                notify("Stream impossible : " + e.text);
                update_stream_item(ctx);
                push_state(ctx);
            },
            [&](ev::StreamStopped& e) {
                (void)ctx.engine.send(engine_cmd::StopStream{});
                // By this point the engine has been sent StopStream, and whether that send worked
                // is not checked.
                notify(e.text);
                refresh_stream(ctx);
            },
            [&](ev::Schedule& e) { push_to_page(ctx, schedule_message(std::move(e.data))); },
            [&](ev::PageRaw& e) { push_to_page(ctx, e.message); },
        },
        event);
}

}  // namespace

void handle_loop_event(AppContext& ctx, LoopEvent& event, LoopControl& control) {
    std::visit(Overloaded{
                   [&](loop_ev::Started&) {
                       // Started is the loop's first event, so the tray service starts before any
                       // posted event is handled.
                       if (ctx.services.start_tray) ctx.services.start_tray(ctx);
                   },
                   [&](loop_ev::WindowResized& e) {
                       // Reports from another window, or when none is open, are ignored.
                       if (!ctx.window || ctx.window->id() != e.window_id) return;
                       // A zero width or height counts as hidden: 0 by 600 gives false.
                       const bool on = e.width != 0 && e.height != 0;
                       // Only a change of the shown state reaches the page.
                       if (on == ctx.window->shown) return;
                       ctx.window->shown = on;
                       push_to_page(ctx, shown_message(on));
                   },
                   // Closing drops the window with its web view, whose processes
                   // end with it; the next Show makes a new one.
                   [&](loop_ev::WindowCloseRequested& e) {
                       // Only the matching window is dropped; a close request for another id does
                       // nothing.
                       if (ctx.window && ctx.window->id() == e.window_id) ctx.window.reset();
                   },
                   [&](AppEvent& e) { on_app_event(ctx, e, control); },
               },
               event);
}

}  // namespace tarvo
