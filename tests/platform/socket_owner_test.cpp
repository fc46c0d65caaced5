// The owners of loopback sockets as the system tells them, against real
// listeners of the user and of another user (nobody, through setpriv), on
// IPv4 and on IPv6 sockets open to both families, also while other sockets
// come and go by the thousand.
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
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
// ends. It accepts nothing: connections wait in its queue. With "defer", a
// connection that has sent nothing stays half-open on the listener's side
// (its handshake is not completed there until data comes).
constexpr const char* kListener = R"(import socket, sys
host = sys.argv[1]
s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET)
if ':' in host:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
if sys.argv[2:] == ['defer']:
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_DEFER_ACCEPT, 60)
s.bind((host, 0))
s.listen()
print(s.getsockname()[1], flush=True)
sys.stdin.read()
)";

class ListenerProcess {
public:
    ListenerProcess(bool as_nobody, const std::string& host, bool defer = false)
        : child_(as_nobody ? "/usr/bin/setpriv" : kPython, arguments(as_nobody, host, defer)) {
        const std::string line = child_.read_line();
        if (!line.empty()) port_ = static_cast<uint16_t>(std::stoul(line));
    }
    uint16_t port() const { return port_; }

private:
    static std::vector<std::string> arguments(bool as_nobody, const std::string& host, bool defer) {
        std::vector<std::string> args{"python3", "-c", kListener, host};
        if (defer) args.push_back("defer");
        if (as_nobody) {
            const std::vector<std::string> setpriv{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                   kPython};
            args.erase(args.begin());
            args.insert(args.begin(), setpriv.begin(), setpriv.end());
        }
        return args;
    }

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
        bool defer = false;
    };
    const Case cases[] = {
        {false, "127.0.0.1"}, {true, "127.0.0.1"}, {true, "0.0.0.0"},
        // IPv6 sockets list their IPv4 connections as ::ffff:127.0.0.1.
        {false, "::"}, {true, "::"}, {true, "::ffff:127.0.0.1"},
        // The listener's end of the connection is still only a pending
        // handshake, which has no owner of its own: it is the listener's.
        {true, "127.0.0.1", true}, {true, "::", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.as_nobody ? "nobody on " : "ours on ") + c.host + (c.defer ? ", deferred" : ""));
        const uint32_t owner = c.as_nobody ? nobody : ::getuid();
        ListenerProcess listener(c.as_nobody, c.host, c.defer);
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

// Sockets made and closed on other ports as fast as a few threads can, among
// a few hundred that stay open: each round listens, connects, accepts and
// closes all three with a reset (no TIME_WAIT piles up).
class SocketChurn {
public:
    SocketChurn(int threads, int held) {
        held_listener_ = listen_any();
        const uint16_t port = port_of(held_listener_);
        for (int i = 0; i < held; ++i) {
            Connection c(port);
            held_.push_back(c.fd);
            c.fd = ::accept(held_listener_, nullptr, nullptr);
            held_.push_back(std::exchange(c.fd, -1));
        }
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { churn(); });
    }
    ~SocketChurn() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        for (int fd : held_) ::close(fd);
        ::close(held_listener_);
    }
    long rounds() const { return rounds_; }

private:
    static int listen_any() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 1024);
        return fd;
    }
    static uint16_t port_of(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    static void reset_close(int fd) {
        linger cut{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
        ::close(fd);
    }
    void churn() {
        while (!stop_) {
            const int listener = listen_any();
            Connection client(port_of(listener));
            const int accepted = ::accept(listener, nullptr, nullptr);
            reset_close(accepted);
            reset_close(std::exchange(client.fd, -1));
            reset_close(listener);
            ++rounds_;
        }
    }

    int held_listener_ = -1;
    std::vector<int> held_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<long> rounds_{0};
};

// While sockets come and go, a listener that stays is found at every look,
// with its owner: the user's own and another user's, and the other end of a
// connection to each.
TEST(SocketOwnerTest, ListenersThatStayAreAlwaysFoundWhileOthersComeAndGo) {
    TARVO_REQUIRE_PEER(::getuid() == 0 && fs::exists("/usr/bin/setpriv") && fs::exists(kPython),
                       "root, setpriv and python3 to listen as nobody");
    const uint32_t nobody = nobody_uid();
    ASSERT_NE(nobody, 0u);
    const uint32_t user = ::getuid();
    ListenerProcess ours(false, "127.0.0.1");
    ListenerProcess theirs(true, "0.0.0.0");
    ASSERT_NE(ours.port(), 0);
    ASSERT_NE(theirs.port(), 0);
    Connection to_ours(ours.port());
    Connection to_theirs(theirs.port());
    ASSERT_NE(to_ours.our_port, 0);
    ASSERT_NE(to_theirs.our_port, 0);

    SocketChurn churn(2, 300);
    constexpr int kLooks = 300;
    for (int look = 0; look < kLooks; ++look) {
        SCOPED_TRACE("look " + std::to_string(look) + ", " + std::to_string(churn.rounds()) + " rounds of churn");
        auto listening = platform::loopback_listener_owners(ours.port());
        ASSERT_TRUE(listening) << listening.error().text();
        ASSERT_EQ(*listening, std::vector<uint32_t>{user});
        listening = platform::loopback_listener_owners(theirs.port());
        ASSERT_TRUE(listening) << listening.error().text();
        ASSERT_EQ(*listening, std::vector<uint32_t>{nobody});
        auto peer = platform::loopback_peer_owners(to_ours.our_port, ours.port());
        ASSERT_TRUE(peer) << peer.error().text();
        ASSERT_EQ(*peer, std::vector<uint32_t>{user});
        peer = platform::loopback_peer_owners(to_theirs.our_port, theirs.port());
        ASSERT_TRUE(peer) << peer.error().text();
        ASSERT_EQ(*peer, std::vector<uint32_t>{nobody});
    }
    EXPECT_GT(churn.rounds(), kLooks) << "the sockets hardly changed meanwhile";
}

}  // namespace
}  // namespace tarvo
