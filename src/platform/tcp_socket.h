// A TCP connection for the program's own protocols (the RTMP publisher, the
// chat's IRC): resolve (first address only), connect with a time-out, socket
// options, a second handle on the same connection, whole writes, partial reads
// and shutdown. Errors carry the system's code and text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvo::platform {

enum class SocketErrorKind {
    Other,
    TimedOut,     // a read or write time-out ran out (or the call would block); a
                  // connection the system gave up on (ETIMEDOUT) is Other
    EndOfStream,  // the peer closed the connection, or it was shut down
    WriteZero,    // the system accepted a write with zero bytes
};

struct SocketError {
    SocketErrorKind kind = SocketErrorKind::Other;
    int code = 0;      // errno; 0 for end of stream and write zero
    std::string text;  // "message (os error N)" or the end-of-stream / write-zero text
};

SocketError socket_error_from_errno(int code);
SocketError end_of_stream_error();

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
    std::optional<SocketError> set_nodelay(bool on);
    // 0 removes the time-out (calls block); once it runs out, reads and
    // writes fail with a TimedOut error.
    std::optional<SocketError> set_receive_timeout(std::chrono::milliseconds timeout);
    std::optional<SocketError> set_send_timeout(std::chrono::milliseconds timeout);
    // A second handle on the same connection.
    std::variant<TcpSocket, SocketError> duplicate() const;

    // Writes every byte, repeating partial writes.
    std::optional<SocketError> send_all(std::span<const uint8_t> bytes);
    std::optional<SocketError> send_all(std::string_view bytes) {
        return send_all(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    // Reads at most bytes.size() bytes; 0 bytes is an end-of-stream error.
    std::variant<size_t, SocketError> receive(std::span<uint8_t> bytes);
    // Shuts the connection down in both directions; a failure is ignored.
    void shutdown_both();
    void close();

private:
    int fd_ = -1;
};

struct ResolvedAddress {
    std::vector<uint8_t> storage;  // a sockaddr
    int family = 0;
};
struct ResolveError {
    bool no_address = false;  // the name has no address at all
    std::string text;         // the resolver's text of any other failure
};
// The first address the system resolver gives for a host and a port (or
// service name).
std::variant<ResolvedAddress, ResolveError> resolve_host(const std::string& host, const std::string& port);
// The same for "host:port" (IPv6 hosts in brackets); nothing on any failure.
std::optional<ResolvedAddress> resolve_first_address(std::string_view host_port);

// Connects within `timeout`; a time-out gives the system's time-out error.
std::variant<TcpSocket, SocketError> connect_tcp(const ResolvedAddress& address, std::chrono::milliseconds timeout);

// Two connected stream sockets (for tests and local peers).
std::pair<TcpSocket, TcpSocket> connected_socket_pair();

}  // namespace tarvo::platform
