// The TCP connection of the chat and the live stream, against the system's
// own TCP stack on loopback: how each way a connection ends reaches the
// caller (closed, time-out, refused), which the two protocols tell apart.
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using platform::ErrorKind;
using platform::Result;
using platform::TcpSocket;

// A listening loopback socket on a port the system chose.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    uint16_t port() const { return port_; }
    TcpSocket accept() const { return TcpSocket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

Result<TcpSocket> connect_to(const std::string& host, uint16_t port) {
    auto address = platform::resolve_host(host, std::to_string(port));
    if (!address) return address.error();
    return platform::connect_tcp(*address, 2s);
}

std::string received(TcpSocket& s, size_t n) {
    std::string out;
    std::array<uint8_t, 64> buf;
    while (out.size() < n) {
        auto r = s.receive(buf);
        if (!r) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    return out;
}

TEST(TcpSocket, BytesBothWaysThenThePeersCloseIsTheEndOfTheStream) {
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Listener listener;
        auto connected = connect_to(host, listener.port());
        ASSERT_TRUE(connected) << connected.error().text();
        TcpSocket& client = *connected;
        TcpSocket server = listener.accept();
        ASSERT_TRUE(server.valid());
        EXPECT_TRUE(client.set_nodelay(true).ok());

        EXPECT_TRUE(client.send_all(std::string_view("PING :tmi\r\n")).ok());
        EXPECT_EQ(received(server, 11), "PING :tmi\r\n");
        EXPECT_TRUE(server.send_all(std::string_view("PONG\r\n")).ok());
        EXPECT_EQ(received(client, 6), "PONG\r\n");

        server.close();
        std::array<uint8_t, 8> buf;
        auto end = client.receive(buf);
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().kind, ErrorKind::EndOfStream);
        // Writing on: the system refuses once the peer has reset the connection.
        Result<void> written;
        const std::vector<uint8_t> block(4096, 7);
        for (int i = 0; i < 100 && written.ok(); ++i) written = client.send_all(block);
        ASSERT_FALSE(written.ok());
        EXPECT_NE(written.error().kind, ErrorKind::TimedOut) << written.error().text();
    }
}

TEST(TcpSocket, ReadAndWriteTimeOutsAreTimedOutNotTheEndOfTheConnection) {
    Listener listener;
    auto connected = connect_to("127.0.0.1", listener.port());
    ASSERT_TRUE(connected) << connected.error().text();
    TcpSocket& client = *connected;
    TcpSocket server = listener.accept();  // never reads nor writes

    EXPECT_TRUE(client.set_receive_timeout(50ms).ok());
    std::array<uint8_t, 8> buf;
    auto silent = client.receive(buf);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, ErrorKind::TimedOut);
    // The connection still works after a time-out.
    EXPECT_TRUE(server.send_all(std::string_view("x")).ok());
    EXPECT_EQ(received(client, 1), "x");

    // Writes stall once both sides' buffers are full.
    EXPECT_TRUE(client.set_send_timeout(50ms).ok());
    const std::vector<uint8_t> block(1 << 20, 1);
    Result<void> stalled;
    for (int i = 0; i < 256 && stalled.ok(); ++i) stalled = client.send_all(block);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().kind, ErrorKind::TimedOut) << stalled.error().text();
}

