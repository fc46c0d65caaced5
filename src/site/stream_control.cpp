/*
 * Drives the live stream from the user's toggle to the site and the engine. Under the stream-state
 * lock, toggle_stream decides whether to stop, to show the page because the account is not ready,
 * or to start. A start carries a shared Live work pass into stream_start_worker, which gets the
 * ingest address and key from the site and sends StartStream to the engine. A ping thread reports
 * a running live every 30 s and posts StreamStopped when the site asks for a stop.
 */
#include "site/stream_control.h"

#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "base/json_read.h"
#include "core/log.h"
#include "bus/notify.h"
#include "bus/work_gate.h"
#include "site/api_client.h"
#include "site/site_failure.h"
#include "bus/workers.h"
#include "site/stream_access.h"

namespace tarvo {

namespace {
constexpr auto kPingPeriod = std::chrono::seconds(30);
}

// Ready means "configured" is exactly true, status is "approved", and the twitch object carries a
// login text.
bool streamer_ready(const nlohmann::json& info) {
    if (!info.is_object()) return false;
    const auto* configured = jr::member(info, "configured");
    if (configured == nullptr || !configured->is_boolean() || !configured->get<bool>()) return false;
    if (jr::text(info, "status") != "approved") return false;
    const auto* twitch = jr::object(info, "twitch");
    return twitch != nullptr && jr::text(*twitch, "login").has_value();
}

void toggle_stream(StreamControl& control, bool recording, std::string_view engine_status) {
    std::unique_lock stream_lock(control.stream->mutex());
    auto& stream = control.stream->locked();
    // A toggle while starting cancels it: with the phase set to Off, the start worker later finds
    // it changed and tells the site to stop instead of starting the engine.
    if (stream.phase == StreamPhase::Starting) {
        stream.phase = StreamPhase::Off;
        (void)control.engine.send(engine_cmd::StopStream{});
        return;
    }
    if (stream.phase == StreamPhase::Live) {
        (void)control.engine.send(engine_cmd::StopStream{});
        return;
    }

    bool linked = false;
    {
        auto cfg = control.config->access();
        linked = !cfg->token.empty();
    }
    // When not ready, the page is opened and its state refreshed instead of starting; the lock is
    // released before the window callback runs and the refresh thread starts.
    if (!linked || !streamer_ready(stream.info)) {
        stream.open = true;
        stream_lock.unlock();
        if (control.show_main_window) control.show_main_window();
        refresh_stream_state(control.config, control.proxy);
        return;
    }

    // When not recording, only the "obs" engine refuses here; other engines go on to start.
    if (!recording) {
        bool obs = false;
        {
            auto cfg = control.config->access();
            obs = cfg->engine == "obs";
        }
        if (obs) {
            // OBS's own report tells what holds it back (not running, a
            // refused password, its replay buffer off…).
            const bool obs_report = engine_status.starts_with("OBS : ");
            notify(obs_report ? std::string(engine_status) : std::string(kLaunchGameFirst));
            return;
        }
    }

    // The Live pass moves into the start worker and then into the engine command; when the gate
    // refuses it, the phase stays as it was.
    SharedWorkPass pass = work_gate().enter_shared(WorkKind::Live);
    if (!pass) {
        stream_lock.unlock();
        notify(refused_work_text(kLiveRefused));
        return;
    }
    // Starting is set while the lock is still held, so a second toggle sees it and cancels.
    stream.phase = StreamPhase::Starting;
    stream.on_air_at_ms.reset();
    std::string game = stream.game;
    // With no game known yet, the configured process name is handed to detect_game_name.
    if (game.empty() && control.detect_game_name) {
        std::string process;
        {
            auto cfg = control.config->access();
            process = cfg->game_process;
        }
        game = control.detect_game_name(process);
    }
    stream_lock.unlock();
    spawn_stream_start(control.config, control.stream, std::move(game), control.engine, control.proxy, std::move(pass));
}

void spawn_stream_start(SharedConfigPtr config, StreamStatePtr stream, std::string game, Sender<EngineCommand> engine,
                        EventProxyPtr proxy, SharedWorkPass pass) {
    spawn_detached([config = std::move(config), stream = std::move(stream), game = std::move(game),
                    engine = std::move(engine), proxy = std::move(proxy), pass = std::move(pass)]() mutable {
        stream_start_worker(*config, *stream, game, engine, *proxy, std::move(pass));
    });
}

// 45 gives "45 s", 120 gives "2 min", 125 gives "2 min 5 s".
std::string stream_delay_text(uint32_t seconds) {
    const std::string minutes = std::to_string(seconds / 60) + " min";
    if (seconds < 60) return std::to_string(seconds) + " s";
    if (seconds % 60 == 0) return minutes;
    return minutes + " " + std::to_string(seconds % 60) + " s";
}

void stream_start_worker(SharedConfig& config, StreamState& stream, const std::string& game,
                         Sender<EngineCommand>& engine, EventProxy& proxy, SharedWorkPass pass) {
    std::string token;
    std::string quality_setting;
    uint32_t delay_setting = 0;
    {
        auto cfg = config.access();
        token = cfg->token;
        quality_setting = cfg->stream_quality;
        delay_setting = cfg->stream_delay;
    }
    // The delay sent is capped by kMaxStreamDelay, while the later branch tests the setting as
    // stored.
    const uint32_t delay = std::min(delay_setting, kMaxStreamDelay);

    auto result = api_post_json("/stream/start", token, nlohmann::json{{"game", game}});
    if (!result.ok()) {
        // StreamStartFailed is posted for every failure; a refused token adds Unlinked after it.
        post_event(proxy, ev::StreamStartFailed{api_error_text(result.error)});
        (void)post_unlinked_if_refused(proxy, result.error);
        return;
    }
    const auto& reply = result.reply();
    std::string rtmp = jr::text_or(reply, "rtmp", "");
    std::string key = jr::text_or(reply, "key", "");

    bool starting = false;
    {
        auto st = stream.access();
        starting = st->phase == StreamPhase::Starting;
        if (starting) {
            st->login = jr::text_or(reply, "login", "");
            st->game = game;
        }
    }
    // The phase left Starting while the site was answering (a toggle cancelled it, for example):
    // the site is told to stop and the engine is never started.
    if (!starting) {
        (void)api_post_json("/stream/stop", token, nlohmann::json::object());
        return;
    }

    // A site cap of "720p60" overrides the setting; any other max_quality leaves the user's
    // quality.
    std::string quality = jr::text(reply, "max_quality") == "720p60" ? std::string("720p60") : quality_setting;
    write_log("Live : lancement en " + quality + ", retard " + std::to_string(delay) + " s");
    (void)engine.send(engine_cmd::StartStream{std::move(rtmp), std::move(key), quality, delay, std::move(pass)});

    if (delay_setting > 0) {
        bool obs = false;
        {
            auto cfg = config.access();
            obs = cfg->engine == "obs";
        }
        if (!obs) {
            {
                // The page counts down to it while the live is starting.
                auto st = stream.access();
                // A deadline in milliseconds on the monotonic clock: dividing the 100 ns count by
                // 10 000 gives ms, and a 90 s delay adds 90 000. The phase is checked again under
                // the lock, since the live may have been cancelled meanwhile.
                if (st->phase == StreamPhase::Starting) st->on_air_at_ms = monotonic_100ns() / 10'000 + int64_t{delay} * 1000;
            }
            post_event(proxy, ev::RefreshState{});
            notify("Live en différé : il démarre sur Twitch dans " + stream_delay_text(delay) + ".");
        }
    }
}

void stream_stop_worker(const std::string& token) {
    (void)api_post_json("/stream/stop", token, nlohmann::json::object());
}

void spawn_stream_stop(std::string token) {
    spawn_detached([token = std::move(token)] { stream_stop_worker(token); });
}

void stream_ping_round(SharedConfig& config, StreamState& stream, EventProxy& proxy) {
    std::string game;
    {
        auto st = stream.access();
        // Only a Live stream pings; other phases skip the request.
        if (st->phase != StreamPhase::Live) return;
        game = st->game;
    }
    const std::string token = copy_token(config);
    auto result = api_post_json("/stream/ping", token, nlohmann::json{{"game", game}});
    if (!result.ok()) return;
    const auto* stop = jr::member(result.reply(), "stop");
    // A stop needs "stop" to be boolean true; a failed ping or any other reply leaves the live
    // running.
    if (stop == nullptr || !stop->is_boolean() || !stop->get<bool>()) return;
    post_event(proxy, ev::StreamStopped{jr::text_or(result.reply(), "message", kStreamCutBySite)});
}

void stream_ping_thread(SharedConfig& config, StreamState& stream, EventProxy& proxy, Sleeper& sleeper) {
    while (sleeper.sleep_for(kPingPeriod)) stream_ping_round(config, stream, proxy);
}

void spawn_stream_ping(SharedConfigPtr config, StreamStatePtr stream, EventProxyPtr proxy) {
    spawn_detached([config = std::move(config), stream = std::move(stream), proxy = std::move(proxy)] {
        auto sleeper = real_sleeper();
        stream_ping_thread(*config, *stream, *proxy, *sleeper);
    });
}

}  // namespace tarvo
