// The streaming schedule: reading one week for the page, adding or deleting
// a slot, and the reminder thread that notifies each slot starting within
// the next 15 minutes, once.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sleeper.h"
#include "core/config.h"
#include "bus/event_proxy.h"

namespace tarvo {

void spawn_schedule_fetch(SharedConfigPtr config, int64_t week_offset, EventProxyPtr proxy);
// Posts Schedule with the week's reply; nothing without a token.
void schedule_fetch_worker(SharedConfig& config, int64_t week_offset, EventProxy& proxy);

// A slot adds it, else a slot id deletes it, else nothing happens.
void spawn_schedule_slot(SharedConfigPtr config, std::optional<nlohmann::json> slot, std::optional<int64_t> slot_id,
                         int64_t week_offset, EventProxyPtr proxy);
// Posts a Toast with the outcome (Unlinked for a refused token), then reads
// the week again on a new thread, except after Unlinked.
void schedule_slot_worker(const SharedConfigPtr& config, std::optional<nlohmann::json> slot, std::optional<int64_t> slot_id,
                          int64_t week_offset, const EventProxyPtr& proxy);

// Sets the look of the user's public schedule page: POST "/schedule/look"
// {accent, bg, hide_brand} ("bg" empty for no own background). Posts a Toast
// with the outcome (Unlinked for a refused token). The site hands the look it
// keeps back in each week's "share"."look", which the page shows.
void spawn_save_schedule_look(SharedConfigPtr config, std::string accent, std::string bg, bool hide_brand,
                              EventProxyPtr proxy);
void save_schedule_look_worker(SharedConfig& config, const std::string& accent, const std::string& bg, bool hide_brand,
                               EventProxy& proxy);

// What the reminder thread keeps between its ticks.
struct ReminderState {
    std::vector<nlohmann::json> upcoming;
    std::optional<int64_t> last_fetch_ms;  // monotonic
    std::set<std::string> reminded;
};

void spawn_schedule_reminders(SharedConfigPtr config);
// Every 60 s (waiting first): reads this week's schedule when none was read
// yet or the last read is more than 900 s old, then notifies each slot
// starting within 900 s that was not reminded yet. Runs until the sleeper
// asks it to end (the real one never does).
void schedule_reminder_thread(SharedConfig& config, Sleeper& sleeper);
void schedule_reminder_tick(ReminderState& state, SharedConfig& config, Sleeper& clock);

}  // namespace tarvo
