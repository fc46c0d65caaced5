// The game watcher: every 2 s it checks (at most every 15 s) whether the
// community game runs and, while it runs and the engine records it, asks the
// site for the user's new kills. New kills go to the live scene's kill feed
// and, with automatic kill clips on, into a batch that becomes one SaveClip
// "kill" once the kills pause for 4 s or the batch is 12 s old.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/channel.h"
#include "base/sleeper.h"
#include "core/config.h"
#include "bus/engine_event.h"
#include "bus/recording_flag.h"
#include "bus/event_proxy.h"

namespace tarvo {

// The keys of the kills already seen, newest last. Past `capacity` keys the
// oldest are forgotten one by one, so a kill the site still lists is never
// taken for a new one because the set was emptied.
class SeenKills {
public:
    SeenKills() = default;
    explicit SeenKills(std::size_t capacity) : capacity_(capacity) {}
    // True when the key was not known; it is known from now on.
    bool insert(const std::string& key);
    std::size_t size() const { return order_.size(); }

private:
    std::size_t capacity_ = 500;
    std::deque<std::string> order_;
    std::unordered_set<std::string> keys_;
};

// "{at}|{victim}|{weapon}|{distance}", each as compact JSON (null when
// missing or when the kill is not an object).
std::string kill_key(const KillEvent& kill);

// What the watcher asks of the rest of the program.
struct GameWatchHooks {
    // Whether a process with this name runs.
    std::function<bool(std::string_view)> process_running;
    // Whether new kills go to the kill feed now: a live stream is on and its
    // scene is the game with the feed shown.
    std::function<bool()> feed_wanted;
    // Adds one line (victim, weapon) to the live scene's kill feed.
    std::function<void(std::string, std::string)> push_feed;
};

// Kills go to the feed only during a live stream whose scene shows the game
// with its kill feed on.
inline bool kill_feed_wanted(bool live, std::string_view scene, bool feed_on) {
    return live && feed_on && scene == "game";
}

// The process's own hooks: its process list and live overlay. The feed is
// wanted when `feed_wanted` says so; without one, while the live flag is up
// and the live scene shows the game with its feed.
GameWatchHooks system_game_watch_hooks(std::function<bool()> feed_wanted = {});

// What the watcher keeps between its turns.
struct GameWatchState {
    std::optional<int64_t> last_process_check;  // monotonic ms
    bool running = false;
    int64_t since = 0;  // 0: the next reply is a baseline
    SeenKills seen;
    std::vector<KillEvent> pending;
    std::optional<int64_t> first_kill;  // monotonic ms
    std::optional<int64_t> last_kill;
};

// The decisions of a turn, without its I/O (tested as tables).

// True when the process list is due: on the first turn, then more than 15 s
// after the last look.
bool process_check_due(const GameWatchState& state, int64_t now_ms);

// True when the turn asks the site for kills: linked, the feed or automatic
// kill clips wanted, the game running and the engine recording it. Otherwise
// the next request starts from a new baseline.
bool kills_wanted(bool linked, bool feed, bool auto_kill, bool running, bool recording);

// One line of the live scene's kill feed.
struct KillFeedEntry {
    std::string victim;  // "?" when the kill names none
    std::string weapon;  // empty when the kill names none
    bool operator==(const KillFeedEntry&) const = default;
};

// Takes one reply of the kills request (received at `now_ms`) into the
// state: a kill not seen before, and not in the baseline reply (since 0),
// becomes a feed line with `feed` and joins the clip batch with
// `auto_kill`. The reply's "now" minus 1 is the next `since`; a reply
// without one keeps it. Gives the feed lines in the reply's order.
std::vector<KillFeedEntry> take_kills_reply(GameWatchState& state, const nlohmann::json& reply, bool feed, bool auto_kill,
                                       int64_t now_ms);

// The batch's kills once they make a clip: 4 s after the last kill or 12 s
// after the first. They leave the state; nothing while the batch still
// waits or is empty.
std::optional<std::vector<KillEvent>> take_due_kill_batch(GameWatchState& state, int64_t now_ms);

struct GameWatchLinks {
    EventProxy& proxy;
    Sender<EngineCommand>& commands;
    SharedConfig& config;
    const std::atomic<bool>& recording;
    const GameWatchHooks& hooks;
    Sleeper& clock;
};

// One turn (without its 2-s wait).
void game_watch_turn(GameWatchState& state, const GameWatchLinks& links);

// Turns every 2 s, waiting first, until the sleeper asks it to end (the real
// one never does).
void game_watch_thread(const GameWatchLinks& links);

void spawn_game_watch_thread(EventProxyPtr proxy, Sender<EngineCommand> commands, SharedConfigPtr config,
                             RecordingFlag recording, GameWatchHooks hooks = system_game_watch_hooks());

}  // namespace tarvo
