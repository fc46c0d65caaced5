// Play-session reports: while the user shares sessions, each stretch of
// recorded play of one game is posted to the site's schedule as an activity
// every 5 minutes and once more when it ends (never under 5 minutes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/sleeper.h"
#include "core/config.h"
#include "bus/recording_flag.h"
#include "site/stream_state.h"

namespace tarvo {

struct PlaySession {
    std::string id;  // start time then process id, both decimal, no separator
    std::string game;
    int64_t start = 0;
    int64_t end = 0;
};

// What the reporter keeps between its turns.
struct PlaySessionState {
    std::optional<PlaySession> session;
    int64_t last_report = 0;
};

void spawn_play_session_thread(SharedConfigPtr config, StreamStatePtr stream, RecordingFlag recording);
// One turn every 30 s (waiting first) until the sleeper asks it to end (the
// real one never does).
void play_session_thread(SharedConfig& config, StreamState& stream, const std::atomic<bool>& recording,
                         Sleeper& sleeper);
void play_session_turn(PlaySessionState& state, SharedConfig& config, StreamState& stream,
                       const std::atomic<bool>& recording, Sleeper& clock);

// Posts the session to "/schedule/activity" when it lasted 300 s or more;
// a failure is logged.
void report_play_session(const std::string& token, const PlaySession& session);

}  // namespace tarvo
