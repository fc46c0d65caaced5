// The signals that ask the program to end (a logout's SIGTERM, a terminal's
// Ctrl+C, a closed terminal's SIGHUP), taken on a thread of their own so
// that no other thread, however busy, holds them back.
#pragma once

#include <functional>

namespace tarvo::platform {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every
// thread it starts afterwards, and starts a thread that calls `on_signal`
// with each such signal as it arrives, one at a time. Called once, before
// the program starts any other thread.
void watch_termination_signals(std::function<void(int signal)> on_signal);

}  // namespace tarvo::platform
