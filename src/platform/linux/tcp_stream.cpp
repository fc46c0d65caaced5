/*
 * Opens a blocking TCP connection and reports failures as error texts instead of PlatformError.
 * connect tries only the first resolved address with a bounded non-blocking connect, then returns
 * to blocking mode and sets TCP_NODELAY. Reads block up to the optional receive time-out and
 * report Data, Closed, Timeout or Error.
 */
#include "platform/tcp_stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/os_error.h"

namespace tarvo::platform {

// no_address is set for an unknown name or an empty list; error holds the text for other failures;
// stream is set only on success.
TcpStream::ConnectResult TcpStream::connect(const std::string& host, uint16_t port,
                                            std::chrono::milliseconds timeout) {
    ConnectResult out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
        out.no_address = true;
        return out;
    }
    if (rc != 0) {
        out.error = rc == EAI_SYSTEM ? os_error_text(errno) : std::string(gai_strerror(rc)) + " (" + std::to_string(rc) + ")";
        return out;
    }
    if (!found) {
        out.no_address = true;
        return out;
    }
    // The address is copied before the list is freed; from the copied addrinfo only family, socket
    // type and protocol are used after that.
    const addrinfo first = *found;
    sockaddr_storage addr{};
    std::memcpy(&addr, first.ai_addr, first.ai_addrlen);
    const socklen_t addr_len = first.ai_addrlen;
    freeaddrinfo(found);

    int fd = ::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, first.ai_protocol);
    if (fd < 0) {
        out.error = os_error_text(errno);
        return out;
    }
    // Closes the descriptor and hands back out with the error text.
    auto fail = [&](int code) {
        out.error = os_error_text(code);
        ::close(fd);
        return std::move(out);
    };
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
        if (errno != EINPROGRESS) return fail(errno);
        pollfd p{fd, POLLOUT, 0};
        int n;
        // A poll retried after EINTR starts over with the whole time-out.
        do {
            n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(errno);
        // No event before the time-out is reported with the ETIMEDOUT text.
        if (n == 0) return fail(ETIMEDOUT);
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return fail(errno);
        if (so_error != 0) return fail(so_error);
    }
    // Back to blocking, so read and write wait as long as their time-outs allow.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out.stream = std::unique_ptr<TcpStream>(new TcpStream(fd));
    return out;
}

TcpStream::~TcpStream() {
    if (fd_ >= 0) ::close(fd_);
}

// 1500 ms becomes 1 s and 500000 µs; zero means no time-out.
std::optional<std::string> TcpStream::set_receive_timeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error_text(errno);
    return std::nullopt;
}

std::optional<std::string> TcpStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error_text(errno);
        }
        // A partial send leaves the rest in bytes for the next round.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

// 0 from recv means Closed, which a capacity of zero also gives. EAGAIN comes from an expired
// receive time-out and reads as Timeout.
TcpStream::ReadResult TcpStream::read(char* buffer, std::size_t capacity) {
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, capacity, 0);
        if (n > 0) return {ReadStatus::Data, static_cast<size_t>(n), {}};
        if (n == 0) return {ReadStatus::Closed, 0, {}};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadStatus::Timeout, 0, {}};
        return {ReadStatus::Error, 0, os_error_text(errno)};
    }
}

}  // namespace tarvo::platform
