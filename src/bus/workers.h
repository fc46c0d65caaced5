// Small pieces shared by the site workers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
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

// What spawn_detached() hands each worker body to: by default a new
// detached thread. Tests install a recorder (no thread, nothing run).
// Gives back the starter it replaces.
using WorkerStarter = std::function<void(std::function<void()> body)>;
WorkerStarter set_worker_starter(WorkerStarter starter);

// Starts the body through the installed starter, else on a detached thread.
// A thread that cannot be created ends the program (the exception is not
// caught).
void start_worker(std::function<void()> body);

// Runs the body on a detached thread (or hands it to the installed starter).
// A body that can only be moved is kept behind a shared pointer.
template <class F>
void spawn_detached(F&& body) {
    auto kept = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
    start_worker([kept] { (*kept)(); });
}

}  // namespace tarvo
