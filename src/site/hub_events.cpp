/*
 * Runs a tick once a second. Each tick reads the stream state, decides whether the poller is
 * active, and then drives the chat client, the partner-chat relay and the events fetch, each on
 * its own schedule kept in HubPollerState. The relay keeps a sequence cursor, so each hub request
 * asks only for messages after the last one seen. take_events_reply folds each events reply into
 * the state and keeps a follower baseline, so only followers newer than the first reply's newest
 * raise alerts. Calendar helpers turn the site's dates into day numbers, so upcoming streams are
 * labelled relative to today's local date.
 */
#include "site/hub_events.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/json_read.h"
#include "base/utf8_text.h"
#include "chat/chat_state.h"
#include "bus/live_flag.h"
#include "site/api_client.h"
#include "bus/workers.h"
#include "studio/channel_info.h"
#include "studio/live_overlay.h"
#include "studio/scene.h"
#include "studio/preview_slot.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kInactiveLimitMs = 120'000;
constexpr int64_t kHubEveryMs = 3'000;
constexpr int64_t kEventsEveryMs = 30'000;

bool is_true(const nlohmann::json& v, const char* key) { return jr::bool_or(v, key, false); }

// An integer that fits a signed 64-bit value.
std::optional<int64_t> signed_integer(const nlohmann::json& v, const char* key) {
    // A follower entry that is not an object counts as having no "at".
    if (!v.is_object()) return std::nullopt;
    return jr::integer(v, key);
}

// Only "yt" and "ig" are relayed; a missing or other "src" drops the message.
std::optional<ChatSource> relay_source(const nlohmann::json& msg) {
    std::string src = jr::text_or(msg, "src", "");
    if (src == "yt") return ChatSource::YouTube;
    if (src == "ig") return ChatSource::Instagram;
    return std::nullopt;
}

void relay_hub(HubPollerState& s, SharedConfig& config, const nlohmann::json& reply) {
    if (reply.is_object()) {
        // The cursor moves only on an integer "seq". An unsigned one is taken as is and a signed
        // one only when it is not negative, so a missing, fractional or negative seq leaves the
        // cursor where it was.
        if (auto it = reply.find("seq"); it != reply.end() && it->is_number_integer()) {
            if (it->is_number_unsigned()) s.cursor = it->get<uint64_t>();
            else if (it->get<int64_t>() >= 0) s.cursor = static_cast<uint64_t>(it->get<int64_t>());
        }
    }
    // A reply with no "msgs" array ends here, after the cursor update.
    const nlohmann::json* msgs = reply.is_object() ? jr::array(reply, "msgs") : nullptr;
    if (!msgs) return;
    for (const nlohmann::json& msg : *msgs) {
        if (!msg.is_object()) continue;
        auto source = relay_source(msg);
        if (!source) continue;
        // Messages from a source that is currently off are skipped even when the site returned
        // them.
        if ((*source == ChatSource::YouTube && !s.yt_on) || (*source == ChatSource::Instagram && !s.ig_on)) continue;
        std::string id = jr::text_or(msg, "id", "");
        std::string name = jr::text_or(msg, "name", "");
        std::string text = jr::text_or(msg, "text", "");
        // chat_known_or_mention decides whether the message is kept: nullopt drops it, and
        // otherwise its value sets the mention flag.
        auto mention = chat_known_or_mention(*source, id, text);
        if (!mention) continue;
        ChatMessage m;
        // The sender's id goes into twitch_id and the lower-cased name into login. The name colour
        // is chosen from the name alone.
        m.twitch_id = std::move(id);
        m.login = lower_utf8(name);
        m.color = chat_name_color(std::nullopt, name);
        m.name = std::move(name);
        m.text = std::move(text);
        m.received = std::chrono::steady_clock::now().time_since_epoch();
        m.mention = *mention;
        m.source = *source;
        chat_push(std::move(m));
    }
}

void read_events(HubPollerState& s, EventProxy& proxy, const HubPollerInputs& inputs, const nlohmann::json& reply,
                 int64_t today) {
    // Each new follower becomes one alert. The upcoming list is replaced even when the reply had
    // no "next", which leaves it empty.
    HubEventsOutcome outcome = take_events_reply(s, reply, today);
    for (std::string& name : outcome.new_followers) inputs.alert("NOUVEAU FOLLOWER", std::move(name));
    if (outcome.relink) post_event(proxy, ev::PageRaw{nlohmann::json{{"type", "chat_relink"}}});
    ChannelInfo info = get_channel_info();
    info.upcoming = std::move(outcome.upcoming);
    set_channel_info(std::move(info));
}

// The pieces of the text between '-' that read as signed decimal integers.
std::vector<int64_t> date_numbers(const std::string& date) {
    // Splits at every '-' and keeps only the pieces that parse whole after an optional leading
    // '+'. Empty pieces and pieces that start with '-' are skipped, so "7-8-9" gives {7, 8, 9} and
    // "a-8-9" gives {8, 9}.
    std::vector<int64_t> out;
    size_t start = 0;
    for (;;) {
        size_t dash = date.find('-', start);
        std::string_view piece = std::string_view(date).substr(start, dash == std::string::npos ? std::string::npos : dash - start);
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        int64_t v = 0;
        if (!piece.empty() && piece.front() != '-') {
            auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
            if (ec == std::errc() && end == piece.data() + piece.size()) out.push_back(v);
        }
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    return out;
}

}  // namespace

// Uses 128-bit arithmetic, so any 64-bit inputs stay in range. The year is shifted to begin in
// March, so the leap day falls last. era is floored for negative years, yoe lies in 0..399, and
// doy counts from March. Example (1970, 1, 1): y=1969, era=4, yoe=369, doy=306,
// doe=134685+92-3+306=135080, and 4*146097+135080-719468=0.
__int128 days_from_civil(int64_t year, int64_t month, int64_t day) {
    __int128 y = year;
    __int128 m = month;
    __int128 d = day;
    y -= m <= 2 ? 1 : 0;
    __int128 era = (y >= 0 ? y : y - 399) / 400;
    __int128 yoe = y - era * 400;
    __int128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// tzset re-reads the time-zone setting on each call. If localtime_r fails, the UTC day is used
// instead, e.g. 86,400 s gives day 1.
int64_t local_day_number(uint64_t unix_seconds) {
    tzset();
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return static_cast<int64_t>(unix_seconds / 86'400);
    return static_cast<int64_t>(days_from_civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
}

// "start" is minutes since midnight: 1,050 gives 1050/60 % 24 = 17 and 1050 % 60 = 30, so "17:30".
// A missing "start" or an item that is not an object gives "00:00".
std::string upcoming_label(const nlohmann::json& item, int64_t today) {
    const int64_t start = item.is_object() ? jr::integer_or(item, "start", 0) : 0;
    char time[48];
    std::snprintf(time, sizeof time, "%02lld:%02lld", static_cast<long long>((start / 60) % 24),
                  static_cast<long long>(start % 60));
    std::vector<int64_t> n = date_numbers(item.is_object() ? jr::text_or(item, "date", "") : "");
    if (n.size() != 3) return time;
    const __int128 day = days_from_civil(n[0], n[1], n[2]);
    const __int128 d = day - today;
    static const char* const kDays[] = {"Dim", "Lun", "Mar", "Mer", "Jeu", "Ven", "Sam"};
    std::string word;
    if (d == 0) word = "Auj.";
    else if (d == 1) word = "Demain";
    else word = kDays[static_cast<int>((((day + 4) % 7) + 7) % 7)];
    return word + " " + time;
}

HubEventsOutcome take_events_reply(HubPollerState& s, const nlohmann::json& reply, int64_t today) {
    static const nlohmann::json kEmpty = nlohmann::json::array();
    HubEventsOutcome outcome;
    const nlohmann::json* followers = reply.is_object() ? jr::array(reply, "followers") : nullptr;
    if (!followers) followers = &kEmpty;
    // newest is the largest "at" among followers that have one; it stays 0 when none has one.
    int64_t newest = 0;
    bool any = false;
    for (const nlohmann::json& f : *followers) {
        if (auto at = signed_integer(f, "at")) {
            newest = any ? std::max(newest, *at) : *at;
            any = true;
        }
    }
    // Followers are walked from last to first, so alerts come out in the reverse of the array's
    // order. A follower whose "at" exceeds the stored newest is new; one with no "at" counts as 0
    // and is never new.
    if (s.baseline_set) {
        for (auto it = followers->rbegin(); it != followers->rend(); ++it) {
            if (signed_integer(*it, "at").value_or(0) > s.newest_follower)
                outcome.new_followers.push_back(it->is_object() ? jr::text_or(*it, "name", "") : "");
        }
        // max keeps the baseline from moving back when a later reply leaves out the newest
        // follower.
        s.newest_follower = std::max(s.newest_follower, newest);
    } else {
        // The first reply only records the baseline, floored at 0, and raises no alert.
        s.newest_follower = std::max<int64_t>(0, newest);
    }

    // relink_sent lives in the state, so the page message goes out at most once per state even if
    // every reply asks for it.
    if (reply.is_object() && is_true(reply, "relink") && !s.relink_sent) {
        outcome.relink = true;
        s.relink_sent = true;
    }

    // Every "next" item gives one entry. An item that is not an object still gives one, labelled
    // "00:00" with an empty game.
    if (const nlohmann::json* next = reply.is_object() ? jr::array(reply, "next") : nullptr) {
        for (const nlohmann::json& item : *next)
            outcome.upcoming.push_back({upcoming_label(item, today), item.is_object() ? jr::text_or(item, "game", "") : ""});
    }
    // Set after both branches, so even a reply that is not an object counts as the first reply.
    s.baseline_set = true;
    return outcome;
}

// Each lambda reads program state when it is called, so every tick sees the current values.
HubPollerInputs program_hub_inputs() {
    HubPollerInputs in;
    in.live = [] { return live_flag().load(); };
    in.preview_wanted = [] { return preview_wanted(); };
    in.scene = [] {
        const Scene scene = get_scene();
        return HubToggles{.hub_tarvo = scene.hub_tarvo, .hub_yt = scene.hub_yt, .hub_ig = scene.hub_ig};
    };
    in.alert = [](std::string title, std::string text) { push_alert(std::move(title), std::move(text)); };
    return in;
}

void spawn_hub_events_poller(EventProxyPtr proxy, StreamStatePtr stream, SharedConfigPtr config, HubPollerInputs inputs) {
    spawn_detached([proxy = std::move(proxy), stream = std::move(stream), config = std::move(config),
                    inputs = std::move(inputs)] {
        auto clock = real_sleeper();
        hub_events_poller(*proxy, *stream, *config, inputs, *clock);
    });
}

void hub_events_poller(EventProxy& proxy, StreamState& stream, SharedConfig& config, const HubPollerInputs& inputs,
                       Sleeper& clock) {
    HubPollerState state;
    // Both schedules start at the current time, so the first active tick fetches the hub and the
    // events at once.
    state.next_hub = state.next_events = clock.monotonic_millis();
    while (clock.sleep_for(1s)) hub_events_tick(state, proxy, stream, config, inputs, clock);
}

void hub_events_tick(HubPollerState& s, EventProxy& proxy, StreamState& stream, SharedConfig& config,
                     const HubPollerInputs& inputs, Sleeper& clock) {
    const int64_t now = clock.monotonic_millis();
    std::string login, name;
    nlohmann::json hub;
    {
        auto st = stream.access();
        const nlohmann::json& info = st->info;
        if (info.is_object()) {
            if (const nlohmann::json* twitch = jr::object(info, "twitch")) {
                login = jr::text_or(*twitch, "login", "");
                name = jr::text_or(*twitch, "name", "");
            }
            // The hub is taken only when "grade" is true. Otherwise hub stays null and every
            // partner switch below reads as off.
            if (is_true(info, "grade")) {
                if (auto it = info.find("hub"); it != info.end()) hub = *it;
            }
        }
    }

    const bool active = !login.empty() && (inputs.live() || inputs.preview_wanted());
    // An inactive tick only starts or checks the timer. Once more than 120,000 ms have passed
    // (from 1,000, the first tick with now above 121,000), the main channel is set empty on this
    // and every later inactive tick.
    if (!active) {
        if (!s.inactive_since) s.inactive_since = now;
        if (now - *s.inactive_since > kInactiveLimitMs) chat_set_channel("");
        return;
    }
    // Becoming active resets the timer, so a short pause never clears the channel.
    s.inactive_since.reset();

    chat_set_channel(login);
    const HubToggles scene = inputs.scene();
    const bool hub_obj = hub.is_object();
    // The partner Twitch channel comes from the hub's "twitch" only while the scene's switch is
    // on; otherwise it is an empty string.
    chat_set_extra_channel(scene.hub_tarvo && hub_obj ? jr::text_or(hub, "twitch", "") : std::string());

    const bool yt = scene.hub_yt && hub_obj && is_true(hub, "yt");
    const bool ig = scene.hub_ig && hub_obj && is_true(hub, "ig");
    // A source turned off is dropped from the chat. Any change in either source resets the cursor
    // to 0, so the next hub request starts from the beginning.
    if (s.yt_on && !yt) chat_drop_source(ChatSource::YouTube);
    if (s.ig_on && !ig) chat_drop_source(ChatSource::Instagram);
    if (yt != s.yt_on || ig != s.ig_on) s.cursor = 0;
    s.yt_on = yt;
    s.ig_on = ig;

    // The hub is polled only while a source is on, at most every 3 s. The slot advances before the
    // request, so a failure is ignored and the next try comes at the next slot.
    if ((yt || ig) && now >= s.next_hub) {
        s.next_hub = now + kHubEveryMs;
        const std::string token = copy_token(config);
        ApiResult r = api_get("/stream/hub?since=" + std::to_string(s.cursor), token);
        if (r.ok()) relay_hub(s, config, r.reply());
    }

    // The display name falls back to the login; the channel info is written only when the name
    // changed.
    const std::string wanted = name.empty() ? login : name;
    ChannelInfo info = get_channel_info();
    if (info.name != wanted) {
        info.name = wanted;
        set_channel_info(std::move(info));
    }

    // Events are fetched only with a token, but the slot advances either way, so the next try
    // comes 30 s later.
    if (now >= s.next_events) {
        s.next_events = now + kEventsEveryMs;
        const std::string token = copy_token(config);
        if (!token.empty()) {
            ApiResult r = api_get("/stream/events", token);
            if (r.ok()) read_events(s, proxy, inputs, r.reply(), local_day_number(clock.unix_seconds()));
        }
    }
}

}  // namespace tarvo
