// The loopback's sockets from the kernel's tables /proc/net/tcp and
// /proc/net/tcp6: one line per socket with its own address, its peer's, its
// state and the user it belongs to. Addresses are hexadecimal words in the
// machine's byte order; IPv4 addresses are compared as IPv6 ones mapped
// from IPv4 (::ffff:a.b.c.d), which is how an IPv6 socket open to both
// families lists its IPv4 connections.
#include "platform/socket_owner.h"

#include "platform/linux/proc_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace tarvo::platform {

namespace {

using Address = std::array<uint8_t, 16>;

struct Endpoint {
    Address address{};
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

struct SocketLine {
    Endpoint local;
    Endpoint remote;
    unsigned state = 0;
    uint32_t uid = 0;
    uint64_t inode = 0;  // 0 for a socket in TIME_WAIT, which has no owner of its own
};

constexpr unsigned kListen = 0x0A;
constexpr unsigned kTimeWait = 0x06;

constexpr Address mapped_v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
constexpr Address kLoopback = mapped_v4(127, 0, 0, 1);
constexpr Address kAnyV4 = mapped_v4(0, 0, 0, 0);
constexpr Address kAnyV6{};

// The whole table; an absent table (no IPv6 in this kernel) is an empty one.
Result<std::string> read_table(const char* path, bool may_be_absent) {
    ProcRead read = read_proc_file(path);
    if (read.error == ENOENT && may_be_absent) return std::string();
    if (read.error != 0) return PlatformError::from_errno(read.error);
    return std::move(read.text);
}

bool parse_hex(std::string_view text, uint32_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1157" (IPv4) or 32 hexadecimal digits and the port (IPv6).
bool parse_endpoint(std::string_view text, Endpoint& out) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view address = text.substr(0, colon);
    uint32_t port = 0;
    if (!parse_hex(text.substr(colon + 1), port) || port > 0xffff) return false;
    out.port = static_cast<uint16_t>(port);
    if (address.size() != 8 && address.size() != 32) return false;
    std::array<uint32_t, 4> words{};
    for (size_t i = 0; i * 8 < address.size(); ++i) {
        if (!parse_hex(address.substr(i * 8, 8), words[i])) return false;
    }
    if (address.size() == 8) {
        out.address = kAnyV4;
        std::memcpy(out.address.data() + 12, &words[0], 4);
    } else {
        std::memcpy(out.address.data(), words.data(), 16);
    }
    return true;
}

// "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ..."; false
// for the heading and for anything that does not read so.
bool parse_line(std::string_view line, SocketLine& out) {
    std::array<std::string_view, 10> fields;
    size_t count = 0;
    size_t at = 0;
    while (count < fields.size()) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return false;
        const size_t end = std::min(line.find(' ', at), line.size());
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    uint32_t state = 0;
    if (!parse_endpoint(fields[1], out.local) || !parse_endpoint(fields[2], out.remote) || !parse_hex(fields[3], state))
        return false;
    out.state = state;
    auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), out.uid);
    if (ec != std::errc() || end != fields[7].data() + fields[7].size()) return false;
    auto [inode_end, inode_ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), out.inode);
    return inode_ec == std::errc() && inode_end == fields[9].data() + fields[9].size();
}

// Every socket of both tables that `keep` takes, by its owner. The kernel
// hands its table out a page at a time; a socket that comes or goes
// meanwhile shifts the rest, so that another is listed twice or passed
// over: a socket is counted once (by its inode), and a table where none
// is found is read again, twice at most.
template <class Keep>
Result<std::vector<uint32_t>> owners_where(Keep keep) {
    for (int round = 0;; ++round) {
        std::vector<uint32_t> owners;
        std::vector<uint64_t> seen;
        for (auto [path, may_be_absent] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
            Result<std::string> table = read_table(path, may_be_absent);
            if (!table) return table.error();
            std::string_view rest = *table;
            while (!rest.empty()) {
                const size_t lf = rest.find('\n');
                std::string_view line = rest.substr(0, lf);
                rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
                SocketLine socket;
                if (!parse_line(line, socket) || socket.state == kTimeWait || !keep(socket)) continue;
                if (std::find(seen.begin(), seen.end(), socket.inode) != seen.end()) continue;
                seen.push_back(socket.inode);
                owners.push_back(socket.uid);
            }
        }
        if (!owners.empty() || round == 2) return owners;
    }
}

}  // namespace

Result<std::vector<uint32_t>> loopback_listener_owners(uint16_t port) {
    return owners_where([port](const SocketLine& s) {
        if (s.state != kListen || s.local.port != port) return false;
        const Address& a = s.local.address;
        return a == kLoopback || a == kAnyV4 || a == kAnyV6;
    });
}

Result<std::vector<uint32_t>> loopback_peer_owners(uint16_t our_port, uint16_t their_port) {
    const Endpoint theirs{kLoopback, their_port};
    const Endpoint ours{kLoopback, our_port};
    return owners_where([&](const SocketLine& s) { return s.local == theirs && s.remote == ours; });
}

}  // namespace tarvo::platform
