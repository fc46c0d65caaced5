// The program started as a child process with the test's environment, its
// standard output and error in a file. Stopped (SIGTERM, then SIGKILL) and
// reaped at the end of the scope.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvo::test {

class ProgramRun {
public:
    // Runs the program (the build's own unless another copy is given) with
    // the arguments after its path; its output goes to `output`.
    ProgramRun(const std::vector<std::string>& args, const std::filesystem::path& output,
               const std::filesystem::path& program = TARVO_STUDIO_PROGRAM) {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        started_ = std::chrono::steady_clock::now();
    }
    ~ProgramRun() { stop(); }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    bool started() const { return pid_ > 0 || status_.has_value(); }
    pid_t pid() const { return pid_; }

    // The exit status (128 + signal for a killed program) once it ended
    // within the time; nothing while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!status_ && pid_ > 0) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                ended_ = std::chrono::steady_clock::now();
                pid_ = -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

    // How long it ran, once it ended.
    std::chrono::milliseconds run_time() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_);
    }

    // Asks it to end (SIGTERM), then kills it after 5 s; gives its status.
    std::optional<int> stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (!wait_exit(std::chrono::seconds(5)) && pid_ > 0) {
                ::kill(pid_, SIGKILL);
                wait_exit(std::chrono::seconds(5));
            }
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::chrono::steady_clock::time_point started_, ended_;
};

}  // namespace tarvo::test
