// Whom the loopback HTTP server ends when a newcomer finds every place
// taken. Each case fills the places with real connections in a known state,
// holds every answer back until the newcomers have come (but those it lets
// end first, to leave connections whose answer is over), and then looks at
// which connections ended without an answer and which were answered whole.
// The connections' states are read from the kernel's table of TCP sockets
// (the bytes each end still holds, and whether the server accepted it), never
// guessed from time.
#include "platform/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/host_peers.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bounds for what takes milliseconds on an idle machine.
constexpr auto kPatience = 60s;

// Answers wait here until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// One end of a TCP socket as the kernel's table lists it.
struct TableSocket {
    long send_queue = 0;      // sent and not yet acknowledged
    long receive_queue = 0;   // arrived and not yet read
    unsigned long inode = 0;  // 0 until the listening side accepts it
};

// The IPv4 socket from 127.0.0.1:local to 127.0.0.1:remote, or none when the
// table lists none (also when its line was passed over while the table
// changed: callers look again).
std::optional<TableSocket> table_socket(uint16_t local, uint16_t remote) {
    char wanted_local[16], wanted_remote[16];
    std::snprintf(wanted_local, sizeof wanted_local, "0100007F:%04X", local);
    std::snprintf(wanted_remote, sizeof wanted_remote, "0100007F:%04X", remote);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues, timer, retransmits, uid, timeout;
        TableSocket out;
        fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >> out.inode;
        if (from != wanted_local || to != wanted_remote || queues.find(':') == std::string::npos) continue;
        out.send_queue = std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
        out.receive_queue = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        return out;
    }
    return std::nullopt;
}

