/*
 * Runs the stream-related site requests on detached threads: reading the stream state, linking the
 * Twitch account, asking for stream access and updating the stream profile. Each worker copies the
 * token from the config, then makes one request or polls. Results go out through the event proxy.
 * report_stream_change gives the request and profile workers the same StreamInfo-then-Toast order.
 */
#include "site/stream_access.h"

#include <chrono>

#include "base/json_read.h"
#include "core/log.h"
#include "platform/open_url.h"
#include "site/api_client.h"
#include "site/site_address.h"
#include "site/site_failure.h"
#include "bus/workers.h"

namespace tarvo {

namespace {

// A reply of the request and profile workers: StreamInfo then the toast;
// Unlinked for a refused token, the error's toast otherwise.
void report_stream_change(EventProxy& proxy, const ApiResult& result, const std::string& success_text) {
    // A failure posts no StreamInfo, so the page keeps its previous state.
    if (!result.ok()) {
        report_site_failure(proxy, result.error);
        return;
    }
    post_event(proxy, ev::StreamInfo{result.reply()});
    post_event(proxy, ev::Toast{success_text, true});
}

}  // namespace

void refresh_stream_state(SharedConfigPtr config, EventProxyPtr proxy) {
    spawn_detached([config = std::move(config), proxy = std::move(proxy)] { stream_state_worker(*config, *proxy); });
}

void stream_state_worker(SharedConfig& config, EventProxy& proxy) {
    std::string token = copy_token(config);
    // Without a token, nothing is requested and nothing is posted.
    if (token.empty()) return;
    ApiResult state = api_get("/stream/state", token);
    if (state.ok()) {
        post_event(proxy, ev::StreamInfo{state.reply()});
    } else if (!post_unlinked_if_refused(proxy, state.error)) {
        // Other failures are only logged; no event reaches the loop.
        write_log("État du stream indisponible : " + api_error_text(state.error));
    }
}

void spawn_twitch_link(SharedConfigPtr config, std::string previous_login, EventProxyPtr proxy) {
    spawn_detached([config = std::move(config), previous_login = std::move(previous_login), proxy = std::move(proxy)] {
        twitch_link_worker(*config, previous_login, *proxy, *real_sleeper());
    });
}

void twitch_link_worker(SharedConfig& config, const std::string& previous_login, EventProxy& proxy, Sleeper& sleeper) {
    std::string token = copy_token(config);
    ApiResult link = api_post_json("/stream/twitch", token, nlohmann::json::object());
    if (!link.ok()) {
        // Unlike the other workers, a refused token here gives the error toast rather than
        // Unlinked.
        post_event(proxy, ev::Toast{api_error_text(link.error), false});
        return;
    }
    open_url(browser_address(jr::text(link.reply(), "url")));
    // Up to 100 polls 3 s apart, about 5 minutes; a timeout, or a sleeper that refuses the wait,
    // ends silently with no toast.
    for (int round = 0; round < kTwitchLinkPolls; ++round) {
        if (!sleeper.sleep_for(std::chrono::seconds(3))) return;
        ApiResult state = api_get("/stream/state", token);
        // Failed polls are skipped but still count toward the limit.
        if (!state.ok()) continue;
        const nlohmann::json* twitch = jr::object(state.reply(), "twitch");
        auto login = twitch ? jr::text(*twitch, "login") : std::nullopt;
        // A login counts only when it is non-empty and differs from the one passed in, so
        // relinking the same account is never announced.
        if (login && !login->empty() && *login != previous_login) {
            post_event(proxy, ev::StreamInfo{state.reply()});
            post_event(proxy, ev::Toast{"Compte Twitch relié : " + *login, true});
            return;
        }
    }
}

void spawn_stream_request(SharedConfigPtr config, bool consent, EventProxyPtr proxy) {
    spawn_detached([config = std::move(config), consent, proxy = std::move(proxy)] {
        stream_request_worker(*config, consent, *proxy);
    });
}

void stream_request_worker(SharedConfig& config, bool consent, EventProxy& proxy) {
    std::string token = copy_token(config);
    ApiResult result = api_post_json("/stream/request", token, {{"consent", consent}});
    // The approved wording is chosen only from a successful reply; on failure report_stream_change
    // posts the error instead and this text is unused.
    bool approved = result.ok() && jr::text(result.reply(), "status") == "approved";
    report_stream_change(proxy, result,
                         approved ? "Accès au stream activé : connecte ton compte Twitch."
                                  : "Demande envoyée à Orvane : tu seras prévenu ici dès qu'elle est validée.");
}

void spawn_stream_profile(SharedConfigPtr config, nlohmann::json profile, EventProxyPtr proxy) {
    spawn_detached([config = std::move(config), profile = std::move(profile), proxy = std::move(proxy)]() mutable {
        stream_profile_worker(*config, std::move(profile), *proxy);
    });
}

void stream_profile_worker(SharedConfig& config, nlohmann::json profile, EventProxy& proxy) {
    std::string token = copy_token(config);
    nlohmann::json body = nlohmann::json::object();
    // The profile is wrapped as {"profile": ...} rather than sent as the body itself.
    body["profile"] = std::move(profile);
    ApiResult result = api_post_json("/stream/profile", token, std::move(body));
    report_stream_change(proxy, result, "Fiche mise à jour sur orvane.");
}

}  // namespace tarvo
