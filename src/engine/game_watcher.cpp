/*
 * Runs the background loop that asks the site for the user's kills while the game runs and is
 * being recorded. A detached thread owns the shared objects and calls game_watch_turn every 2 s.
 * Each turn copies its settings from the config under the config's lock and refreshes the process
 * flag when due. It then either resets the baseline or fetches kills: take_kills_reply turns the
 * reply into feed lines and pending clip kills, and take_due_kill_batch later hands the pending
 * kills to the engine as one SaveClip command. GameWatchState is the only memory kept between
 * turns.
 */
#include "engine/game_watcher.h"

#include <chrono>
#include <limits>
#include <thread>

#include "core/log.h"
#include "engine/game_detection.h"
#include "studio/scene.h"
#include "bus/live_flag.h"
#include "site/api_client.h"
#include "site/site_failure.h"
#include "studio/live_overlay.h"

namespace tarvo {

namespace {

constexpr int64_t kProcessCheckMs = 15'000;

// Returns a reference to a function-local static null for a non-object kill or a missing key, so
// the reference stays valid after return and every lookup on a malformed kill reads as null.
const nlohmann::json& member_or_null(const KillEvent& kill, const char* key) {
    static const nlohmann::json null_value;
    if (!kill.is_object()) return null_value;
    auto it = kill.find(key);
    return it == kill.end() ? null_value : *it;
}

// The site's time mark, when the reply carries one as a signed 64-bit integer.
std::optional<int64_t> reply_now(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("now");
    if (it == reply.end()) return std::nullopt;
    // An unsigned value above the int64 maximum gives no mark rather than turning into a negative
    // since.
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

}  // namespace

bool process_check_due(const GameWatchState& state, int64_t now_ms) {
    // Strictly more than 15 s. After a check at 0 ms, the 2-s turns at 2000 to 14000 ms skip it
    // and the turn at 16000 ms checks again.
    return !state.last_process_check || now_ms - *state.last_process_check > kProcessCheckMs;
}

bool kills_wanted(bool linked, bool feed, bool auto_kill, bool running, bool recording) {
    return linked && (feed || auto_kill) && running && recording;
}

std::vector<KillFeedEntry> take_kills_reply(GameWatchState& state, const nlohmann::json& reply, bool feed, bool auto_kill,
                                       int64_t now_ms) {
    std::vector<KillFeedEntry> lines;
    std::optional<int64_t> mark = reply_now(reply);
    const nlohmann::json* kills = nullptr;
    if (reply.is_object()) {
        auto it = reply.find("kills");
        if (it != reply.end() && it->is_array()) kills = &*it;
    }
    if (kills) {
        for (const KillEvent& kill : *kills) {
            // insert runs first, so kills in a baseline reply (since 0) are recorded as seen even
            // though they are not reported; a later reply listing them again finds them known.
            bool fresh = state.seen.insert(kill_key(kill)) && state.since != 0;
            if (!fresh) continue;
            if (feed) {
                const auto& victim = member_or_null(kill, "victim");
                const auto& weapon = member_or_null(kill, "weapon");
                lines.push_back({victim.is_string() ? victim.get<std::string>() : "?",
                                 weapon.is_string() ? weapon.get<std::string>() : ""});
            }
            if (auto_kill) {
                state.pending.push_back(kill);
                // first_kill marks the start of a batch and stays until the batch is taken;
                // last_kill moves with every new kill.
                if (!state.first_kill) state.first_kill = now_ms;
                state.last_kill = now_ms;
            }
        }
    }
    // A reply without a time mark leaves `since` as it was: asking from
    // "since -1" would hand back the whole kill history as new kills.
    if (mark) state.since = *mark - 1;
    return lines;
}

std::optional<std::vector<KillEvent>> take_due_kill_batch(GameWatchState& state, int64_t now_ms) {
    if (!state.first_kill || !state.last_kill) return std::nullopt;
    // Whole seconds, truncated. With a last kill at 1000 ms this gives 3 at 4999 ms, so the batch
    // still waits, and 4 at 5000 ms. The batch is therefore due once kills have paused for 4 s or
    // the first kill is 12 s old.
    int64_t since_last = (now_ms - *state.last_kill) / 1000;
    int64_t since_first = (now_ms - *state.first_kill) / 1000;
    if (since_last <= 3 && since_first < 12) return std::nullopt;
    // The moved-from vector is cleared so pending is known to be empty for the next batch.
    std::vector<KillEvent> batch = std::move(state.pending);
    state.pending.clear();
    state.first_kill.reset();
    state.last_kill.reset();
    return batch;
}

bool SeenKills::insert(const std::string& key) {
    // A known key returns false and leaves the eviction order untouched, so a repeat does not
    // refresh the key's age.
    if (!keys_.insert(key).second) return false;
    order_.push_back(key);
    // The oldest keys leave first, one per extra key, so after an insert the size never exceeds
    // the capacity.
    while (order_.size() > capacity_) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

std::string kill_key(const KillEvent& kill) {
    return member_or_null(kill, "at").dump() + "|" + member_or_null(kill, "victim").dump() + "|" +
           member_or_null(kill, "weapon").dump() + "|" + member_or_null(kill, "distance").dump();
}

GameWatchHooks system_game_watch_hooks(std::function<bool()> feed_wanted) {
    GameWatchHooks hooks;
    hooks.process_running = [](std::string_view name) { return process_running(name); };
    hooks.feed_wanted = std::move(feed_wanted);
    // An empty std::function counts as absent and is replaced by the default predicate built on
    // the live flag and kill_feed_wanted().
    if (!hooks.feed_wanted) {
        hooks.feed_wanted = [] { return live_flag().load() && kill_feed_wanted(); };
    }
    hooks.push_feed = [](std::string victim, std::string weapon) { push_feed(std::move(victim), std::move(weapon)); };
    return hooks;
}

void game_watch_turn(GameWatchState& state, const GameWatchLinks& links) {
    std::string token;
    bool auto_kill = false;
    std::string game_process;
    {
        // The settings are copied under the lock, and the lock is released before the network
        // request, so the request never holds the config.
        std::lock_guard lock(links.config.mutex());
        const Config& c = links.config.locked();
        token = c.token;
        auto_kill = c.auto_kill;
        game_process = c.game_process;
    }

    int64_t now = links.clock.monotonic_millis();
    if (process_check_due(state, now)) {
        bool running = links.hooks.process_running(game_process);
        // Logged only when the state changes, including a first check that finds the game.
        if (running != state.running) write_log(running ? "Skarnel détecté" : "Skarnel fermé");
        state.running = running;
        state.last_process_check = now;
    }

    bool feed = links.hooks.feed_wanted();
    // Any missing condition resets since to 0, so the first reply after the conditions return is a
    // baseline and kills made meanwhile are not reported. Pending kills stay until a later turn
    // gets past this point.
    if (!kills_wanted(!token.empty(), feed, auto_kill, state.running, links.recording.load())) {
        state.since = 0;
        return;
    }

    ApiResult result = api_get("/clipper/kills?since=" + std::to_string(state.since), token);
    // Read again after the request, so kill times and the batch check use the time the reply
    // arrived.
    now = links.clock.monotonic_millis();
    if (result.ok()) {
        for (KillFeedEntry& line : take_kills_reply(state, result.reply(), feed, auto_kill, now)) {
            links.hooks.push_feed(std::move(line.victim), std::move(line.weapon));
        }
    } else {
        (void)post_unlinked_if_refused(links.proxy, result.error);
    }
    // Checked on every turn that reaches the request, even a failed one, so a batch still closes
    // on time while the site cannot be reached.
    if (auto batch = take_due_kill_batch(state, now)) {
        write_log("Clip auto : " + std::to_string(batch->size()) + " kill(s)");
        (void)links.commands.send(engine_cmd::SaveClip{"kill", std::move(*batch)});
    }
}

// Sleeps before each turn, so the first request comes 2 s after start; the loop ends when
// sleep_for returns false.
void game_watch_thread(const GameWatchLinks& links) {
    GameWatchState state;
    while (links.clock.sleep_for(std::chrono::seconds(2))) game_watch_turn(state, links);
}

void spawn_game_watch_thread(EventProxyPtr proxy, Sender<EngineCommand> commands, SharedConfigPtr config,
                             RecordingFlag recording, GameWatchHooks hooks) {
    // The lambda takes ownership of the owning pointers and the thread is detached, so the objects
    // outlive this call; GameWatchLinks only holds references into them.
    std::thread([proxy = std::move(proxy), commands = std::move(commands), config = std::move(config),
                 recording = std::move(recording), hooks = std::move(hooks)]() mutable {
        SleeperPtr sleeper = real_sleeper();
        game_watch_thread(GameWatchLinks{*proxy, commands, *config, *recording, hooks, *sleeper});
    }).detach();
}

}  // namespace tarvo
