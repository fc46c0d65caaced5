#include "platform/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace tarvo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The whole request head must arrive within this time, and each send must
// make some progress within it.
constexpr auto kIdle = 10s;
// The lingering close reads what the peer still sends for at most this long.
constexpr auto kDrain = 1s;
constexpr size_t kMaxDrain = 256 * 1024;
// How long stopping the server waits for the connections it woke to end.
constexpr auto kStopWait = 5s;

// The connections being served. Stopping the server shuts each one down,
// which wakes its thread from any receive or send, and waits for them all.
struct Connections {
    std::mutex mutex;
    std::condition_variable ended;
    std::set<int> open;
    bool stopping = false;
};

// Waits until `fd` has bytes to read, the peer closed or failed, or the
// deadline passed (false).
bool readable_before(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Sends all of `bytes`; false when the peer went away, stopped reading for
// longer than the send time limit, or the connection was shut down.
bool send_all(int fd, std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void serve_connection(int fd, std::shared_ptr<const LoopbackHttpServer::Handler> handler, size_t max_head,
                      std::shared_ptr<Connections> connections) {
    timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kIdle).count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string head;
    bool complete = false;
    char buf[4096];
    const auto head_deadline = Clock::now() + kIdle;
    while (head.size() <= max_head && readable_before(fd, head_deadline)) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        const size_t scan_from = head.size() >= 3 ? head.size() - 3 : 0;
        head.append(buf, static_cast<size_t>(n));
        const auto end = head.find("\r\n\r\n", scan_from);
        if (end != std::string::npos) {
            head.resize(end + 4);  // a body or a pipelined request is not read
            complete = head.size() <= max_head;
            break;
        }
    }
    LoopbackHttpServer::Answer answer = (*handler)(head, complete);
    // The rest of a long answer is asked for piece by piece while the peer
    // reads; it stops when the peer goes away or the server stops.
    bool sending = send_all(fd, answer.bytes);
    std::string piece;
    while (sending && answer.more && answer.more(piece)) sending = send_all(fd, piece);
    // Lingering close: let the peer read the answer before the connection
    // ends, even when it sent more than was read.
    shutdown(fd, SHUT_WR);
    const auto drain_deadline = Clock::now() + kDrain;
    for (size_t drained = 0; drained < kMaxDrain && readable_before(fd, drain_deadline);) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
    std::lock_guard lock(connections->mutex);
    if (connections->stopping) {
        // Cut off: what was not sent yet is dropped at once.
        linger cut{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
    }
    connections->open.erase(fd);
    close(fd);
    if (connections->open.empty()) connections->ended.notify_all();
}

class PosixLoopbackServer final : public LoopbackHttpServer {
public:
    PosixLoopbackServer(int fd, uint16_t port, Handler handler, size_t max_head)
        : fd_(fd), port_(port), handler_(std::make_shared<const Handler>(std::move(handler))), max_head_(max_head) {
        if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
        thread_ = std::thread([this] { accept_loop(); });
    }

    ~PosixLoopbackServer() override {
        stop_ = true;
        if (wake_[1] >= 0) {
            const char c = 0;
            [[maybe_unused]] auto n = write(wake_[1], &c, 1);
        }
        thread_.join();
        close(fd_);
        if (wake_[0] >= 0) close(wake_[0]);
        if (wake_[1] >= 0) close(wake_[1]);

        // No new connection comes now; end those in progress, whatever their
        // peers do. A thread still busy in the handler after the wait keeps
        // what it uses alive by itself.
        std::unique_lock lock(connections_->mutex);
        connections_->stopping = true;
        for (int conn : connections_->open) shutdown(conn, SHUT_RDWR);
        connections_->ended.wait_for(lock, kStopWait, [&] { return connections_->open.empty(); });
    }

    uint16_t port() const override { return port_; }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            const int r = poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 200);
            if (stop_) break;
            if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
            const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            // Each connection on a thread of its own, so a slow reader never
            // holds up the others; it keeps the handler alive by itself.
            std::lock_guard lock(connections_->mutex);
            try {
                std::thread(serve_connection, conn, handler_, max_head_, connections_).detach();
                connections_->open.insert(conn);
            } catch (const std::system_error&) {
                close(conn);  // no thread to serve it: the peer sees the connection end
            }
        }
    }

    int fd_;
    uint16_t port_;
    std::shared_ptr<const Handler> handler_;
    size_t max_head_;
    std::shared_ptr<Connections> connections_ = std::make_shared<Connections>();
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

platform::Result<std::unique_ptr<LoopbackHttpServer>> LoopbackHttpServer::start(Handler handler, size_t max_head) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return platform::PlatformError::plain(std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        auto error = platform::PlatformError::plain(std::strerror(errno));
        close(fd);
        return error;
    }
    return std::unique_ptr<LoopbackHttpServer>(
        std::make_unique<PosixLoopbackServer>(fd, ntohs(addr.sin_port), std::move(handler), max_head));
}

}  // namespace tarvo
