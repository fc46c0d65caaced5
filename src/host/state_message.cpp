/*
 * Builds the page's "state" message. push_state copies the settings and the stream block while
 * both locks are held, lists the clips, reads autostart and the clock, and sends the result.
 * state_message turns those inputs into one JSON object. stream_starts_in gives the countdown
 * shown before a delayed live.
 */
#include "host/state_message.h"

#include <algorithm>

#include "base/clock.h"
#include "host/app_context.h"
#include "host/page_messages.h"
#include "library/clip_list.h"

namespace tarvo {

using json = nlohmann::json;

uint32_t stream_starts_in(const StreamFields& stream, int64_t now_ms) {
    // Only a Starting phase with an on-air time counts down; a time already reached gives 0.
    if (stream.phase != StreamPhase::Starting || !stream.on_air_at_ms) return 0;
    const int64_t left = *stream.on_air_at_ms - now_ms;
    if (left <= 0) return 0;
    // Rounds up: 1001 ms left gives 2 and 1000 ms gives 1. More than an hour left is shown as
    // 3600.
    return static_cast<uint32_t>(std::min<int64_t>((left + 999) / 1000, 3600));
}

json state_message(const StateInputs& in) {
    const Config& c = in.config;
    // delay is capped at 300, and reconnecting is reported only while Live.
    json stream{
        {"delay", std::min<uint32_t>(c.stream_delay, 300)},
        {"info", in.stream.info},
        {"login", in.stream.login},
        {"open", in.stream.open},
        {"phase", stream_phase_text(in.stream.phase)},
        {"quality", c.stream_quality},
        {"reconnecting", in.stream.phase == StreamPhase::Live && in.stream.reconnecting},
        {"starts_in", stream_starts_in(in.stream, in.now_ms)},
    };
    // clip_seconds is clamped to 10..300, so 5 becomes 10 and 600 becomes 300; "obs" is true only
    // for the exact engine name "obs".
    json settings{
        {"auto_kill", c.auto_kill},
        {"auto_upload", c.auto_upload},
        {"autostart", in.autostart},
        {"clip_seconds", std::clamp<uint32_t>(c.clip_seconds, 10, 300)},
        {"hotkey", c.hotkey},
        {"mic", c.mic},
        {"obs", c.engine == "obs"},
        {"overlay", c.overlay},
        {"perf", c.perf},
        {"reminders", c.reminders},
        {"share_sessions", c.share_sessions},
    };
    // An account counts as linked whenever its token is non-empty.
    return json{
        {"account", {{"linked", !c.token.empty()}, {"name", c.name}}},
        {"clips", in.clips},
        {"hotkeys", {"F8", "F9", "F10", "F11"}},
        {"settings", std::move(settings)},
        {"status", {{"ok", in.recording}, {"text", in.status_text}}},
        {"stream", std::move(stream)},
        {"type", "state"},
        {"version", kAppVersion},
    };
}

void push_state(AppContext& ctx) {
    if (!ctx.window) return;
    // One snapshot: the settings and the stream block stay locked (stream
    // block first, the program's order) while the clips are listed and the
    // message is pushed, so no change of either lands between the parts of
    // one message, nor between its build and its push.
    auto st = ctx.stream->access();
    // The config lock is taken after the stream lock and both stay held until the push returns.
    auto cfg = ctx.config->access();
    StateInputs in;
    in.config = *cfg;
    in.stream = *st;
    in.status_text = ctx.status_text;
    in.recording = ctx.recording;
    in.clips = list_clips(ctx.uploading);
    // Without an autostart hook the page sees autostart off.
    in.autostart = ctx.services.autostart_enabled ? ctx.services.autostart_enabled() : false;
    // 100 ns ticks divided by 10 000 give milliseconds, matching on_air_at_ms.
    in.now_ms = monotonic_100ns() / 10'000;
    push_to_page(ctx, state_message(in));
}

}  // namespace tarvo
