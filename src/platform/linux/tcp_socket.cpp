/*
 * Wraps a POSIX TCP connection in TcpSocket, which owns one descriptor, can only be moved, and
 * closes it on destruction. Free functions resolve names under a deadline and a cancel flag,
 * connect with a time-out, and build a loopback pair. Errors become PlatformError, and a peer that
 * has closed the connection gives EndOfStream. Sends use MSG_NOSIGNAL, so a dead peer yields an
 * error instead of SIGPIPE. connect_tcp hands back a blocking socket, which the time-out setters
 * then bound, while delivery and close_within read the kernel's queue of bytes the peer has not
 * acknowledged.
 */
#include "platform/tcp_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // its tcp_info has the acknowledged bytes; glibc's has not
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>


namespace tarvo::platform {

namespace {

// The EndOfStream kind lets callers tell a closed peer apart from other failures.
PlatformError end_of_stream_error() {
    return PlatformError::plain("fin de connexion inattendue", ErrorKind::EndOfStream);
}

PlatformError write_zero_error() { return PlatformError::plain("aucun octet écrit", ErrorKind::WriteZero); }

// errno is read right after the failed call, before anything else can change it.
Result<void> set_option(int fd, int level, int option, const void* value, socklen_t size) {
    if (setsockopt(fd, level, option, value, size) == 0) return {};
    return PlatformError::from_errno(errno);
}

// 2500 ms becomes 2 s and 500000 µs; a zero time-out means the kernel waits forever.
Result<void> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return set_option(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Waits at most `timeout` for the events; an interrupted wait is one that
// ran out.
Result<bool> wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    // A negative time-out is clamped to 0, so poll returns at once. Error or hang-up events also
    // wake poll and count as ready.
    pollfd pfd{fd, events, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(timeout.count(), 0)));
    if (r < 0) {
        if (errno == EINTR) return false;
        return PlatformError::from_errno(errno);
    }
    return r > 0;
}

}  // namespace

// The old descriptor is closed before the other's is taken; moving a socket onto itself changes
// nothing.
TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TcpSocket::~TcpSocket() { close(); }

// Setting fd_ to -1 keeps a later close or the destructor from closing the descriptor twice.
void TcpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Turns off Nagle's delay, so small writes go out at once.
Result<void> TcpSocket::set_nodelay(bool on) {
    int v = on ? 1 : 0;
    return set_option(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

Result<void> TcpSocket::set_receive_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_, SO_RCVTIMEO, timeout);
}

Result<void> TcpSocket::set_send_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_, SO_SNDTIMEO, timeout);
}

// The copy is close-on-exec and shares the same connection; closing one descriptor leaves the
// other usable.
Result<TcpSocket> TcpSocket::duplicate() const {
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return PlatformError::from_errno(errno);
    return TcpSocket(fd);
}

// Partial sends resume at the bytes still unsent. With a send time-out set, an expired wait comes
// back as an errno error.
Result<void> TcpSocket::send_all(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            if (code == EPIPE) return end_of_stream_error();
            return PlatformError::from_errno(code);
        }
        if (n == 0) return write_zero_error();
        done += static_cast<size_t>(n);
    }
    return {};
}

// MSG_DONTWAIT makes only this call non-blocking: a full buffer gives 0 bytes rather than an
// error, and wait_writable can then wait for room. Empty input returns 0 without a system call.
Result<size_t> TcpSocket::send_some(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return size_t{0};
    for (;;) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return write_zero_error();
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
        const int code = errno;
        if (code == EPIPE) return end_of_stream_error();
        return PlatformError::from_errno(code);
    }
}

Result<bool> TcpSocket::wait_writable(std::chrono::milliseconds timeout) { return wait_for(fd_, POLLOUT, timeout); }

// tcpi_bytes_acked comes from the Linux tcp_info; SIOCOUTQ gives the bytes still unacknowledged,
// and a negative count is clamped to 0.
Result<TcpDelivery> TcpSocket::delivery() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return PlatformError::from_errno(errno);
    int queued = 0;  // written and not acknowledged: in flight or not sent yet
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return PlatformError::from_errno(errno);
    return TcpDelivery{info.tcpi_bytes_acked, static_cast<uint64_t>(std::max(queued, 0))};
}

Result<size_t> TcpSocket::receive(std::span<uint8_t> bytes) {
    // recv is never asked for more than INT_MAX bytes in one call.
    const size_t want = std::min<size_t>(bytes.size(), INT_MAX);
    for (;;) {
        ssize_t n = ::recv(fd_, bytes.data(), want, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ESHUTDOWN || errno == ENOTCONN) return end_of_stream_error();
            return PlatformError::from_errno(errno);
        }
        // 0 bytes for a non-empty buffer means the peer closed the connection; an empty buffer
        // just returns 0. An expired receive time-out surfaces as an errno error.
        if (n == 0 && want > 0) return end_of_stream_error();
        return static_cast<size_t>(n);
    }
}

Result<bool> TcpSocket::wait_readable(std::chrono::milliseconds timeout) { return wait_for(fd_, POLLIN, timeout); }

