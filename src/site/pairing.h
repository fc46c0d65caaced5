// Linking the application to a site account (device pairing polled every
// 2 s), unlinking it, and opening the account's profile page.
#pragma once

#include <functional>
#include <string>

#include "base/sleeper.h"
#include "core/config.h"
#include "bus/event_proxy.h"

namespace tarvo {

inline constexpr int kPairingPolls = 300;

// Starts pairing_worker on a detached thread and returns at once.
void spawn_pairing(SharedConfigPtr config, EventProxyPtr proxy);

// Asks the site for a pairing code, opens the sign-in page, polls until the
// code is linked and stores the account's token, Steam id and name (saved
// to config.json). Reports Notice, PairingNotice and Linked.
void pairing_worker(SharedConfig& config, EventProxy& proxy, Sleeper& sleeper);

// Starts profile_page_worker on a detached thread and returns at once.
void spawn_profile_page(std::string token);

// Opens the account's profile page, or the site's home page when the site
// gives no https address.
void profile_page_worker(const std::string& token);

inline constexpr const char* kUnlinkedNotice = "Cette appli a été déliée de ta fiche. Relie ton compte Steam.";

// Forgets the account's token: when one is set, clears it, saves the
// settings (outside the lock) and calls relabel with a copy of the record. True
// when a token was cleared; the caller tells the user when it should
// (kUnlinkedNotice when the site refused the token).
bool unlink_account(SharedConfig& config, const std::function<void(const Config&)>& relabel = {});

}  // namespace tarvo
