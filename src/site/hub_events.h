// The hub and events poller: once a second it decides whether the streamer
// is live or watching the scene preview; while so it points the chat client
// at the streamer's channel (and the site's partner channel), relays the
// site's YouTube and Instagram chats into the chat ring every 3 s, and every
// 30 s turns the site's stream events into follower alerts, a one-time
// "chat_relink" page message and the scene's upcoming streams. After 120 s
// of inactivity it empties the main chat channel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sleeper.h"
#include "core/config.h"
#include "bus/event_proxy.h"
#include "site/stream_state.h"
#include "studio/channel_info.h"

namespace tarvo {

// The scene's three partner-chat switches.
struct HubToggles {
    bool hub_tarvo = false;
    bool hub_yt = false;
    bool hub_ig = false;
};

// What the poller reads besides the site.
struct HubPollerInputs {
    std::function<bool()> live;            // the live flag
    std::function<bool()> preview_wanted;  // the page asked for the preview within 4 s
    std::function<HubToggles()> scene;     // the current scene's switches
    std::function<void(std::string title, std::string text)> alert;  // the live scene's alert queue
};

// The poller's own state from tick to tick.
struct HubPollerState {
    std::optional<int64_t> inactive_since;  // monotonic ms
    int64_t next_hub = 0;
    int64_t next_events = 0;
    uint64_t cursor = 0;
    bool yt_on = false;
    bool ig_on = false;
    bool baseline_set = false;
    int64_t newest_follower = 0;
    bool relink_sent = false;
};

// What one reply of the site's stream events asks for.
struct HubEventsOutcome {
    std::vector<std::string> new_followers;  // one alert each, oldest first
    bool relink = false;                     // the one-time "chat_relink" page message
    std::vector<UpcomingStream> upcoming;    // replaces the scene's upcoming streams
};

// Takes one events reply into the state, without any I/O. The first reply
// only sets the baseline (the newest follower's "at"); later, a follower
// newer than the newest seen is new. Relink is asked once per run. `today`
// is the local day number that labels the upcoming streams.
HubEventsOutcome take_events_reply(HubPollerState& state, const nlohmann::json& reply, int64_t today);

// The inputs of the running program: the live flag, the preview slot and
// the scene's switches (all off until the scene has them).
HubPollerInputs program_hub_inputs();

// Started once at start-up; the thread runs until the process ends.
void spawn_hub_events_poller(EventProxyPtr proxy, StreamStatePtr stream, SharedConfigPtr config,
                             HubPollerInputs inputs = program_hub_inputs());

// Sleeps 1 s, runs a tick, again, until the sleeper asks it to end.
void hub_events_poller(EventProxy& proxy, StreamState& stream, SharedConfig& config, const HubPollerInputs& inputs,
                       Sleeper& clock);
void hub_events_tick(HubPollerState& state, EventProxy& proxy, StreamState& stream, SharedConfig& config,
                     const HubPollerInputs& inputs, Sleeper& clock);

// Days since 1970-01-01 of a proleptic Gregorian date, month and day not
// checked (month 13 is January of the next year).
__int128 days_from_civil(int64_t year, int64_t month, int64_t day);
// Today's local calendar date as such a day number.
int64_t local_day_number(uint64_t unix_seconds);
// The label of an upcoming stream: "Auj.", "Demain" or the weekday, a space
// and "HH:MM"; the time alone when "date" is not three numbers.
std::string upcoming_label(const nlohmann::json& item, int64_t today);

}  // namespace tarvo
