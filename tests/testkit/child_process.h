// A child process for tests: started with posix_spawn, standard input and
// output on pipes, stopped (SIGTERM, then SIGKILL after 2 s) and reaped at the end
// of the scope.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tarvo::test {

class ChildProcess {
public:
    // Runs program with argv (argv[0] included) and the current environment;
    // with `with_stderr`, its standard error goes to the same pipe as its
    // output.
    ChildProcess(const std::string& program, const std::vector<std::string>& argv, bool with_stderr = false) {
        int in[2], out[2];
        // Close-on-exec: a child started later holds no end of this one's pipes.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (with_stderr) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // One line of the child's output without its newline; empty at its end.
    std::string read_line() {
        std::string line;
        char c;
        while (stdout_ >= 0 && ::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    // Waits until the child ends by itself; its exit status, -1 when a
    // signal ended it.
    int wait() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Ends the child's standard input.
    void close_input() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    void stop() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            // Asked first, so that a server can remove its lock files.
            ::kill(pid_, SIGTERM);
            bool ended = false;
            for (int i = 0; i < 200 && !ended; ++i) {
                ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!ended) ::usleep(10'000);
            }
            if (!ended) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        pid_ = -1;
        if (stdout_ >= 0) ::close(stdout_);
        stdout_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

}  // namespace tarvo::test