// A client connection, its socket made beforehand (see HeldAccepts).
class Peer {
public:
    Peer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval bound{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connect(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        server_port_ = port;
        return true;
    }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything the server sent until it closed; "" when it ended the
    // connection without a byte.
    std::string answer() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
        read_to_end_ = true;
        return out;
    }
    // answer() has read up to the server's close: the connection reads as
    // ended from then on, whatever the server does next.
    bool read_to_end() const { return read_to_end_; }
    // The server reset the connection (as it does to one it ends for a
    // newcomer), also after its answer was read to the end.
    bool reset() const {
        pollfd p{fd_, 0, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
    }
    // The server no longer holds its end: it closed it or reset it.
    bool let_go() const {
        const auto theirs = table_socket(server_port_, port_);
        return !theirs || theirs->inode == 0;
    }
    // The server accepted this connection and took every byte sent on it.
    bool all_read() const {
        const auto ours = table_socket(port_, server_port_);
        const auto theirs = table_socket(server_port_, port_);
        return ours && theirs && ours->send_queue == 0 && theirs->receive_queue == 0 && theirs->inode != 0;
    }
    int fd() const { return fd_; }

private:
    int fd_;
    uint16_t port_ = 0;
    uint16_t server_port_ = 0;
    bool read_to_end_ = false;
};

// The server's accepting is held up while this lives: the process's
// descriptor table is full, so that connections wait in the listening
// socket's queue with what their peers sent. release() frees room at once
// (the limit goes back up in one call), so that the server takes every
// waiting connection in one go.
class HeldAccepts {
public:
    HeldAccepts() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        lower.rlim_cur = std::min<rlim_t>(saved_.rlim_cur / 2, 1024);
        ::setrlimit(RLIMIT_NOFILE, &lower);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
        full_ = errno == EMFILE;
    }
    ~HeldAccepts() { release(); }
    bool full() const { return full_; }
    void release() {
        ::setrlimit(RLIMIT_NOFILE, &saved_);
        for (int fd : taken_) ::close(fd);
        taken_.clear();
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
    bool full_ = false;
};

constexpr size_t kPlaces = LoopbackHttpServer::kMaxOpen;

class LoopbackHttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every answer waits for a gate: a connection whose head went to
        // the handler stays "being answered" until the test opens it. The
        // answer's body is the request line, or "incomplete".
        auto started = LoopbackHttpServer::start(
            [this](std::string_view head, bool complete) {
                gate_for(head).wait();
                const std::string body = complete ? std::string(head.substr(0, head.find("\r\n"))) : "incomplete";
                return LoopbackHttpServer::Answer{"HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
                                                  "\r\nconnection: close\r\n\r\n" + body};
            },
            8192);
        ASSERT_TRUE(started) << started.error().text();
        server_ = std::move(started).value();
    }
    void TearDown() override {
        gate_.open();
        for (Gate& g : early_) g.open();
        server_.reset();
    }

    // Requests for /early0 and /early1 wait for a gate each, the others for gate_.
    Gate& gate_for(std::string_view head) {
        for (size_t i = 0; i < std::size(early_); ++i) {
            if (head.starts_with("GET /early" + std::to_string(i) + " ")) return early_[i];
        }
        return gate_;
    }

    static std::string request(const std::string& name) { return "GET /" + name + " HTTP/1.1\r\nHost: x\r\n\r\n"; }
    static std::string answered(const std::string& name) {
        const std::string line = "GET /" + name + " HTTP/1.1";
        return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(line.size()) + "\r\nconnection: close\r\n\r\n" +
               line;
    }

    // `count` connections that sent a whole request, each taken and read
    // by the server, so that each is being answered.
    std::vector<std::unique_ptr<Peer>> busy_peers(size_t count) {
        std::vector<std::unique_ptr<Peer>> peers;
        for (size_t i = 0; i < count; ++i) {
            peers.push_back(std::make_unique<Peer>());
            EXPECT_TRUE(peers.back()->connect(server_->port()));
            EXPECT_TRUE(peers.back()->send(request("busy" + std::to_string(i))));
        }
        for (const auto& p : peers) EXPECT_TRUE(wait_all_read(*p));
        return peers;
    }

    static bool wait_all_read(const Peer& peer) {
        for (const auto end = Clock::now() + kPatience; Clock::now() < end; std::this_thread::sleep_for(2ms)) {
            if (peer.all_read()) return true;
        }
        return false;
    }

    // The first `count` of `peers` that the server ends, by their index, as
    // they come (the server sends no answer before the gate opens, so a
    // connection that becomes readable was ended; one whose answer was read
    // to the end was ended once it is reset).
    static std::set<size_t> first_ended(const std::vector<Peer*>& peers, size_t count) {
        std::set<size_t> ended;
        const auto end = Clock::now() + kPatience;
        while (ended.size() < count && Clock::now() < end) {
            std::vector<pollfd> fds;
            std::vector<size_t> which;
            for (size_t i = 0; i < peers.size(); ++i) {
                if (ended.count(i)) continue;
                fds.push_back({peers[i]->fd(), static_cast<short>(peers[i]->read_to_end() ? 0 : POLLIN), 0});
                which.push_back(i);
            }
            if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
            for (size_t k = 0; k < fds.size(); ++k) {
                if (fds[k].revents != 0) ended.insert(which[k]);
            }
        }
        return ended;
    }

    Gate gate_;
    Gate early_[2];
    std::unique_ptr<LoopbackHttpServer> server_;
};

// Every place is taken by a connection being answered: the newcomer, whose
// request the server has read too, is the one ended, and every answer under
// way goes out whole.
TEST_F(LoopbackHttpServerTest, AConnectionBeingAnsweredIsNeverEndedForANewcomer) {
    auto busy = busy_peers(kPlaces);
    Peer newcomer;
    {
        HeldAccepts held;
        ASSERT_TRUE(held.full());
        ASSERT_TRUE(newcomer.connect(server_->port()));
        ASSERT_TRUE(newcomer.send(request("newcomer")));
    }
    std::vector<Peer*> all{&newcomer};
    for (auto& p : busy) all.push_back(p.get());
    ASSERT_EQ(first_ended(all, 1), std::set<size_t>{0}) << "0 is the newcomer, 1 the oldest connection";
    EXPECT_EQ(newcomer.answer(), "");

    gate_.open();
    for (size_t i = 0; i < busy.size(); ++i) EXPECT_EQ(busy[i]->answer(), answered("busy" + std::to_string(i))) << i;
}

