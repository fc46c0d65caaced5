#include "platform/termination_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

namespace tarvo::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A child process of the test: it runs `body` with the write end of a pipe
// whose read end the test keeps.
class SignalledChild {
public:
    template <class Body>
    explicit SignalledChild(Body body) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            body(fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        from_child_ = fds[0];
    }
    ~SignalledChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait_status();
        }
        if (from_child_ >= 0) ::close(from_child_);
    }

    pid_t pid() const { return pid_; }

    // The next byte the child writes; -1 when none came within 10 s or the child ended.
    int next_byte() {
        pollfd p{from_child_, POLLIN, 0};
        unsigned char byte = 0;
        if (::poll(&p, 1, 10'000) <= 0 || ::read(from_child_, &byte, 1) != 1) return -1;
        return byte;
    }

    int wait_status() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int from_child_ = -1;
};

void say(int out, int byte) {
    const auto b = static_cast<unsigned char>(byte);
    if (::write(out, &b, 1) != 1) ::_exit(3);
}

// The kernel hands a process-wide signal to the main thread first when it
// leaves the signal open, as a library's thread started before main does:
// the signal must still reach the watcher, each of the three, in order,
// and the process go on.
TEST(TerminationSignals, ASignalHandedToAThreadThatLeavesItOpenReachesTheWatcher) {
    SignalledChild child([](int out) {
        catch_termination_signals();
        watch_termination_signals([out](int signal) { say(out, signal); });
        sigset_t set;
        sigemptyset(&set);
        for (int signal : kSignals) sigaddset(&set, signal);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        say(out, 'r');
        for (;;) ::pause();
    });
    ASSERT_GT(child.pid(), 0);
    ASSERT_EQ(child.next_byte(), 'r');
    for (int round = 0; round < 3; ++round) {
        for (int signal : kSignals) {
            SCOPED_TRACE(std::string(strsignal(signal)) + ", round " + std::to_string(round));
            ASSERT_EQ(::kill(child.pid(), signal), 0);
            ASSERT_EQ(child.next_byte(), signal) << "the signal did not reach the watcher";
        }
    }
    EXPECT_EQ(::waitpid(child.pid(), nullptr, WNOHANG), 0) << "the child ended";
}

// Before anything watches (a test mode, a launch waiting for the running
// instance to end), a signal ends the process as it would without handlers.
TEST(TerminationSignals, BeforeTheWatchASignalHasItsDefaultAction) {
    for (int signal : kSignals) {
        SCOPED_TRACE(strsignal(signal));
        SignalledChild child([](int out) {
            catch_termination_signals();
            say(out, 'r');
            for (;;) ::pause();
        });
        ASSERT_GT(child.pid(), 0);
        ASSERT_EQ(child.next_byte(), 'r');
        ASSERT_EQ(::kill(child.pid(), signal), 0);
        const int status = child.wait_status();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    }
}

}  // namespace
}  // namespace tarvo::platform
