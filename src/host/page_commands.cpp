/*
 * Runs the page's posted commands by looking up their "cmd" text in a static table of handlers.
 * Each handler gets a Command that bundles the context, the raw JSON, the optional "path" text and
 * the loop control. A handler acts at once on the UI thread or starts a worker, through a spawn_
 * function or a services hook, and answers by pushing the state or a page message. A path from the
 * page is used only after listed_clip has matched it against the listed clips, and each services
 * hook this file calls is checked for emptiness first.
 */
#include "host/page_commands.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>

#include "base/json_read.h"
#include "base/utf8_text.h"
#include "core/paths.h"
#include "host/account_actions.h"
#include "host/app_context.h"
#include "host/find_clip.h"
#include "host/open_folder.h"
#include "host/page_messages.h"
#include "host/state_message.h"
#include "library/clip_list.h"
#include "library/library.h"
#include "library/trim.h"
#include "platform/open_url.h"
#include "site/pairing.h"
#include "site/schedule.h"
#include "site/site_address.h"
#include "site/stream_access.h"
#include "site/stream_control.h"

namespace tarvo {

using json = nlohmann::json;

namespace {

// The cut that chat_line applies counts characters, not bytes.
constexpr size_t kChatLineChars = 500;

// Lives only for one dispatch and holds references into the caller's objects. text() gives "" for
// a missing or non-text key; field() gives a copy, or a null json when the key is absent.
struct Command {
    AppContext& ctx;
    const json& value;
    std::optional<std::string> path;
    LoopControl& control;

