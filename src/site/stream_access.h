// The short-lived workers that read or change the site's stream information:
// the state read, the Twitch link (polled every 3 s), the access request and
// the stream profile. Each reports StreamInfo, Toast or Unlinked.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/sleeper.h"
#include "core/config.h"
#include "bus/event_proxy.h"

namespace tarvo {

inline constexpr int kTwitchLinkPolls = 100;

// Starts stream_state_worker on a detached thread and returns at once.
void refresh_stream_state(SharedConfigPtr config, EventProxyPtr proxy);
void stream_state_worker(SharedConfig& config, EventProxy& proxy);

void spawn_twitch_link(SharedConfigPtr config, std::string previous_login, EventProxyPtr proxy);
void twitch_link_worker(SharedConfig& config, const std::string& previous_login, EventProxy& proxy, Sleeper& sleeper);

void spawn_stream_request(SharedConfigPtr config, bool consent, EventProxyPtr proxy);
void stream_request_worker(SharedConfig& config, bool consent, EventProxy& proxy);

void spawn_stream_profile(SharedConfigPtr config, nlohmann::json profile, EventProxyPtr proxy);
void stream_profile_worker(SharedConfig& config, nlohmann::json profile, EventProxy& proxy);

}  // namespace tarvo