void TcpSocket::shutdown_both() {
    // The result is ignored; the descriptor stays open until close.
    if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

// Polls the unacknowledged count every 10 ms until it reaches 0 or the grace time ends. At the
// deadline SO_LINGER {1, 0} makes close reset the connection instead of keeping the unsent data. A
// failed ioctl ends the wait and closes normally.
void TcpSocket::close_within(std::chrono::milliseconds grace) {
    if (fd_ < 0) return;
    const auto end = std::chrono::steady_clock::now() + grace;
    for (;;) {
        int queued = 0;  // bytes the peer has not acknowledged yet
        if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued <= 0) break;
        if (std::chrono::steady_clock::now() >= end) {
            const linger reset{1, 0};
            (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close();
}

// Only the first address getaddrinfo returns is kept, copied as raw sockaddr bytes before the list
// is freed.
Result<ResolvedAddress> resolve_host(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    // Unknown names and an empty list both give NotFound.
    if (rc == EAI_NONAME || rc == EAI_NODATA || (rc == 0 && !list)) {
        return PlatformError::plain("adresse introuvable", ErrorKind::NotFound);
    }
    if (rc == EAI_SYSTEM) return PlatformError::from_errno(errno);
    if (rc != 0) return PlatformError::plain(std::string(gai_strerror(rc)) + " (" + std::to_string(rc) + ")");
    ResolvedAddress out;
    const auto* p = reinterpret_cast<const uint8_t*>(list->ai_addr);
    out.storage.assign(p, p + list->ai_addrlen);
    out.family = list->ai_family;
    freeaddrinfo(list);
    return out;
}

// Splits at the last colon and strips one pair of brackets: "[::1]:443" gives "::1" and "443", and
// "host:" gives an empty port. Without a colon it gives nullopt.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view host_port) {
    const size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(host_port.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::pair{std::move(host), std::string(host_port.substr(colon + 1))};
}

// The resolver runs on a detached thread. This call waits in slices of at most 100 ms so a cancel
// is seen. On a cancel or a time-out it returns while the thread goes on, and its late answer is
// dropped with the shared Answer.
Result<ResolvedAddress> resolve_until(const HostResolver& resolver, const std::string& host, const std::string& port,
                                      std::chrono::steady_clock::time_point deadline,
                                      const std::atomic<bool>* cancel) {
    // Shared with the helper, which may outlive this call.
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Result<ResolvedAddress>> result;
    };
    auto answer = std::make_shared<Answer>();
    std::thread([answer, resolver, host, port] {
        auto result = resolver(host, port);
        std::lock_guard lock(answer->mutex);
        answer->result.emplace(std::move(result));
        answer->ready.notify_all();
    }).detach();
    std::unique_lock lock(answer->mutex);
    for (;;) {
        // A ready answer is taken before cancel or the deadline is checked, so it wins over both.
        if (answer->result) return std::move(*answer->result);
        if (cancel && cancel->load()) return PlatformError::plain("résolution annulée");
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return PlatformError::from_errno(ETIMEDOUT);
        // A wake-up from notify, a slice end or a spurious wake all just loop to check again.
        answer->ready.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
}

Result<TcpSocket> connect_tcp(const ResolvedAddress& address, std::chrono::milliseconds timeout,
                              const std::atomic<bool>* cancel) {
    // Non-blocking, so the wait for connect can be bounded and cancelled.
    TcpSocket sock(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) return PlatformError::from_errno(errno);
    const auto* sa = reinterpret_cast<const sockaddr*>(address.storage.data());
    if (::connect(sock.fd(), sa, static_cast<socklen_t>(address.storage.size())) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; any other error fails at
        // once.
        if (errno != EINPROGRESS) return PlatformError::from_errno(errno);
        // Waits in slices of at most 100 ms, so that a cancel is seen.
        const auto end = std::chrono::steady_clock::now() + timeout;
        pollfd pfd{sock.fd(), POLLOUT, 0};
        for (;;) {
            if (cancel && cancel->load()) return PlatformError::plain("connexion annulée");
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return PlatformError::from_errno(ETIMEDOUT);
            // An interrupted poll or an empty slice loops, so cancel and the remaining time are
            // checked again.
            const int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
            if (r < 0 && errno != EINTR) return PlatformError::from_errno(errno);
            if (r > 0) break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR holds the connect's outcome, for instance ECONNREFUSED.
        if (getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return PlatformError::from_errno(errno);
        if (err != 0) return PlatformError::from_errno(err);
    }
    // The caller's reads and writes block (up to their time-outs).
    const int flags = ::fcntl(sock.fd(), F_GETFL, 0);
    if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return PlatformError::from_errno(errno);
    return sock;
}

// Binds the loopback address with port 0, so the kernel picks a port, and getsockname learns it.
// The client connects while blocking, which the backlog of 1 allows before accept. Any failure
// returns a pair of default-constructed sockets, and the listener is closed on return.
std::pair<TcpSocket, TcpSocket> connected_socket_pair() {
    TcpSocket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* sa = reinterpret_cast<sockaddr*>(&address);
    if (::bind(listener.fd(), sa, size) != 0 || ::listen(listener.fd(), 1) != 0 ||
        ::getsockname(listener.fd(), sa, &size) != 0) {
        return {};
    }
    TcpSocket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.valid() || ::connect(client.fd(), sa, size) != 0) return {};
    TcpSocket server(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!server.valid()) return {};
    return {std::move(client), std::move(server)};
}

}  // namespace tarvo::platform
