/*
 * Waits in the background for the platform's user key so secrets sealed at start can be opened.
 * spawn_keyring_wait starts a detached worker only when the config holds sealed data. The worker
 * asks fetch_key repeatedly, pausing between asks. Once the key is ready, it opens the secrets
 * under the config lock, saves outside that lock, and posts Linked when a token appeared.
 */
#include "site/keyring_wait.h"

#include "bus/workers.h"
#include "core/log.h"
#include "platform/data_protection.h"

namespace tarvo {

void spawn_keyring_wait(SharedConfigPtr config, EventProxyPtr proxy) {
    // Nothing sealed waits for the key: no thread, and the keyring is not asked.
    if (config->access()->sealed == Config::Sealed{}) return;
    spawn_detached([config = std::move(config), proxy = std::move(proxy)] {
        keyring_wait_worker(*config, *proxy, *real_sleeper());
    });
}

void keyring_wait_worker(SharedConfig& config, EventProxy& proxy, Sleeper& sleeper) {
    // A wait is what makes the final save and the no-key log needed; a key ready on the first ask
    // with nothing opened saves nothing.
    bool waited = false;
    for (;;) {
        const auto key = platform::fetch_key(kKeyringAskWait);
        if (key == platform::KeyAvailability::Ready) break;
        if (key == platform::KeyAvailability::Unavailable) {
            if (waited) write_log("Trousseau de clés : aucune clé, le compte reste non lié");
            return;
        }
        waited = true;
        if (!sleeper.sleep_for(kKeyringAskPause)) return;
    }
    bool linked = false;
    std::string name;
    bool opened = false;
    {
        auto cfg = config.access();
        const bool was_unlinked = cfg->token.empty();
        opened = open_sealed_secrets(*cfg);
        linked = was_unlinked && !cfg->token.empty();
        name = cfg->name;
    }
    if (waited || opened) save_shared_config(config);
    if (linked) {
        write_log("Trousseau de clés : réponse reçue, compte lié de nouveau");
        post_event(proxy, ev::Linked{name, false});
    }
}

}  // namespace tarvo
