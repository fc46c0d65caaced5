#include "platform/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One thread waits on every connection at once (poll); a few workers run the
// handler and read the pieces of long answers, so no number of connections
// costs more threads, and at most kMaxOpen descriptors are held for them.
// When one more peer connects and every place is taken, a connection that
// has not sent a whole request goes first, the oldest of them; then one whose
// answer is over. A request being answered is never cut off for a newcomer.

// The whole request head must arrive within this time of the connection.
constexpr auto kHeadTime = 5s;
// A peer that takes nothing of an answer for this long is dropped.
constexpr auto kSendIdle = 10s;
// The lingering close reads what the peer still sends for at most this long.
constexpr auto kDrain = 1s;
constexpr size_t kMaxDrain = 256 * 1024;
// The threads that run the handler.
constexpr int kWorkers = 4;
// Connections taken from the queue in one go before the ones already open
// are read again: under a flood of new peers, one that connected and sends
// its request a moment later is read before it could be pushed out.
constexpr int kAcceptBurst = 16;
// A full descriptor table: accepting waits this long before it tries again.
constexpr auto kAcceptPause = 100ms;

enum class Stage {
    Head,     // reading the request head
    Working,  // a worker runs the handler or fetches the next piece
    Sending,  // bytes to send, waiting for the peer to take them
    Draining  // answer sent, write side shut: reading what the peer still sends
};

struct Connection {
    int fd = -1;
    Stage stage = Stage::Head;
    std::string in;      // the head as it arrives
    std::string out;     // bytes still to send
    size_t out_at = 0;   // how much of `out` went
    size_t drained = 0;
    std::function<bool(std::string&)> more;
    bool request = false;  // a whole head went to the handler
    Clock::time_point accepted;
    Clock::time_point deadline;  // of the current stage
    Clock::time_point active;    // last progress, for choosing whom to drop
};

// What a worker hands back to the loop.
struct Done {
    uint64_t id;
    bool have_bytes;  // false: the answer is over
    std::string bytes;
    std::function<bool(std::string&)> more;  // what gives the pieces after these bytes
};

// What the loop hands a worker.
struct Job {
    uint64_t id;
    bool handle;  // run the handler on `head`; else ask `more` for a piece
    std::string head;
    bool complete = false;
    std::function<bool(std::string&)> more;
};

bool send_some(Connection& c) {
    while (c.out_at < c.out.size()) {
        const ssize_t n = send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        c.out_at += static_cast<size_t>(n);
        c.active = Clock::now();
        c.deadline = c.active + kSendIdle;
    }
    return true;
}

class PosixLoopbackServer final : public LoopbackHttpServer {
public:
    PosixLoopbackServer(int fd, uint16_t port, Handler handler, size_t max_head)
        : fd_(fd), port_(port), handler_(std::move(handler)), max_head_(max_head) {
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        try {
            for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
            loop_ = std::thread([this] { run(); });
        } catch (...) {
            // Not every thread could start: those that did end, then the error goes on.
            stop_ = true;
            jobs_ready_.notify_all();
            for (auto& w : workers_) w.join();
            if (wake_[0] >= 0) close(wake_[0]);
            if (wake_[1] >= 0) close(wake_[1]);
            throw;
        }
    }

    ~PosixLoopbackServer() override {
        stop_ = true;
        wake();
        loop_.join();
        {
            std::lock_guard lock(jobs_mutex_);
            jobs_.clear();
        }
        jobs_ready_.notify_all();
        for (auto& w : workers_) w.join();
        // Connections still open are cut off: what was not sent is dropped.
        for (auto& [id, c] : open_) drop(c);
        close(fd_);
        if (wake_[0] >= 0) close(wake_[0]);
        if (wake_[1] >= 0) close(wake_[1]);
    }

    uint16_t port() const override { return port_; }

private:
    void wake() {
        if (wake_[1] < 0) return;
        const char c = 0;
        [[maybe_unused]] auto n = write(wake_[1], &c, 1);
    }

