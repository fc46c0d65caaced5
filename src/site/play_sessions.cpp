/*
 * Tracks at most one play session at a time and reports it to the site. Every 30 s,
 * play_session_turn reads the token, the sharing setting and the engine from the config, and the
 * game from the stream state. It then extends, reports or closes the session kept in
 * PlaySessionState. Sessions only count while recording with an engine other than "obs".
 */
#include "site/play_sessions.h"

#include <chrono>

#include "core/log.h"
#include "platform/process_id.h"
#include "site/api_client.h"
#include "bus/workers.h"

namespace tarvo {

void spawn_play_session_thread(SharedConfigPtr config, StreamStatePtr stream, RecordingFlag recording) {
    spawn_detached([config = std::move(config), stream = std::move(stream), recording = std::move(recording)] {
        play_session_thread(*config, *stream, *recording, *real_sleeper());
    });
}

void play_session_thread(SharedConfig& config, StreamState& stream, const std::atomic<bool>& recording,
                         Sleeper& sleeper) {
    PlaySessionState state;
    while (sleeper.sleep_for(std::chrono::seconds(30))) play_session_turn(state, config, stream, recording, sleeper);
}

void play_session_turn(PlaySessionState& state, SharedConfig& config, StreamState& stream,
                       const std::atomic<bool>& recording, Sleeper& clock) {
    std::string token;
    bool share = false;
    bool obs = false;
    {
        auto cfg = config.access();
        const Config& c = *cfg;
        token = c.token;
        share = c.share_sessions;
        obs = c.engine == "obs";
    }
    std::string game;
    {
        auto st = stream.access();
        game = st->game;
    }
    // All five conditions must hold; losing any one of them ends the current session on this turn.
    bool playing = !token.empty() && share && !obs && !game.empty() && recording.load();
    auto now = static_cast<int64_t>(clock.unix_seconds());

    if (state.session) {
        if (playing && game == state.session->game) {
            state.session->end = now;
            // More than 299 s since the last report, so with 30 s turns a running session is sent
            // roughly every 5 minutes: a last report at 1000 reports again at the turn where now
            // is 1300.
            if (now - state.last_report > 299) {
                state.last_report = now;
                report_play_session(token, *state.session);
            }
            return;
        }
        PlaySession ended = std::move(*state.session);
        state.session.reset();
        // The final report needs only a token and sharing, not recording or the same game, so a
        // game change or a stopped recording still sends the finished stretch.
        if (!token.empty() && share) report_play_session(token, ended);
    }
    if (playing) {
        state.session = PlaySession{std::to_string(now) + std::to_string(current_process_id()), game, now, now};
        state.last_report = now;
    }
}

void report_play_session(const std::string& token, const PlaySession& session) {
    // Shorter stretches are dropped: start 1000 and end 1290 posts nothing.
    if (session.end - session.start < 300) return;
    nlohmann::json body = {{"id", session.id}, {"game", session.game}, {"start", session.start}, {"end", session.end}};
    ApiResult result = api_post_json("/schedule/activity", token, std::move(body));
    if (!result.ok()) write_log("Session de jeu non envoyée : " + api_error_text(result.error));
}

}  // namespace tarvo
