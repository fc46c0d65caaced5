// The signals that ask the program to end (a logout's SIGTERM, a terminal's
// Ctrl+C, a closed terminal's SIGHUP), taken on a thread of their own so
// that no other thread, however busy, holds them back.
#pragma once

#include <functional>

namespace tarvo::platform {

// Installs the program's own handlers of SIGTERM, SIGINT and SIGHUP, so that
// whichever thread the kernel hands one to (a library's thread started
// before main included, whatever its signal mask), the signal is taken, not
// given its default action. Until watch_termination_signals runs, a signal
// still ends the process as it would without them. Called first thing in
// main; calling it again does nothing.
void catch_termination_signals();

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every
// thread it starts afterwards, and starts a thread that calls `on_signal`
// with each such signal as it arrives, one at a time; that thread alone
// leaves them open, so that a signal never waits blocked everywhere. Installs
// the handlers first when catch_termination_signals has not. Called once,
// before the program starts any other thread.
void watch_termination_signals(std::function<void(int signal)> on_signal);

}  // namespace tarvo::platform
