// Small pieces shared by the site workers.
#pragma once

#include <string>
#include <thread>
#include <utility>

#include "core/config.h"
#include "bus/event_proxy.h"

namespace tarvo {

// The account token, copied under the settings lock.
inline std::string copy_token(SharedConfig& config) {
    auto cfg = config.access();
    return cfg->token;
}

// Posts to the event loop; a loop that has ended drops the event.
inline void post_event(EventProxy& proxy, AppEvent event) { (void)proxy.post(std::move(event)); }

// Runs the body on a detached thread. A thread that cannot be created ends
// the program (the exception is not caught).
template <class F>
void spawn_detached(F&& body) {
    std::thread(std::forward<F>(body)).detach();
}

}  // namespace tarvo
