// What the tray's menu, the page and the loop do with the account.
#pragma once

namespace tarvo {

struct AppContext;

// Forgets the account's token when there is one: the settings are saved at
// once and the tray's account items follow. False when no account was linked
// (nothing changes then).
bool unlink_this_pc(AppContext& ctx);

// Opens the player's profile page on the site with the current token.
void open_profile_page(AppContext& ctx);

}  // namespace tarvo