// The places are taken by connections being answered and two without a
// whole request: the older of those, which has just sent more of its head,
// goes first; the newer, silent one stays and is answered once it asks, and
// so is the newcomer.
TEST_F(LoopbackHttpServerTest, TheOldestConnectionWithoutARequestGoesFirstHoweverRecentlyItSent) {
    auto busy = busy_peers(kPlaces - 2);
    Peer older, newer, newcomer;
    ASSERT_TRUE(older.connect(server_->port()));
    ASSERT_TRUE(older.send("GET /older HTTP/1.1\r\n"));
    ASSERT_TRUE(newer.connect(server_->port()));
    ASSERT_TRUE(wait_all_read(older) && wait_all_read(newer));
    // The older one is now the one that sent last.
    ASSERT_TRUE(older.send("X-More: 1\r\n"));
    ASSERT_TRUE(wait_all_read(older))
        << "its head was no longer read: did the machine take seconds between two connects?";

    ASSERT_TRUE(newcomer.connect(server_->port()));
    ASSERT_TRUE(newcomer.send(request("newcomer")));
    std::vector<Peer*> all{&older, &newer, &newcomer};
    for (auto& p : busy) all.push_back(p.get());
    ASSERT_EQ(first_ended(all, 1), std::set<size_t>{0}) << "0 is the older, 1 the newer, 2 the newcomer";
    EXPECT_EQ(older.answer(), "");
    ASSERT_TRUE(newer.send(request("newer")));

    gate_.open();
    EXPECT_EQ(newcomer.answer(), answered("newcomer"));
    EXPECT_EQ(newer.answer(), answered("newer")) << "\"\" when it was ended too, \"incomplete\" when its request came "
                                                    "past the head time";
    for (size_t i = 0; i < busy.size(); ++i) EXPECT_EQ(busy[i]->answer(), answered("busy" + std::to_string(i))) << i;
}

// Two newcomers are taken in one go while one place holds a silent
// connection: the first has sent its request, which is read as it is taken,
// so that it is never mistaken for a silent one. The silent connection goes
// for it, and the silent newcomer for itself.
TEST_F(LoopbackHttpServerTest, ANewcomersRequestIsReadAsItIsTaken) {
    auto busy = busy_peers(kPlaces - 1);
    Peer silent, asking, quiet;
    ASSERT_TRUE(silent.connect(server_->port()));
    ASSERT_TRUE(wait_all_read(silent));
    {
        HeldAccepts held;
        ASSERT_TRUE(held.full());
        ASSERT_TRUE(asking.connect(server_->port()));
        ASSERT_TRUE(asking.send(request("asking")));
        ASSERT_TRUE(quiet.connect(server_->port()));
    }
    std::vector<Peer*> all{&silent, &asking, &quiet};
    for (auto& p : busy) all.push_back(p.get());
    ASSERT_EQ(first_ended(all, 2), (std::set<size_t>{0, 2}))
        << "0 is the silent one, 1 the asking newcomer, 2 the quiet newcomer";

    gate_.open();
    EXPECT_EQ(asking.answer(), answered("asking"));
    for (size_t i = 0; i < busy.size(); ++i) EXPECT_EQ(busy[i]->answer(), answered("busy" + std::to_string(i))) << i;
}

