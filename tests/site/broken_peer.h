// A TCP peer on 127.0.0.1 that breaks the connection the way failing servers
// do: it resets it after reading part of a request, or reads and never
// answers. One connection at a time, until it is dropped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace tarvo::test {

class BrokenPeer {
public:
    enum class Mode { ResetAfter, Stall };

    // Once `bytes` of the request came, ResetAfter resets the connection and
    // Stall stops reading and answers nothing until the peer is dropped.
    BrokenPeer(Mode mode, uint64_t bytes = 0) : mode_(mode), bytes_(bytes) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~BrokenPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    BrokenPeer(const BrokenPeer&) = delete;
    BrokenPeer& operator=(const BrokenPeer&) = delete;

    bool running() const { return port_ > 0; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int connections() const { return connections_; }
    uint64_t bytes_read() const { return read_; }

private:
    // Waits for data on fd for up to 50 ms; false once the peer should stop.
    bool wait_readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    void serve() {
        while (wait_readable(fd_)) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            uint64_t got = 0;
            char buf[16384];
            while (wait_readable(c)) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                got += static_cast<uint64_t>(n);
                read_ += static_cast<uint64_t>(n);
                if (got >= bytes_) break;
            }
            // A stalled server holds the connection without reading further.
            if (mode_ == Mode::Stall) {
                while (!stop_) ::poll(nullptr, 0, 50);
            }
            // SO_LINGER of zero: close sends a reset, not an orderly end.
            linger l{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::close(c);
        }
    }

    Mode mode_;
    uint64_t bytes_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<uint64_t> read_{0};
    std::thread thread_;
};

}  // namespace tarvo::test
