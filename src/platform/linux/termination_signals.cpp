// Each signal's handler only writes its number to a pipe (a write is safe in
// a handler, whatever the interrupted thread held); the watcher thread reads
// the pipe and does the rest. The signals are also blocked in every thread
// started after the watch begins, the watcher's own excepted.
#include "platform/termination_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

namespace tarvo::platform {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Read end, write end.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_watched{false};
static_assert(std::atomic<bool>::is_always_lock_free);

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kSignals) sigaddset(&set, signal);
    return set;
}

void on_termination_signal(int signal) {
    const int saved_errno = errno;
    if (!g_watched.load()) {
        // Nothing watches yet: the signal's own action ends the process,
        // once this handler returns and the signal is open again.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    } else {
        const auto number = static_cast<unsigned char>(signal);
        // A full pipe already holds more signals than the watcher needs.
        [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &number, 1);
    }
    errno = saved_errno;
}

void install_handlers() {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    action.sa_mask = termination_set();
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

std::once_flag g_installed;

}  // namespace

void catch_termination_signals() { std::call_once(g_installed, install_handlers); }

void watch_termination_signals(std::function<void(int signal)> on_signal) {
    catch_termination_signals();
    const sigset_t set = termination_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_watched.store(true);
    std::thread([set, on_signal = std::move(on_signal)] {
        if (g_pipe[0] < 0) {
            // Without the pipe there are no handlers: the signals stay
            // blocked here too and are taken as they wait.
            for (;;) {
                int signal = 0;
                if (sigwait(&set, &signal) == 0) on_signal(signal);
            }
        }
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        for (;;) {
            unsigned char number = 0;
            const ssize_t n = ::read(g_pipe[0], &number, 1);
            if (n == 1) {
                on_signal(number);
            } else if (n < 0 && errno != EINTR) {
                return;
            }
        }
    }).detach();
}

}  // namespace tarvo::platform
