/*
 * Runs the account actions on detached threads. pairing_worker asks the site for a code and
 * secret, opens the sign-in page and polls every 2 s. On a linked reply it writes the token, Steam
 * id and name under the config lock, then saves and posts Linked. unlink_account clears the token
 * and saves. profile_page_worker opens the profile address once browser_address has checked it.
 */
#include "site/pairing.h"

#include <chrono>

#include "base/json_read.h"
#include "core/log.h"
#include "bus/notify.h"
#include "platform/open_url.h"
#include "site/api_client.h"
#include "site/site_address.h"
#include "bus/workers.h"

namespace tarvo {

void spawn_pairing(SharedConfigPtr config, EventProxyPtr proxy) {
    spawn_detached([config = std::move(config), proxy = std::move(proxy)] {
        pairing_worker(*config, *proxy, *real_sleeper());
    });
}

void pairing_worker(SharedConfig& config, EventProxy& proxy, Sleeper& sleeper) {
    ApiResult pair = api_post_json("/clipper/pair", "", nlohmann::json::object());
    if (!pair.ok()) {
        post_event(proxy, ev::Notice{api_error_text(pair.error)});
        return;
    }
    std::string code = jr::text_or(pair.reply(), "code", "");
    std::string secret = jr::text_or(pair.reply(), "secret", "");
    open_url(browser_address(jr::text(pair.reply(), "url")));
    post_event(proxy, ev::PairingNotice{"Connecte-toi avec Steam dans ton navigateur (code " + code + ")."});

    // Only network failures and not-yet-linked statuses count as polls, so 300 polls at 2 s give
    // about 10 minutes before the timeout notice; any other error ends at once with the
    // expired-code notice.
    for (int polls = 0; polls < kPairingPolls;) {
        // A sleeper that refuses the wait ends the worker with no notice at all.
        if (!sleeper.sleep_for(std::chrono::seconds(2))) return;
        ApiResult poll = api_post_json("/clipper/pair/poll", "", {{"code", code}, {"secret", secret}});
        if (!poll.ok()) {
            if (poll.error.kind == ApiError::Kind::Network) {
                ++polls;
                continue;
            }
            post_event(proxy, ev::Notice{"Le code a expiré, recommence."});
            return;
        }
        if (jr::text(poll.reply(), "status") != "linked") {
            ++polls;
            continue;
        }
        std::string token = jr::text_or(poll.reply(), "token", "");
        // A "linked" reply without a token would wipe a working link and
        // leave the application unlinked: count it as a failed pairing.
        if (token.empty()) {
            write_log("Liaison refusée : le site n'a pas donné de jeton");
            post_event(proxy, ev::Notice{"Le code a expiré, recommence."});
            return;
        }
        std::string name = jr::text_or(poll.reply(), "name", "");
        {
            auto cfg = config.access();
            Config& c = *cfg;
            c.token = token;
            c.steamid = jr::text_or(poll.reply(), "steamid", "");
            c.name = name;
        }
        // The save runs after the access block has closed, once all three fields are written
        // together.
        save_shared_config(config);
        post_event(proxy, ev::Linked{name});
        return;
    }
    post_event(proxy, ev::Notice{"Temps écoulé, recommence."});
}

void spawn_profile_page(std::string token) {
    spawn_detached([token = std::move(token)] { profile_page_worker(token); });
}

void profile_page_worker(const std::string& token) {
    ApiResult me = api_get("/clipper/me", token);
    // A failed request passes nullopt, so browser_address falls back to the home page.
    open_url(browser_address(me.ok() ? jr::text(me.reply(), "profile_url") : std::nullopt));
}

bool unlink_account(SharedConfig& config, const std::function<void(const Config&)>& relabel) {
    Config now;
    {
        auto cfg = config.access();
        // Already unlinked: nothing is saved and relabel is not called.
        if (cfg->token.empty()) return false;
        cfg->token.clear();
        // The copy is taken inside the lock, so relabel sees the cleared record without the lock
        // being held while it runs.
        now = *cfg;
    }
    save_shared_config(config);
    if (relabel) relabel(now);
    return true;
}

}  // namespace tarvo