// What the peer acknowledged: a peer that reads acknowledges every byte
// written; one that stops reading acknowledges what its own buffer took and
// then nothing more, while this end keeps taking writes until its buffer is
// full too. Writes that never wait then take nothing, a wait for room runs
// out, and the closing that follows resets the connection rather than leave
// it to the system with its queued bytes.
TEST(TcpSocket, DeliveryTellsWhatThePeerAcknowledged) {
    Listener listener;
    auto connected = connect_to("127.0.0.1", listener.port());
    ASSERT_TRUE(connected) << connected.error().text();
    TcpSocket& client = *connected;
    TcpSocket server = listener.accept();
    const std::vector<uint8_t> block(100'000, 1);

    auto before = client.delivery();
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_EQ(before->unacknowledged, 0u);
    ASSERT_TRUE(client.send_all(block).ok());
    EXPECT_EQ(received(server, block.size()).size(), block.size());
    // Every byte acknowledged, and nothing waits.
    Result<platform::TcpDelivery> read_all = platform::PlatformError::plain("never looked");
    for (int i = 0; i < 500; ++i) {
        read_all = client.delivery();
        if (!read_all || read_all->unacknowledged == 0) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(read_all) << read_all.error().text();
    EXPECT_EQ(read_all->unacknowledged, 0u);
    EXPECT_EQ(read_all->acknowledged - before->acknowledged, block.size());

    // The server stops reading: the client's writes go on until both
    // buffers are full, then take nothing, even after a wait.
    uint64_t taken = 0;
    for (int i = 0, nothing = 0; i < 10'000 && nothing < 2; ++i) {
        auto took = client.send_some(block);
        ASSERT_TRUE(took) << took.error().text();
        taken += *took;
        nothing = *took == 0 ? nothing + 1 : 0;
        if (*took == 0) {
            auto room = client.wait_writable(200ms);
            ASSERT_TRUE(room) << room.error().text();
        }
    }
    auto stuck = client.delivery();
    ASSERT_TRUE(stuck) << stuck.error().text();
    // What the server's system holds unread was acknowledged; the rest waits here.
    EXPECT_GT(stuck->unacknowledged, 0u);
    EXPECT_EQ(stuck->acknowledged - read_all->acknowledged + stuck->unacknowledged, taken);
    EXPECT_LT(stuck->acknowledged - read_all->acknowledged, taken);

    const auto closing = std::chrono::steady_clock::now();
    client.close_within(100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 1s);
    // The peer sees a reset: a read fails at once rather than deliver
    // bytes and then wait for more.
    pollfd p{server.fd(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & (POLLERR | POLLHUP)) << p.revents;
}

// A close with nothing left in flight is an ordinary one: the peer reads
// every byte and then the end of the stream.
TEST(TcpSocket, CloseWithinDeliversWhatThePeerTakes) {
    Listener listener;
    auto connected = connect_to("127.0.0.1", listener.port());
    ASSERT_TRUE(connected) << connected.error().text();
    TcpSocket server = listener.accept();
    EXPECT_TRUE(connected->send_all(std::string_view("au revoir")).ok());
    connected->close_within(1s);
    EXPECT_EQ(received(server, 100), "au revoir");
}

// Resolving on a helper thread: its answer when it comes in time, a time-out
// at the deadline, "résolution annulée" soon after a cancel; a helper left
// behind ends on its own later.
TEST(TcpSocket, ResolutionWithADeadlineAndACancel) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    const platform::HostResolver hanging = [gate](const std::string& host, const std::string& port) {
        std::unique_lock lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
        return platform::resolve_host(host, port);
    };
    const auto now = [] { return std::chrono::steady_clock::now(); };

    auto quick = platform::resolve_until(platform::resolve_host, "127.0.0.1", "1935", now() + 5s);
    ASSERT_TRUE(quick) << quick.error().text();
    EXPECT_EQ(quick->family, AF_INET);

    auto start = now();
    auto late = platform::resolve_until(hanging, "127.0.0.1", "1935", start + 300ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), platform::PlatformError::from_errno(ETIMEDOUT).text());
    EXPECT_GE(now() - start, 300ms);
    EXPECT_LT(now() - start, 2s);

    std::atomic<bool> cancel{false};
    start = now();
    std::thread canceller([&] {
        while (now() - start < 200ms) std::this_thread::sleep_for(5ms);
        cancel = true;
    });
    auto cancelled = platform::resolve_until(hanging, "127.0.0.1", "1935", start + 60s, &cancel);
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text(), "résolution annulée");
    EXPECT_LT(now() - start, 1s);

    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->opened.notify_all();
}

TEST(TcpSocket, ARefusedConnectionCarriesTheSystemsText) {
    Listener listener;
    const uint16_t port = listener.port();
    listener.close();
    auto refused = connect_to("127.0.0.1", port);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Connection refused (os error 111)");
    EXPECT_EQ(refused.error().code, 111u);
    EXPECT_EQ(refused.error().kind, ErrorKind::Other);
}

TEST(TcpSocket, HostAndPortFormsResolveTheSameAddress) {
    const auto resolve = [](std::string_view host_port) -> std::optional<platform::ResolvedAddress> {
        auto parts = platform::split_host_port(host_port);
        if (!parts) return std::nullopt;
        auto found = platform::resolve_host(parts->first, parts->second);
        if (!found) return std::nullopt;
        return std::move(found).value();
    };
    auto plain = resolve("127.0.0.1:1935");
    auto bracketed = resolve("[::1]:1935");
    ASSERT_TRUE(plain && bracketed);
    EXPECT_EQ(plain->family, AF_INET);
    EXPECT_EQ(bracketed->family, AF_INET6);
    EXPECT_FALSE(resolve("127.0.0.1"));  // no port
    // A service the system does not know is the resolver's error, not a missing address.
    auto unknown = platform::resolve_host("127.0.0.1", "pas-un-service");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ErrorKind::Other);
    EXPECT_FALSE(unknown.error().text().empty());
}

}  // namespace
}  // namespace tarvo
