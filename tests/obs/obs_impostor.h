// A program of another user of this machine posing as OBS: the scripted
// server run as nobody (through setpriv) on a port that the test holds.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/child_process.h"
#include "testkit/testkit.h"

namespace tarvo::test {

// Holds a port of 127.0.0.1 with a bound socket that does not listen, so
// that the servers of a test take turns on it (each with SO_REUSEADDR) and no
// other program's connection is given it in between.
class PortHold {
public:
    PortHold() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~PortHold() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The scripted server run as nobody on a port: a program of another user of
// this machine posing as OBS, which asks for a password and takes any answer.
class Impostor {
public:
    Impostor(const std::filesystem::path& program, uint16_t port)
        : child_("/usr/bin/setpriv", {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                      program.string(), std::to_string(port)}) {
        ready_ = child_.read_line() == "ready";
    }
    bool ready() const { return ready_; }
    // Ends it: what it got, {"connections", "upgrades", "identifies", "requests"}.
    nlohmann::json report() {
        child_.close_input();
        return nlohmann::json::parse(child_.read_line(), nullptr, false);
    }

private:
    ChildProcess child_;
    bool ready_ = false;
};

// The impostor's program where nobody may run it.
inline std::filesystem::path impostor_program(const TempDir& tmp) {
    namespace fs = std::filesystem;
    const auto open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(tmp.path(), open_to_all);
    const fs::path program = tmp / "obs-impostor";
    fs::copy_file(TARVO_OBS_IMPOSTOR, program);
    fs::permissions(program, open_to_all);
    return program;
}

}  // namespace tarvo::test