    std::string text(std::string_view key) const { return jr::text_or(value, key, ""); }
    json field(std::string_view key) const {
        const json* m = jr::member(value, key);
        return m ? *m : json();
    }
};

// A path the page gave counts only when it is one of the listed clips.
std::optional<std::string> listed_clip(const Command& c) {
    // The clips are listed with the context's uploading set, and a match returns the path exactly
    // as the page gave it.
    if (!c.path) return std::nullopt;
    if (!find_clip_by_path(list_clips(c.ctx.uploading), *c.path)) return std::nullopt;
    return c.path;
}

// A fresh StreamControl is built for each toggle from the context's current handles; its window
// callback captures the context by reference.
StreamControl stream_control(AppContext& ctx) {
    StreamControl control;
    control.stream = ctx.stream;
    control.config = ctx.config;
    control.engine = ctx.engine;
    control.proxy = ctx.proxy;
    control.show_main_window = [&ctx] { show_main_window(ctx); };
    control.detect_game_name = ctx.services.detect_game_name;
    return control;
}

void cmd_set(Command& c) {
    const std::string key = c.text("key");
    const json value = c.field("value");
    // A setting whose hook returns true ends the event loop with exit code 0, and the state is
    // still pushed afterwards.
    if (c.ctx.services.apply_setting && c.ctx.services.apply_setting(c.ctx, key, value)) c.control.exit_with(0);
    push_state(c.ctx);
}

void cmd_open(Command& c) {
    // Only an address that is_https_url accepts is opened, and the value it returns is used rather
    // than the raw text.
    if (auto url = is_https_url(jr::text(c.value, "url"))) open_url(*url);
}

void cmd_trim(Command& c) {
    auto path = listed_clip(c);
    if (!path) return;
    // A missing or non-number "start" or "end" reads as 0.0 seconds.
    TrimRequest request{*path, seconds_field(c.value, "start"), seconds_field(c.value, "end")};
    spawn_trim_thread(std::move(request), c.ctx.proxy);
}

void cmd_upload(Command& c) {
    auto path = listed_clip(c);
    if (!path) return;
    Entry entry = find_entry(*path);
    // An entry with no recorded trigger is uploaded as "hotkey".
    std::string trigger = entry.trigger.empty() ? "hotkey" : entry.trigger;
    // The clip is marked before the job is queued, and the single state push at the end shows
    // whichever outcome followed.
    c.ctx.uploading.add(*path);
    bool queued = c.ctx.services.queue_upload && c.ctx.services.queue_upload(UploadRequest{*path, trigger, {}});
    // A job the worker will never see must not leave the clip shown as uploading.
    if (!queued) c.ctx.uploading.remove(*path);
    push_state(c.ctx);
}

void cmd_delete(Command& c) {
    if (!c.path) return;
    // An unlisted path is never removed, yet the state is still pushed. With the error_code
    // overload a failure does not throw, and a file that is already gone is not an error.
    if (listed_clip(c)) {
        std::error_code error;
        std::filesystem::remove(std::filesystem::path(*c.path), error);
        if (error) push_to_page(c.ctx, toast_message("Suppression impossible : " + error.message(), false));
    }
    push_state(c.ctx);
}

void cmd_reveal(Command& c) {
    if (auto path = listed_clip(c); path && c.ctx.services.reveal) c.ctx.services.reveal(*path);
}

void cmd_unpublish(Command& c) {
    auto path = listed_clip(c);
    if (!path || !c.ctx.services.spawn_unpublish) return;
    c.ctx.services.spawn_unpublish(c.ctx.config, *path, c.ctx.proxy);
}

void cmd_folder(Command&) { open_folder(clips_folder()); }

void cmd_link(Command& c) { spawn_pairing(c.ctx.config, c.ctx.proxy); }

void cmd_unlink(Command& c) {
    (void)unlink_this_pc(c.ctx);
    push_state(c.ctx);
}

void cmd_profile(Command& c) { open_profile_page(c.ctx); }

// A missing or non-integer "offset" reads as 0.
void cmd_schedule(Command& c) { spawn_schedule_fetch(c.ctx.config, week_offset_field(c.value, "offset"), c.ctx.proxy); }

void cmd_schedule_add(Command& c) {
    // Adding sends a slot with no id; deleting sends an id with no slot, and a missing or
    // non-integer "id" is passed on as none.
    spawn_schedule_slot(c.ctx.config, c.field("slot"), std::nullopt, week_offset_field(c.value, "offset"), c.ctx.proxy);
}

void cmd_schedule_delete(Command& c) {
    spawn_schedule_slot(c.ctx.config, std::nullopt, id_field(c.value, "id"), week_offset_field(c.value, "offset"),
                        c.ctx.proxy);
}

void cmd_schedule_look(Command& c) {
    if (!c.ctx.services.save_schedule_look) return;
    const json data = c.field("data");
    c.ctx.services.save_schedule_look(c.ctx.config, jr::text_or(data, "accent", ""), jr::text_or(data, "bg", ""),
                                      jr::bool_or(data, "hide_brand", false), c.ctx.proxy);
}

void cmd_scene_get(Command& c) {
    // Without a window the answer would have nowhere to go, so the value is not even read.
    if (!c.ctx.window || !c.ctx.services.scene_value) return;
    if (auto scene = c.ctx.services.scene_value()) push_to_page(c.ctx, scene_message(std::move(*scene)));
}

void cmd_scene_set(Command& c) {
    if (c.ctx.services.set_scene_value) c.ctx.services.set_scene_value(c.field("scene"));
}

void cmd_studio_get(Command& c) {
    if (!c.ctx.window || !c.ctx.services.layers_value) return;
    if (auto layers = c.ctx.services.layers_value()) push_to_page(c.ctx, studio_message(std::move(*layers)));
}

void cmd_studio_set(Command& c) {
    if (c.ctx.services.set_layers_value) c.ctx.services.set_layers_value(c.field("layers"));
}

void cmd_studio_add(Command& c) {
    if (!c.ctx.services.add_layer_image) return;
    // The hook returns error text on failure. On success, the refreshed layers are pushed back so
    // the page shows the added image.
    auto error = c.ctx.services.add_layer_image(c.text("name"), c.text("data"));
    if (error) {
        push_to_page(c.ctx, toast_message(*error, false));
    } else if (c.ctx.window && c.ctx.services.layers_value) {
        if (auto layers = c.ctx.services.layers_value()) push_to_page(c.ctx, studio_message(std::move(*layers)));
    }
}

void cmd_cams(Command& c) {
    if (c.ctx.services.spawn_webcam_list) c.ctx.services.spawn_webcam_list(c.ctx.proxy);
}

void cmd_chat_send(Command& c) {
    // A text that is empty after trimming sends nothing, and an unknown "to" is sent as "own".
    std::string line = chat_line(c.text("text"));
    if (line.empty() || !c.ctx.services.spawn_chat_send) return;
    c.ctx.services.spawn_chat_send(c.ctx.config, std::move(line), chat_target(c.text("to")), c.ctx.proxy);
}

void cmd_stream_toggle(Command& c) {
    toggle_live_stream(c.ctx);
    push_state(c.ctx);
}

void cmd_stream_opened(Command& c) {
    // Clears the open flag in the shared stream state through its accessor; nothing is pushed to
    // the page.
    auto st = c.ctx.stream->access();
    st->open = false;
}

void cmd_stream_request(Command& c) {
    const json* consent = jr::member(c.value, "consent");
    // Consent counts only as a JSON boolean true; the text "true" or the number 1 reads as false.
    spawn_stream_request(c.ctx.config, consent && consent->is_boolean() && consent->get<bool>(), c.ctx.proxy);
}

void cmd_stream_refresh(Command& c) { refresh_stream_state(c.ctx.config, c.ctx.proxy); }

void cmd_stream_twitch(Command& c) {
    std::string login;
    {
        auto st = c.ctx.stream->access();
        const json& info = st->info;
        if (const json* twitch = jr::object(info, "twitch")) login = jr::text_or(*twitch, "login", "");
    }
    spawn_twitch_link(c.ctx.config, std::move(login), c.ctx.proxy);
}

void cmd_stream_profile(Command& c) { spawn_stream_profile(c.ctx.config, c.field("profile"), c.ctx.proxy); }

void cmd_ready(Command& c) { push_state(c.ctx); }

// The page's commands by "cmd". The public schedule page's colours travel as
// "schedule_look" with "data": {"accent", "bg", "hide_brand"} (wrong kinds read
// as "", "" and false); the site keeps them and hands them back in every week
// it answers, as "share"."look" {"accent", "bg", "hide_brand"}, which the host
// passes to the page unchanged inside the "schedule" message: the colours
// form shows that look, or its defaults when the week has none.
const std::map<std::string, void (*)(Command&), std::less<>>& commands() {
    // Built once on first use, as a function-local static; an unknown name finds no entry and the
    // command is ignored.
    static const std::map<std::string, void (*)(Command&), std::less<>> table{
        {"ready", cmd_ready},
        {"set", cmd_set},
        {"open", cmd_open},
        {"trim", cmd_trim},
        {"upload", cmd_upload},
        {"delete", cmd_delete},
        {"reveal", cmd_reveal},
        {"unpublish", cmd_unpublish},
        {"folder", cmd_folder},
        {"link", cmd_link},
        {"unlink", cmd_unlink},
        {"profile", cmd_profile},
        {"schedule", cmd_schedule},
        {"schedule_add", cmd_schedule_add},
        {"schedule_delete", cmd_schedule_delete},
        {"schedule_look", cmd_schedule_look},
        {"scene_get", cmd_scene_get},
        {"scene_set", cmd_scene_set},
        {"studio_get", cmd_studio_get},
        {"studio_set", cmd_studio_set},
        {"studio_add", cmd_studio_add},
        {"cams", cmd_cams},
        {"chat_send", cmd_chat_send},
        {"stream_toggle", cmd_stream_toggle},
        {"stream_opened", cmd_stream_opened},
        {"stream_request", cmd_stream_request},
        {"stream_refresh", cmd_stream_refresh},
        {"stream_twitch", cmd_stream_twitch},
        {"stream_profile", cmd_stream_profile},
    };
    return table;
}

}  // namespace

std::string chat_line(std::string_view text) {
    // Trimming comes first, so leading spaces do not use up the 500-character allowance.
    return std::string(utf8_prefix(trim_unicode_space(text), kChatLineChars));
}

std::string chat_target(std::string_view to) {
    // The comparison is exact, so "YT" or "Tarvo" become "own".
    if (to == "tarvo" || to == "yt") return std::string(to);
    return "own";
}

double seconds_field(const json& command, std::string_view key) { return jr::number_or(command, key, 0.0); }

int64_t week_offset_field(const json& command, std::string_view key) { return jr::integer_or(command, key, 0); }

std::optional<int64_t> id_field(const json& command, std::string_view key) { return jr::integer(command, key); }

void show_main_window(AppContext& ctx, const std::string& activation_token) {
    if (!ctx.window) {
        if (ctx.services.create_window) ctx.window = ctx.services.create_window(ctx);
        // A window made here without a token is left as created and not presented; with a token it
        // goes on to receive the token and be presented.
        if (!ctx.window || activation_token.empty()) return;
    }
    if (!activation_token.empty()) ctx.window->set_activation_token(activation_token);
    ctx.window->present();
    // A minimised window comes back: its page shows again.
    if (!ctx.window->shown) {
        ctx.window->shown = true;
        push_to_page(ctx, shown_message(true));
    }
}

void toggle_live_stream(AppContext& ctx) {
    StreamControl control = stream_control(ctx);
    // The phase is read after toggle_stream returns and copied out, so the tray call runs after
    // the state's access has ended.
    toggle_stream(control, ctx.recording, ctx.status_text);
    if (ctx.tray) {
        StreamPhase phase;
        {
            auto st = ctx.stream->access();
            phase = st->phase;
        }
        ctx.tray->set_stream_item(phase);
    }
}

void handle_page_command(AppContext& ctx, const json& command, LoopControl& control) {
    // A missing or non-text "cmd" stops here, while a missing or non-text "path" only leaves
    // Command::path empty.
    auto name = jr::text(command, "cmd");
    if (!name) return;
    auto found = commands().find(*name);
    if (found == commands().end()) return;
    Command c{ctx, command, jr::text(command, "path"), control};
    found->second(c);
}

}  // namespace tarvo
