// Plain TCP requests to a server of the program on 127.0.0.1, for tests that
// check the bytes it answers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::test {

// A connection to `port`, -1 when refused. Its receives give up after 30 s,
// so that a server that never ends an answer fails the test instead of
// hanging it. A small `receive_buffer` makes a peer that stops reading hold
// up the server's sends early. A `connect_seconds` bound gives up a connect
// that a full accept queue holds up. Not inherited by child processes.
inline int connect_to(uint16_t port, int receive_buffer = 0, int connect_seconds = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect_seconds > 0) {
        timeval wait{connect_seconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    }
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request over a new connection; the whole answer until the server
// closes, empty when the connection or the sending failed.
inline std::string fetch(uint16_t port, const std::string& request) {
    const int fd = connect_to(port);
    if (fd < 0) return "";
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

}  // namespace tarvo::test
