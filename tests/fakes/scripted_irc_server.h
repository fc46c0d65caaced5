// A scripted IRC server on 127.0.0.1 for the chat client's tests: it accepts
// one connection at a time, reads the client's lines and writes whatever
// the test gives it (Twitch's tagged lines included).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::test {

using namespace std::chrono_literals;

class IrcPeer {
public:
    explicit IrcPeer(int fd) : fd_(fd) {}
    ~IrcPeer() { close(); }
    IrcPeer(const IrcPeer&) = delete;
    IrcPeer& operator=(const IrcPeer&) = delete;

    // The next line the client wrote, without its CR LF; nothing when the
    // client closed or nothing came in time.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t lf = buffer_.find("\r\n");
            if (lf != std::string::npos) {
                std::string out = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 2);
                return out;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }
    // True when the client closes the connection in time (data before it is dropped).
    // Reads lines, answering PINGs as a client does, until one contains the
    // text; nothing when none came in time.
    std::optional<std::string> line_with(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!l) return std::nullopt;
            if (l->rfind("PING ", 0) == 0) send("PONG " + l->substr(5) + "\r\n");
            if (l->find(text) != std::string::npos) return l;
        }
        return std::nullopt;
    }
    bool closed_by_client(std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) buffer_.clear();
        return eof_;
    }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (fd_ < 0 || eof_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    bool eof_ = false;
    std::string buffer_;
};

// A plain client connection to an IRC server on 127.0.0.1; nothing when it
// cannot connect.
inline std::unique_ptr<IrcPeer> connect_irc_peer(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<IrcPeer>(fd);
}

class ScriptedIrcServer {
public:
    ScriptedIrcServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ScriptedIrcServer() { ::close(fd_); }

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The next connection of the client, or nothing in time.
    std::unique_ptr<IrcPeer> accept(std::chrono::milliseconds timeout = 10s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return c < 0 ? nullptr : std::make_unique<IrcPeer>(c);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace tarvo::test
