// The TCP connection of the chat and the live stream, against the system's
// own TCP stack on loopback: how each way a connection ends reaches the
// caller (closed, time-out, refused), which the two protocols tell apart.
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using platform::SocketError;
using platform::SocketErrorKind;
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

std::variant<TcpSocket, SocketError> connect_to(const std::string& host, uint16_t port) {
    auto address = platform::resolve_host(host, std::to_string(port));
    EXPECT_TRUE(std::holds_alternative<platform::ResolvedAddress>(address));
    return platform::connect_tcp(std::get<platform::ResolvedAddress>(address), 2s);
}

std::string received(TcpSocket& s, size_t n) {
    std::string out;
    std::array<uint8_t, 64> buf;
    while (out.size() < n) {
        auto r = s.receive(buf);
        if (!std::holds_alternative<size_t>(r)) break;
        out.append(reinterpret_cast<const char*>(buf.data()), std::get<size_t>(r));
    }
    return out;
}

TEST(TcpSocket, BytesBothWaysThenThePeersCloseIsTheEndOfTheStream) {
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Listener listener;
        auto connected = connect_to(host, listener.port());
        ASSERT_TRUE(std::holds_alternative<TcpSocket>(connected)) << std::get<SocketError>(connected).text;
        TcpSocket& client = std::get<TcpSocket>(connected);
        TcpSocket server = listener.accept();
        ASSERT_TRUE(server.valid());
        EXPECT_FALSE(client.set_nodelay(true));

        EXPECT_FALSE(client.send_all(std::string_view("PING :tmi\r\n")));
        EXPECT_EQ(received(server, 11), "PING :tmi\r\n");
        EXPECT_FALSE(server.send_all(std::string_view("PONG\r\n")));
        EXPECT_EQ(received(client, 6), "PONG\r\n");

        server.close();
        std::array<uint8_t, 8> buf;
        auto end = client.receive(buf);
        ASSERT_TRUE(std::holds_alternative<SocketError>(end));
        EXPECT_EQ(std::get<SocketError>(end).kind, SocketErrorKind::EndOfStream);
        // Writing on: the system refuses once the peer has reset the connection.
        std::optional<SocketError> write_error;
        const std::vector<uint8_t> block(4096, 7);
        for (int i = 0; i < 100 && !write_error; ++i) write_error = client.send_all(block);
        ASSERT_TRUE(write_error);
        EXPECT_NE(write_error->kind, SocketErrorKind::TimedOut) << write_error->text;
    }
}

TEST(TcpSocket, ReadAndWriteTimeOutsAreTimedOutNotTheEndOfTheConnection) {
    Listener listener;
    auto connected = connect_to("127.0.0.1", listener.port());
    ASSERT_TRUE(std::holds_alternative<TcpSocket>(connected));
    TcpSocket& client = std::get<TcpSocket>(connected);
    TcpSocket server = listener.accept();  // never reads nor writes

    EXPECT_FALSE(client.set_receive_timeout(50ms));
    std::array<uint8_t, 8> buf;
    auto silent = client.receive(buf);
    ASSERT_TRUE(std::holds_alternative<SocketError>(silent));
    EXPECT_EQ(std::get<SocketError>(silent).kind, SocketErrorKind::TimedOut);
    // The connection still works after a time-out.
    EXPECT_FALSE(server.send_all(std::string_view("x")));
    EXPECT_EQ(received(client, 1), "x");

    // Writes stall once both sides' buffers are full.
    EXPECT_FALSE(client.set_send_timeout(50ms));
    const std::vector<uint8_t> block(1 << 20, 1);
    std::optional<SocketError> stalled;
    for (int i = 0; i < 256 && !stalled; ++i) stalled = client.send_all(block);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->kind, SocketErrorKind::TimedOut) << stalled->text;
}

TEST(TcpSocket, ARefusedConnectionCarriesTheSystemsText) {
    Listener listener;
    const uint16_t port = listener.port();
    listener.close();
    auto refused = connect_to("127.0.0.1", port);
    ASSERT_TRUE(std::holds_alternative<SocketError>(refused));
    EXPECT_EQ(std::get<SocketError>(refused).text, "Connection refused (os error 111)");
    EXPECT_EQ(std::get<SocketError>(refused).kind, SocketErrorKind::Other);
}

TEST(TcpSocket, HostAndPortFormsResolveTheSameAddress) {
    auto plain = platform::resolve_first_address("127.0.0.1:1935");
    auto bracketed = platform::resolve_first_address("[::1]:1935");
    ASSERT_TRUE(plain && bracketed);
    EXPECT_EQ(plain->family, AF_INET);
    EXPECT_EQ(bracketed->family, AF_INET6);
    EXPECT_FALSE(platform::resolve_first_address("127.0.0.1"));  // no port
    // A service the system does not know is the resolver's error, not a missing address.
    auto unknown = platform::resolve_host("127.0.0.1", "pas-un-service");
    ASSERT_TRUE(std::holds_alternative<platform::ResolveError>(unknown));
    EXPECT_FALSE(std::get<platform::ResolveError>(unknown).no_address);
    EXPECT_FALSE(std::get<platform::ResolveError>(unknown).text.empty());
}

}  // namespace
}  // namespace tarvo
