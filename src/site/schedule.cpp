/*
 * Talks to the site's schedule endpoints from detached threads: fetching a week by offset, adding
 * or deleting a slot, saving the page look, and a reminder loop. Results reach the event loop as
 * Schedule or Toast events, and a refused token becomes Unlinked. A slot change triggers a fresh
 * week fetch so the page shows the site's result. The reminder state caches this week's upcoming
 * slots for 15 minutes and remembers which slots were already notified.
 */
#include "site/schedule.h"

#include <chrono>
#include <string>

#include "base/json_read.h"
#include "base/utf8_text.h"
#include "bus/notify.h"
#include "site/api_client.h"
#include "site/site_failure.h"
#include "bus/workers.h"

namespace tarvo {

namespace {

// The offset passes through unchanged, negative values included; the reminder thread always asks
// for offset 0.
std::string week_path(int64_t week_offset) { return "/schedule?offset=" + std::to_string(week_offset); }

}  // namespace

void spawn_schedule_fetch(SharedConfigPtr config, int64_t week_offset, EventProxyPtr proxy) {
    spawn_detached([config = std::move(config), week_offset, proxy = std::move(proxy)] {
        schedule_fetch_worker(*config, week_offset, *proxy);
    });
}

void schedule_fetch_worker(SharedConfig& config, int64_t week_offset, EventProxy& proxy) {
    std::string token = copy_token(config);
    if (token.empty()) return;
    ApiResult week = api_get(week_path(week_offset), token);
    if (week.ok()) post_event(proxy, ev::Schedule{week.reply()});
    else report_site_failure(proxy, week.error);
}

void spawn_schedule_slot(SharedConfigPtr config, std::optional<nlohmann::json> slot, std::optional<int64_t> slot_id,
                         int64_t week_offset, EventProxyPtr proxy) {
    spawn_detached([config = std::move(config), slot = std::move(slot), slot_id, week_offset,
                    proxy = std::move(proxy)]() mutable {
        // The shared pointers themselves are passed so the worker can hand them on to the
        // follow-up fetch thread.
        schedule_slot_worker(config, std::move(slot), slot_id, week_offset, proxy);
    });
}

void schedule_slot_worker(const SharedConfigPtr& config, std::optional<nlohmann::json> slot, std::optional<int64_t> slot_id,
                          int64_t week_offset, const EventProxyPtr& proxy) {
    // Unlike the fetch, an empty token is not checked here; the request goes out with it, and an
    // Unauthorized reply becomes Unlinked.
    std::string token = copy_token(*config);
    ApiResult result;
    bool deleting = false;
    if (slot) {
        result = api_post_json("/schedule/slot", token, std::move(*slot));
    } else if (slot_id) {
        deleting = true;
        result = api_delete("/schedule/slot/" + std::to_string(*slot_id), token);
    } else {
        return;
    }
    if (!result.ok()) {
        if (post_unlinked_if_refused(*proxy, result.error)) return;
        post_event(*proxy, ev::Toast{api_error_text(result.error), false});
    } else if (jr::bool_or(result.reply(), "ok", false)) {
        post_event(*proxy, ev::Toast{deleting ? "Créneau supprimé" : "Créneau ajouté au planning Orvane", true});
    } else {
        post_event(*proxy, ev::Toast{"Le site n'a pas pris la modification.", false});
    }
    // The week is refetched after every outcome except Unlinked, site failures included, so the
    // page shows what the site kept.
    spawn_schedule_fetch(config, week_offset, proxy);
}

void spawn_save_schedule_look(SharedConfigPtr config, std::string accent, std::string bg, bool hide_brand,
                              EventProxyPtr proxy) {
    spawn_detached([config = std::move(config), accent = std::move(accent), bg = std::move(bg), hide_brand,
                    proxy = std::move(proxy)] { save_schedule_look_worker(*config, accent, bg, hide_brand, *proxy); });
}

void save_schedule_look_worker(SharedConfig& config, const std::string& accent, const std::string& bg, bool hide_brand,
                               EventProxy& proxy) {
    nlohmann::json body = {{"accent", accent}, {"bg", bg}, {"hide_brand", hide_brand}};
    ApiResult result = api_post_json("/schedule/look", copy_token(config), std::move(body));
    if (result.ok()) post_event(proxy, ev::Toast{"Apparence du planning enregistrée.", true});
    else report_site_failure(proxy, result.error);
}

void spawn_schedule_reminders(SharedConfigPtr config) {
    spawn_detached([config = std::move(config)] { schedule_reminder_thread(*config, *real_sleeper()); });
}

void schedule_reminder_thread(SharedConfig& config, Sleeper& sleeper) {
    ReminderState state;
    while (sleeper.sleep_for(std::chrono::seconds(60))) schedule_reminder_tick(state, config, sleeper);
}

void schedule_reminder_tick(ReminderState& state, SharedConfig& config, Sleeper& clock) {
    std::string token;
    bool reminders;
    {
        auto cfg = config.access();
        token = cfg->token;
        reminders = cfg->reminders;
    }
    if (token.empty() || !reminders) return;

    int64_t mono = clock.monotonic_millis();
    // Refetch when nothing was fetched yet or the last success is over 900 000 ms (15 min) old. A
    // failed fetch leaves last_fetch_ms unchanged, so the next tick tries again while the old list
    // stays in use.
    if (!state.last_fetch_ms || mono - *state.last_fetch_ms > 900'000) {
        ApiResult week = api_get(week_path(0), token);
        if (week.ok()) {
            state.upcoming.clear();
            if (const nlohmann::json* upcoming = jr::array(week.reply(), "upcoming")) {
                state.upcoming.assign(upcoming->begin(), upcoming->end());
            }
            // The clock is read again after the request, so the 15 minutes count from the reply's
            // arrival.
            state.last_fetch_ms = clock.monotonic_millis();
        }
    }

    auto now = static_cast<int64_t>(clock.unix_seconds());
    for (const nlohmann::json& slot : state.upcoming) {
        int64_t at = jr::integer_or(slot, "at", 0);
        int64_t d = at - now;
        // Only slots starting within the next 15 minutes pass: d from 1 to 900 s.
        if (d <= 0 || d > 900) continue;
        const nlohmann::json* title_value = jr::member(slot, "title");
        // The key is the start time plus the serialized title ("null" when absent), so a slot is
        // reminded once even across refetches. Invalid UTF-8 in the title is replaced rather than
        // throwing.
        std::string key = std::to_string(at) + "|" +
                          (title_value ? title_value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                       : std::string("null"));
        // reminded only grows for the thread's whole lifetime.
        if (!state.reminded.insert(key).second) continue;
        std::string title(trim_unicode_space(jr::text_or(slot, "title", "Créneau")));
        std::string time = jr::text_or(slot, "time", "");
        // Rounded up to whole minutes: d = 61 gives 2, d = 60 gives 1.
        int64_t minutes = (d + 59) / 60;
        notify(title + " à " + time + " : c'est dans " + std::to_string(minutes) + " min (planning Orvane).");
    }
}

}  // namespace tarvo
