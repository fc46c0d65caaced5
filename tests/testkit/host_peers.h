// Peers of the host tests: a private X server per test (so that grabs and
// windows of tests running side by side never meet) and exclusive use of a
// well-known name on the session bus for fake desktop services.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testkit/testkit.h"

namespace tarvo::test {

// Starts a child program; its pid, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, int keep_fd = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        if (keep_fd < 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

inline void stop_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// An Xvfb of the test's own, with DISPLAY pointing at it for the scope.
class PrivateXServer {
public:
    static constexpr const char* kProgram = "/usr/bin/Xvfb";

    explicit PrivateXServer(int width = 1920, int height = 1080) {
        int fds[2];
        if (pipe(fds) != 0) return;
        std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::string fd = std::to_string(fds[1]);
            execl(kProgram, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "-nolisten", "tcp",
                   "+extension", "RANDR", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) {
            display_ = ":" + number;
            env_.set("DISPLAY", display_);
        }
    }
    ~PrivateXServer() { stop_child(pid_); }
    // Ends the X server now, as a crashed or closed session would.
    void stop() {
        stop_child(pid_);
        pid_ = -1;
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    ScopedEnv env_;
};

// Holds a lock file for the scope, so that only one test at a time owns a
// given well-known name on the shared session bus.
class BusNameLock {
public:
    explicit BusNameLock(const std::string& name) {
        std::string path = "/tmp/tarvo-test-bus-" + name + ".lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~BusNameLock() {
        if (fd_ >= 0) close(fd_);
    }
    BusNameLock(const BusNameLock&) = delete;
    BusNameLock& operator=(const BusNameLock&) = delete;

private:
    int fd_ = -1;
};

inline bool session_bus_present() {
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return a && *a;
}

// Waits until the condition holds or the time is up; the last answer.
template <class F>
bool wait_until(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace tarvo::test
