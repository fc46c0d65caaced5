// The owners of loopback sockets as the system's tables give them, against
// real listeners of the user and of another user (nobody, through setpriv),
// on IPv4 and on IPv6 sockets open to both families.
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/child_process.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

// Listens on a port the system chooses at the address given (IPv6 sockets
// take IPv4 connections too), says the port, and holds it until its input
// ends. It accepts nothing: connections wait in its queue.
constexpr const char* kListener = R"(import socket, sys
host = sys.argv[1]
s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET)
if ':' in host:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind((host, 0))
s.listen()
print(s.getsockname()[1], flush=True)
sys.stdin.read()
)";

class ListenerProcess {
public:
    ListenerProcess(bool as_nobody, const std::string& host)
        : child_(as_nobody ? "/usr/bin/setpriv" : kPython,
                 as_nobody ? std::vector<std::string>{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                      kPython, "-c", kListener, host}
                           : std::vector<std::string>{"python3", "-c", kListener, host}) {
        const std::string line = child_.read_line();
        if (!line.empty()) port_ = static_cast<uint16_t>(std::stoul(line));
    }
    uint16_t port() const { return port_; }

private:
    test::ChildProcess child_;
    uint16_t port_ = 0;
};

// A connection from 127.0.0.1 to 127.0.0.1:port; our side's port, or 0.
struct Connection {
    explicit Connection(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        our_port = ntohs(a.sin_port);
    }
    ~Connection() { ::close(fd); }
    int fd = -1;
    uint16_t our_port = 0;
};

uint32_t nobody_uid() {
    const passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_uid : 0;
}

TEST(SocketOwnerTest, ListenersAndTheOtherEndOfAConnectionByTheirOwner) {
    TARVO_REQUIRE_PEER(::getuid() == 0 && fs::exists("/usr/bin/setpriv") && fs::exists(kPython),
                       "root, setpriv and python3 to listen as nobody");
    const uint32_t nobody = nobody_uid();
    ASSERT_NE(nobody, 0u);
    struct Case {
        bool as_nobody;
        std::string host;
    };
    const Case cases[] = {
        {false, "127.0.0.1"}, {true, "127.0.0.1"}, {true, "0.0.0.0"},
        // IPv6 sockets list their IPv4 connections as ::ffff:127.0.0.1.
        {false, "::"}, {true, "::"}, {true, "::ffff:127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.as_nobody ? "nobody on " : "ours on ") + c.host);
        const uint32_t owner = c.as_nobody ? nobody : ::getuid();
        ListenerProcess listener(c.as_nobody, c.host);
        ASSERT_NE(listener.port(), 0);

        auto listening = platform::loopback_listener_owners(listener.port());
        ASSERT_TRUE(listening) << listening.error().text();
        EXPECT_EQ(*listening, std::vector<uint32_t>{owner});

        // Not yet accepted: the waiting end is the listener's owner's. Our
        // own end of the same connection is not taken for it.
        Connection connection(listener.port());
        ASSERT_NE(connection.our_port, 0);
        auto peer = platform::loopback_peer_owners(connection.our_port, listener.port());
        ASSERT_TRUE(peer) << peer.error().text();
        EXPECT_EQ(*peer, std::vector<uint32_t>{owner});
        auto reversed = platform::loopback_peer_owners(listener.port(), connection.our_port);
        ASSERT_TRUE(reversed);
        EXPECT_EQ(*reversed, std::vector<uint32_t>{static_cast<uint32_t>(::getuid())}) << "our end, seen from theirs";
    }
}

TEST(SocketOwnerTest, OnlySocketsThatTake127001Count) {
    TARVO_REQUIRE_PEER(::getuid() == 0 && fs::exists("/usr/bin/setpriv") && fs::exists(kPython),
                       "root, setpriv and python3 to listen as nobody");
    // Another loopback address: connections to 127.0.0.1 never reach it.
    ListenerProcess elsewhere(true, "127.0.0.2");
    ASSERT_NE(elsewhere.port(), 0);
    auto listening = platform::loopback_listener_owners(elsewhere.port());
    ASSERT_TRUE(listening);
    EXPECT_TRUE(listening->empty());

    // A port nobody listens on, and a connection that does not exist.
    Connection refused(elsewhere.port());
    EXPECT_EQ(refused.our_port, 0);
    auto peer = platform::loopback_peer_owners(40000, elsewhere.port());
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->empty());
}

}  // namespace
}  // namespace tarvo
