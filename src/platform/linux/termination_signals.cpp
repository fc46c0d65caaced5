// The signals are blocked everywhere and taken with sigwait on one thread.
#include "platform/termination_signals.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace tarvo::platform {

void watch_termination_signals(std::function<void(int signal)> on_signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, on_signal = std::move(on_signal)] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) == 0) on_signal(signal);
        }
    }).detach();
}

}  // namespace tarvo::platform