// Connections whose answer is over hold places: the server keeps each a
// moment after its answer, to read what its peer still sends. They go for a
// newcomer only after every connection without a whole request, however
// long they have been idle, and the one idle the longest first, however
// long ago it connected; never the newcomer that asked. `over` of them are
// answered in the order of their index, having connected in the opposite
// order; a silent one, when the case has it, connects after their answers.
struct OverCase {
    const char* name;
    size_t over;
    bool silent;
    size_t ended;  // the one ended: an index into `over`, or `over` for the silent one
    size_t newcomer() const { return over + (silent ? 1 : 0); }
};
void PrintTo(const OverCase& c, std::ostream* out) { *out << c.name; }

class AnswerOverTest : public LoopbackHttpServerTest, public ::testing::WithParamInterface<OverCase> {};

TEST_P(AnswerOverTest, GoesForANewcomerOnlyAfterEveryOneWithoutARequest) {
    const OverCase& c = GetParam();
    std::vector<std::unique_ptr<Peer>> over(c.over);
    for (size_t i = c.over; i-- > 0;) {
        over[i] = std::make_unique<Peer>();
        ASSERT_TRUE(over[i]->connect(server_->port()));
        ASSERT_TRUE(over[i]->send(request("early" + std::to_string(i))));
        ASSERT_TRUE(wait_all_read(*over[i]));
    }
    auto busy = busy_peers(kPlaces - c.over - (c.silent ? 1 : 0));
    for (size_t i = 0; i < c.over; ++i) {
        early_[i].open();
        ASSERT_EQ(over[i]->answer(), answered("early" + std::to_string(i)));
    }
    Peer silent, newcomer;
    if (c.silent) {
        ASSERT_TRUE(silent.connect(server_->port()));
        ASSERT_TRUE(wait_all_read(silent));
    }
    {
        // Taken with its request, which is read at once: it is being answered.
        HeldAccepts held;
        ASSERT_TRUE(held.full());
        ASSERT_TRUE(newcomer.connect(server_->port()));
        ASSERT_TRUE(newcomer.send(request("newcomer")));
    }
    std::vector<Peer*> all;
    for (auto& p : over) all.push_back(p.get());
    if (c.silent) all.push_back(&silent);
    all.push_back(&newcomer);
    for (auto& p : busy) all.push_back(p.get());
    ASSERT_EQ(first_ended(all, 1), std::set<size_t>{c.ended})
        << "0 to " << c.over - 1 << " are those whose answer is over, " << c.newcomer() << " the newcomer"
        << (c.silent ? ", the one before it the silent one" : "")
        << " (a connection whose answer is over is kept for at most a second after it)";
    const bool silent_stays = c.silent && c.ended != c.over;
    if (c.ended < c.over) {
        EXPECT_TRUE(over[c.ended]->reset());
    } else {
        EXPECT_EQ(silent.answer(), "");
    }
    if (silent_stays) {
        ASSERT_TRUE(silent.send(request("silent")));
    }

    // Those that stay: each ends as usual once its time to read what its
    // peer still sends is over, with a close rather than a reset.
    for (size_t i = 0; i < c.over; ++i) {
        if (i == c.ended) continue;
        ASSERT_TRUE(test::wait_until([&] { return over[i]->let_go(); }, kPatience)) << i;
        EXPECT_FALSE(over[i]->reset()) << i;
    }
    gate_.open();
    if (silent_stays) {
        EXPECT_EQ(silent.answer(), answered("silent"));
    }
    EXPECT_EQ(newcomer.answer(), answered("newcomer"));
    for (size_t i = 0; i < busy.size(); ++i) EXPECT_EQ(busy[i]->answer(), answered("busy" + std::to_string(i))) << i;
}

const OverCase kOverCases[] = {
    {"TheOnlyOneNotBeingAnswered", 1, false, 0},
    {"AfterASilentOneThatCameLater", 1, true, 1},
    {"TheOneIdleTheLongest", 2, false, 0},
};
INSTANTIATE_TEST_SUITE_P(LoopbackHttpServer, AnswerOverTest, ::testing::ValuesIn(kOverCases),
                         [](const ::testing::TestParamInfo<OverCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo
