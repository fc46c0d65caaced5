// Chat lines typed in the page, sent through the site, which posts them on
// the streamer's behalf. One sender thread takes the lines in the order the
// user typed them; a failure comes back to the page as a toast, a refused
// token as Unlinked.
#pragma once

#include <string>

#include "core/config.h"
#include "bus/event_proxy.h"

namespace tarvo {

// Queues the line for the sender thread (started by the first line) and
// returns at once. `to` is "own", "tarvo" or "yt".
void spawn_chat_send(SharedConfigPtr settings, std::string message, std::string to, EventProxyPtr events);

// One line: POST "/stream/chat" {"message", "to"} with the account token.
// Success posts nothing; Unauthorized posts Unlinked; any other failure
// posts Toast with the error's text and ok false.
void chat_send_thread(const std::string& message, const std::string& to, SharedConfig& settings, EventProxy& events);

}  // namespace tarvo