    // Ends a connection at once (a reset), whatever stage it is in.
    static void drop(Connection& c) {
        linger cut{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
        close(c.fd);
        c.fd = -1;
    }

    void queue(Job job) {
        {
            std::lock_guard lock(jobs_mutex_);
            jobs_.push_back(std::move(job));
        }
        jobs_ready_.notify_one();
    }

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(jobs_mutex_);
                jobs_ready_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
                if (stop_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            Done done{job.id, false, {}, nullptr};
            if (job.handle) {
                Answer answer = handler_(job.head, job.complete);
                done.have_bytes = true;
                done.bytes = std::move(answer.bytes);
                done.more = std::move(answer.more);
            } else {
                done.have_bytes = job.more(done.bytes);
                done.more = std::move(job.more);
            }
            {
                std::lock_guard lock(done_mutex_);
                done_.push_back(std::move(done));
            }
            wake();
        }
    }

    // The connection to end for a newcomer: the oldest of those without a
    // whole request (silent, half a head, or answered only with an error),
    // then the answered one idle the longest. None when every one is busy
    // with a request.
    std::map<uint64_t, Connection>::iterator victim() {
        auto best = open_.end();
        auto rank = [](const Connection& c) {
            if (!c.request) return 0;
            return c.stage == Stage::Draining ? 1 : 2;
        };
        auto since = [](const Connection& c) { return c.request ? c.active : c.accepted; };
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            const Connection& c = it->second;
            if (rank(c) == 2) continue;
            if (best == open_.end() || rank(c) < rank(best->second) ||
                (rank(c) == rank(best->second) && since(c) < since(best->second))) {
                best = it;
            }
        }
        return best;
    }

    void accept_some() {
        for (int i = 0; i < kAcceptBurst; ++i) {
            const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (conn < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    accept_paused_until_ = Clock::now() + kAcceptPause;
                }
                return;
            }
            const uint64_t id = next_id_++;
            Connection& c = open_[id];
            c.fd = conn;
            c.accepted = c.active = Clock::now();
            c.deadline = c.accepted + kHeadTime;
            // A peer that waited in the queue has usually sent its request
            // already: read now, and one that is gone costs nothing more.
            if (!read_head(id, c)) {
                close(c.fd);
                open_.erase(id);
                continue;
            }
            if (open_.size() > kMaxOpen) {
                auto out = victim();
                if (out == open_.end()) out = open_.find(id);
                drop(out->second);
                open_.erase(out);
            }
        }
    }

    // Hands the head to a worker (complete or not).
    void to_handler(uint64_t id, Connection& c, bool complete) {
        c.stage = Stage::Working;
        c.request = complete;
        queue({id, true, std::move(c.in), complete, nullptr});
        c.in.clear();
    }

    // False when the peer left without sending a byte: nobody to answer.
    bool read_head(uint64_t id, Connection& c) {
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) {
                if (c.in.empty()) return false;
                to_handler(id, c, false);  // the peer stopped: what arrived
                return true;
            }
            c.active = Clock::now();
            const size_t scan_from = c.in.size() >= 3 ? c.in.size() - 3 : 0;
            c.in.append(buf, static_cast<size_t>(n));
            const auto end = c.in.find("\r\n\r\n", scan_from);
            if (end != std::string::npos) {
                c.in.resize(end + 4);  // a body or a pipelined request is not read
                const bool complete = c.in.size() <= max_head_;
                to_handler(id, c, complete);
                return true;
            }
            if (c.in.size() > max_head_) {
                to_handler(id, c, false);
                return true;
            }
        }
    }

    // After the bytes in hand went: the next piece, or the lingering close.
    void after_sent(uint64_t id, Connection& c) {
        if (c.more) {
            c.stage = Stage::Working;
            queue({id, false, {}, false, std::move(c.more)});
            c.more = nullptr;
            return;
        }
        shutdown(c.fd, SHUT_WR);
        c.stage = Stage::Draining;
        c.deadline = Clock::now() + kDrain;
    }

    // False when the connection is over.
    bool send_out(uint64_t id, Connection& c) {
        if (!send_some(c)) return false;
        if (c.out_at < c.out.size()) {
            c.stage = Stage::Sending;
            return true;
        }
        c.out.clear();
        c.out_at = 0;
        after_sent(id, c);
        return true;
    }

    bool drain(Connection& c) {
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;
            c.drained += static_cast<size_t>(n);
            if (c.drained >= kMaxDrain) return false;
        }
    }

    void finish(uint64_t id) {
        auto it = open_.find(id);
        if (it == open_.end()) return;
        close(it->second.fd);
        open_.erase(it);
    }

    void take_done() {
        std::deque<Done> done;
        {
            std::lock_guard lock(done_mutex_);
            done.swap(done_);
        }
        for (Done& d : done) {
            auto it = open_.find(d.id);
            if (it == open_.end()) continue;
            Connection& c = it->second;
            c.more = std::move(d.more);
            if (!d.have_bytes) {
                c.more = nullptr;
                after_sent(d.id, c);
                continue;
            }
            c.out = std::move(d.bytes);
            c.out_at = 0;
            c.active = Clock::now();
            c.deadline = c.active + kSendIdle;
            if (!send_out(d.id, c)) {
                drop(c);
                open_.erase(it);
            }
        }
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<uint64_t> ids;
        while (!stop_) {
            take_done();
            const auto now = Clock::now();
            // Deadlines: a head that did not come whole goes to the handler
            // as it is; a stalled send or a drain ends the connection.
            for (auto it = open_.begin(); it != open_.end();) {
                Connection& c = it->second;
                if (c.stage != Stage::Working && now >= c.deadline) {
                    if (c.stage == Stage::Head) {
                        to_handler(it->first, c, false);
                    } else {
                        if (c.stage == Stage::Sending) {
                            drop(c);
                        } else {
                            close(c.fd);
                        }
                        it = open_.erase(it);
                        continue;
                    }
                }
                ++it;
            }

            fds.clear();
            ids.clear();
            const bool accepting = now >= accept_paused_until_;
            fds.push_back({accepting ? fd_ : -1, POLLIN, 0});
            fds.push_back({wake_[0], POLLIN, 0});
            auto next = now + 1s;
            if (!accepting) next = std::min(next, accept_paused_until_);
            for (auto& [id, c] : open_) {
                if (c.stage == Stage::Working) continue;
                fds.push_back({c.fd, static_cast<short>(c.stage == Stage::Sending ? POLLOUT : POLLIN), 0});
                ids.push_back(id);
                next = std::min(next, c.deadline);
            }
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
            const int r = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
            if (stop_) break;
            if (r < 0) continue;
            if (fds[1].revents & POLLIN) {
                char buf[256];
                while (read(wake_[0], buf, sizeof buf) > 0) {
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                auto it = open_.find(ids[i - 2]);
                if (it == open_.end()) continue;
                Connection& c = it->second;
                bool alive = true;
                switch (c.stage) {
                    case Stage::Head:
                        if (!read_head(it->first, c)) {
                            finish(it->first);
                            continue;
                        }
                        break;
                    case Stage::Sending:
                        alive = send_out(it->first, c);
                        if (!alive) drop(c);
                        break;
                    case Stage::Draining:
                        if (!drain(c)) {
                            finish(it->first);
                            continue;
                        }
                        break;
                    case Stage::Working:
                        break;
                }
                if (!alive) open_.erase(it);
            }
            if (fds[0].revents & POLLIN) accept_some();
        }
    }

    int fd_;
    uint16_t port_;
    const Handler handler_;
    const size_t max_head_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};

    // The loop thread's own.
    std::map<uint64_t, Connection> open_;
    uint64_t next_id_ = 1;
    Clock::time_point accept_paused_until_{};

    std::mutex jobs_mutex_;
    std::condition_variable jobs_ready_;
    std::deque<Job> jobs_;
    std::mutex done_mutex_;
    std::deque<Done> done_;

    std::vector<std::thread> workers_;
    std::thread loop_;
};

}  // namespace

platform::Result<std::unique_ptr<LoopbackHttpServer>> LoopbackHttpServer::start(Handler handler, size_t max_head) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return platform::PlatformError::plain(std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // A long queue: connections waiting there cost no descriptor of ours,
    // and a burst of them never makes a peer wait out a dropped handshake.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        auto error = platform::PlatformError::plain(std::strerror(errno));
        close(fd);
        return error;
    }
    try {
        return std::unique_ptr<LoopbackHttpServer>(
            std::make_unique<PosixLoopbackServer>(fd, ntohs(addr.sin_port), std::move(handler), max_head));
    } catch (const std::system_error& e) {
        close(fd);
        return platform::PlatformError::plain(e.what());
    }
}

}  // namespace tarvo
