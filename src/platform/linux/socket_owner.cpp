// The loopback's sockets as the kernel's socket diagnostics (netlink
// NETLINK_SOCK_DIAG, inet_diag) answer for them: the kernel keeps to the
// states and ports asked for and reports each socket once, with its own
// address, its peer's and its owner. IPv4 addresses are compared as IPv6
// ones mapped from IPv4 (::ffff:a.b.c.d), which is how an IPv6 socket open
// to both families sees its IPv4 connections.
#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tarvo::platform {

namespace {

using Address = std::array<uint8_t, 16>;

struct Endpoint {
    Address address{};
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

// One socket of the kernel's answer.
struct DiagSocket {
    Endpoint local;
    Endpoint remote;
    uint8_t state = 0;
    uint32_t uid = 0;
};

// The kernel's TCP states (as in its own tcp_states.h).
constexpr uint8_t kSynRecv = 3;
constexpr uint8_t kTimeWait = 6;
constexpr uint8_t kListen = 10;
constexpr uint32_t kAllStates = (1u << 13) - 1;

constexpr Address mapped_v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
constexpr Address kLoopback = mapped_v4(127, 0, 0, 1);
constexpr Address kAnyV4 = mapped_v4(0, 0, 0, 0);
constexpr Address kAnyV6{};

Endpoint endpoint(uint8_t family, const __be32 (&address)[4], __be16 port) {
    Endpoint out;
    out.port = ntohs(port);
    if (family == AF_INET) {
        out.address = kAnyV4;
        std::memcpy(out.address.data() + 12, &address[0], 4);
    } else {
        std::memcpy(out.address.data(), address, 16);
    }
    return out;
}

// The kernel's filter: the socket's own port is `local_port` and, unless 0,
// its peer's port is `remote_port`. Each test is an operation followed by one
// holding the port; a test that holds goes on to the next one, one that
// fails jumps past the end, which rejects the socket.
std::vector<inet_diag_bc_op> port_filter(uint16_t local_port, uint16_t remote_port) {
    std::vector<inet_diag_bc_op> code;
    auto test = [&](uint8_t op, uint16_t port) {
        code.push_back({op, sizeof(inet_diag_bc_op) * 2, 0});
        code.push_back({0, 0, port});
    };
    test(INET_DIAG_BC_S_EQ, local_port);
    if (remote_port != 0) test(INET_DIAG_BC_D_EQ, remote_port);
    const size_t length = code.size() * sizeof(inet_diag_bc_op);
    for (size_t i = 0; i < code.size(); i += 2) {
        code[i].no = static_cast<unsigned short>(length - i * sizeof(inet_diag_bc_op) + 4);
    }
    return code;
}

class DiagSocketFd {
public:
    DiagSocketFd() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~DiagSocketFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    DiagSocketFd(const DiagSocketFd&) = delete;
    DiagSocketFd& operator=(const DiagSocketFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Asks for one family's TCP sockets in `states` that pass `filter`, and
// appends them to `out`.
Result<void> ask(int fd, uint8_t family, uint32_t states, const std::vector<inet_diag_bc_op>& filter, uint32_t seq,
                 std::vector<DiagSocket>& out) {
    const size_t filter_bytes = filter.size() * sizeof(inet_diag_bc_op);
    const size_t length = NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + RTA_LENGTH(filter_bytes);
    std::vector<char> request(NLMSG_ALIGN(length), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_len = static_cast<uint32_t>(length);
    header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = seq;
    auto* body = static_cast<inet_diag_req_v2*>(NLMSG_DATA(header));
    body->sdiag_family = family;
    body->sdiag_protocol = IPPROTO_TCP;
    body->idiag_states = states;
    auto* attribute = reinterpret_cast<rtattr*>(request.data() + NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
    attribute->rta_type = INET_DIAG_REQ_BYTECODE;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(filter_bytes));
    std::memcpy(RTA_DATA(attribute), filter.data(), filter_bytes);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t sent =
            ::sendto(fd, request.data(), length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (sent >= 0) break;
        if (errno != EINTR) return PlatformError::from_errno(errno);
    }

    // The kernel's messages never exceed 32 KiB; a longer one (its whole
    // length is asked for) would have lost sockets.
    alignas(nlmsghdr) char buffer[32 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return PlatformError::from_errno(errno);
        if (n == 0) return PlatformError::from_errno(EPROTO);
        if (static_cast<size_t>(n) > sizeof buffer) return PlatformError::from_errno(EMSGSIZE);
        const size_t size = static_cast<size_t>(n);
        for (size_t at = 0, length = 0; at + sizeof(nlmsghdr) <= size; at += NLMSG_ALIGN(length)) {
            const auto* m = reinterpret_cast<const nlmsghdr*>(buffer + at);
            length = m->nlmsg_len;
            if (length < sizeof(nlmsghdr) || length > size - at) return PlatformError::from_errno(EPROTO);
            if (m->nlmsg_seq != seq) continue;
            if (m->nlmsg_type == NLMSG_DONE) {
                // A dump that the kernel could not finish ends with its error.
                if (m->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
                    int status = 0;
                    std::memcpy(&status, NLMSG_DATA(m), sizeof status);
                    if (status < 0) return PlatformError::from_errno(-status);
                }
                return {};
            }
            if (m->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
                if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || error->error == 0)
                    return PlatformError::from_errno(EPROTO);
                return PlatformError::from_errno(-error->error);
            }
            if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY || m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(m));
            out.push_back({endpoint(socket->idiag_family, socket->id.idiag_src, socket->id.idiag_sport),
                           endpoint(socket->idiag_family, socket->id.idiag_dst, socket->id.idiag_dport),
                           socket->idiag_state, socket->idiag_uid});
        }
    }
}

// The TCP sockets of both families in `states` whose own port is
// `local_port` and, unless 0, whose peer's port is `remote_port`.
Result<std::vector<DiagSocket>> tcp_sockets(uint32_t states, uint16_t local_port, uint16_t remote_port) {
    DiagSocketFd fd;
    if (fd.get() < 0) return PlatformError::from_errno(errno);
    const auto filter = port_filter(local_port, remote_port);
    std::vector<DiagSocket> out;
    uint32_t seq = 1;
    for (uint8_t family : {AF_INET, AF_INET6}) {
        Result<void> asked = ask(fd.get(), family, states, filter, seq++, out);
        // A kernel without IPv6 has no IPv6 socket to tell of.
        if (!asked.ok() && !(family == AF_INET6 && asked.error().kind == ErrorKind::NotFound)) return asked.error();
    }
    return out;
}

}  // namespace

Result<std::vector<uint32_t>> loopback_listener_owners(uint16_t port) {
    auto sockets = tcp_sockets(1u << kListen, port, 0);
    if (!sockets) return sockets.error();
    std::vector<uint32_t> owners;
    for (const DiagSocket& s : *sockets) {
        const Address& a = s.local.address;
        if (a == kLoopback || a == kAnyV4 || a == kAnyV6) owners.push_back(s.uid);
    }
    return owners;
}

Result<std::vector<uint32_t>> loopback_peer_owners(uint16_t our_port, uint16_t their_port) {
    constexpr uint32_t kConnected = kAllStates & ~((1u << kListen) | (1u << kTimeWait));
    auto sockets = tcp_sockets(kConnected, their_port, our_port);
    if (!sockets) return sockets.error();
    const Endpoint theirs{kLoopback, their_port};
    const Endpoint ours{kLoopback, our_port};
    std::vector<uint32_t> owners;
    bool handshaking = false;
    for (const DiagSocket& s : *sockets) {
        if (s.local != theirs || s.remote != ours) continue;
        if (s.state == kSynRecv) handshaking = true;
        else owners.push_back(s.uid);
    }
    if (handshaking) {
        // A handshake that the listener's side has not completed yet has no
        // socket, hence no owner, of its own: it is its listener's.
        auto listeners = loopback_listener_owners(their_port);
        if (!listeners) return listeners.error();
        owners.insert(owners.end(), listeners->begin(), listeners->end());
    }
    return owners;
}

}  // namespace tarvo::platform
