// A TCP connection for the program's own protocols (the RTMP publisher, the
// chat's IRC): resolve (first address only), connect with a time-out, socket
// options, a second handle on the same connection, whole writes and writes
// that never wait, what the peer acknowledged, partial reads and shutdown.
// Errors carry the system's code and its text, "message (os error N)"; their
// kind tells time-outs, the end of the stream and writes of zero bytes apart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace tarvo::platform {

// How far the peer has come with what was written: `acknowledged` moves on
// by every byte the peer's system acknowledges (its value alone means
// nothing), and `unacknowledged` counts the bytes written that it has not
// acknowledged yet, sent or still queued here.
struct TcpDelivery {
    uint64_t acknowledged = 0;
    uint64_t unacknowledged = 0;
};

class TcpSocket {
public:
    TcpSocket() = default;
    explicit TcpSocket(int fd) : fd_(fd) {}
    TcpSocket(TcpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    ~TcpSocket();

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // The option calls give the system's error; callers may ignore it.
    Result<void> set_nodelay(bool on);
    // 0 removes the time-out (calls block); once it runs out, reads and
    // writes fail with a TimedOut error (a connection the system gave up on,
    // ETIMEDOUT, is Other).
    Result<void> set_receive_timeout(std::chrono::milliseconds timeout);
    Result<void> set_send_timeout(std::chrono::milliseconds timeout);
    // A second handle on the same connection.
    Result<TcpSocket> duplicate() const;

    // Writes every byte, repeating partial writes; a closed connection is an
    // EndOfStream error, a write of zero bytes a WriteZero one.
    Result<void> send_all(std::span<const uint8_t> bytes);
    Result<void> send_all(std::string_view bytes) {
        return send_all(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    // One write that never waits: the bytes the system took at once (0 when
    // its send buffer has no room), with the errors of send_all.
    Result<size_t> send_some(std::span<const uint8_t> bytes);
    // Waits at most `timeout` for room to write (or for the connection's
    // failure, which the next write reports): true when there is.
    Result<bool> wait_writable(std::chrono::milliseconds timeout);
    // What the peer acknowledged so far of this connection's bytes. The
    // system takes writes into its buffers long before they reach the peer;
    // this tells whether they do.
    Result<TcpDelivery> delivery() const;
    // Reads at most bytes.size() bytes; 0 bytes is an EndOfStream error.
    Result<size_t> receive(std::span<uint8_t> bytes);
    // Waits at most `timeout` for something to read (or for the connection's
    // end or failure, which the next receive reports): true when there is,
    // false when the time ran out.
    Result<bool> wait_readable(std::chrono::milliseconds timeout);
    // Shuts the connection down in both directions; a failure is ignored.
    void shutdown_both();
    void close();
    // Closes without leaving the connection behind: the bytes still queued
    // for the peer get at most `grace` to be taken; past it they are dropped
    // and the peer's end is reset. The connection ends with the last handle
    // on it, so the other handles are closed first.
    void close_within(std::chrono::milliseconds grace);

private:
    int fd_ = -1;
};

struct ResolvedAddress {
    std::vector<uint8_t> storage;  // a sockaddr
    int family = 0;
};
// The first address the system resolver gives for a host and a port (or
// service name); a NotFound error when the name has no address at all, else
// the resolver's text.
Result<ResolvedAddress> resolve_host(const std::string& host, const std::string& port);

// A resolver of a host and a port, resolve_host or a stand-in.
using HostResolver = std::function<Result<ResolvedAddress>(const std::string& host, const std::string& port)>;
// Splits "host:port" (IPv6 hosts in brackets); nothing without a colon.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view host_port);
// Resolves on a helper thread and waits for it until `deadline` (a TimedOut
// error) or until `cancel` is raised ("résolution annulée", within about
// 100 ms). The system resolver cannot be interrupted: a helper that has not
// answered by then is left to end on its own, and its answer is dropped.
Result<ResolvedAddress> resolve_until(const HostResolver& resolver, const std::string& host, const std::string& port,
                                      std::chrono::steady_clock::time_point deadline,
                                      const std::atomic<bool>* cancel = nullptr);

// Connects within `timeout`; a time-out gives the system's time-out error.
// With `cancel`, it also gives up within about 100 ms of its being raised
// (an Other error "connexion annulée").
Result<TcpSocket> connect_tcp(const ResolvedAddress& address, std::chrono::milliseconds timeout,
                              const std::atomic<bool>* cancel = nullptr);

// Two ends of one TCP connection on the loopback address (for tests and
// local peers).
std::pair<TcpSocket, TcpSocket> connected_socket_pair();

}  // namespace tarvo::platform
