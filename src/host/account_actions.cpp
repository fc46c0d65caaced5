/*
 * Account actions: unlinking refreshes the tray's account items only when a tray exists, and the
 * profile page gets the token read under the settings' lock.
 */
#include "host/account_actions.h"

#include <mutex>

#include "core/config.h"
#include "host/app_context.h"
#include "site/pairing.h"

namespace tarvo {

bool unlink_this_pc(AppContext& ctx) {
    return unlink_account(*ctx.config, [&ctx](const Config& config) {
        if (ctx.tray) ctx.tray->set_account(config);
    });
}

void open_profile_page(AppContext& ctx) {
    auto cfg = ctx.config->access();
    spawn_profile_page(cfg->token);
}

}  // namespace tarvo
