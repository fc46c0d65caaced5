// Removing an uploaded clip from the user's profile page on the site: the
// site deletes its copy and the library forgets the clip's site id and
// address. The file and the rest of its entry stay.
#pragma once

#include <string>

#include "core/config.h"
#include "bus/event_proxy.h"

namespace tarvo {

// Runs unpublish_clip on a detached thread of its own and returns at once.
void spawn_unpublish_thread(EventProxyPtr proxy, std::string path, SharedConfigPtr config);

// Sends DELETE "/clipper/clips/{id}" for the path's entry (nothing for an
// entry with id 0), clears its id and address, and reports: a Toast with the
// outcome (Unlinked instead for a refused token), then RefreshState.
void unpublish_clip(EventProxy& proxy, const std::string& path, SharedConfig& config);

}  // namespace tarvo
