// The RTMP servers of the live tests: Debian's nginx with its RTMP module,
// started on a free loopback port with a private configuration that records
// every publish as an FLV file, and a scripted server for what nginx never does.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live/rtmp_wire.h"
#include "testkit/testkit.h"

extern char** environ;

namespace tarvo::test {

inline constexpr const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

inline bool nginx_rtmp_available() {
    return std::filesystem::exists("/usr/sbin/nginx") && std::filesystem::exists(kRtmpModule);
}

// A listening loopback socket on a port the system chose.
inline int listen_loopback(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

inline uint16_t free_port() {
    uint16_t port = 0;
    int fd = listen_loopback(port);
    ::close(fd);
    return port;
}

inline bool port_accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class NginxRtmp {
public:
    explicit NginxRtmp(const std::filesystem::path& dir, uint16_t port = 0) : dir_(dir), port_(port ? port : free_port()) {
        std::filesystem::create_directories(dir_ / "rec");
        std::filesystem::create_directories(dir_ / "logs");
        std::ofstream(dir_ / "nginx.conf") << "load_module " << kRtmpModule << ";\n"
                                           << "daemon off;\nmaster_process off;\n"
                                           << "pid " << (dir_ / "nginx.pid").string() << ";\n"
                                           << "error_log " << (dir_ / "error.log").string() << " info;\n"
                                           << "events { worker_connections 64; }\n"
                                           << "rtmp {\n  server {\n    listen 127.0.0.1:" << port_ << ";\n"
                                           << "    chunk_size 4096;\n"
                                           << "    application live {\n      live on;\n      record all;\n"
                                           << "      record_path " << (dir_ / "rec").string() << ";\n"
                                           << "      record_unique on;\n    }\n  }\n}\n";
        start();
    }
    ~NginxRtmp() { stop(); }

    bool start() {
        const std::string prefix = dir_.string() + "/";
        const std::string conf = (dir_ / "nginx.conf").string();
        const std::string err = (dir_ / "error.log").string();
        std::vector<std::string> args = {"/usr/sbin/nginx", "-p", prefix, "-c", conf, "-e", err};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return false;
        }
        // Ready once its port accepts a connection.
        for (int i = 0; i < 400; ++i) {
            if (port_accepts(port_)) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    // Freezes the server as a stopped process is (SIGSTOP): its system keeps
    // its connections open and acknowledges what their buffers take.
    void freeze() {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    void thaw() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        thaw();  // a frozen server ends only once it runs again
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0; }
    uint16_t port() const { return port_; }
    std::string url(const std::string& app = "live") const {
        return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app;
    }
    // The recorded files, oldest first by name.
    std::vector<std::filesystem::path> recordings() const {
        std::vector<std::filesystem::path> out;
        for (auto& e : std::filesystem::directory_iterator(dir_ / "rec")) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string error_log() const { return read_file(dir_ / "error.log"); }

private:
    std::filesystem::path dir_;
    uint16_t port_;
    pid_t pid_ = -1;
};

// A one-connection RTMP server driven by a script: it does the server's side
// of the handshake, then hands each message it reads to the script, which
// answers through `send`. The script returns false to stop reading.
class ScriptedRtmpServer {
public:
    struct Peer {
        ChunkReader* reader;
        TcpSocket* socket;
        bool send(std::span<const uint8_t> bytes) { return socket->send_all(bytes).ok(); }
        bool command(uint8_t chunk_stream, uint32_t message_stream, std::initializer_list<AmfValue> values) {
            auto payload = amf_encode_values(values);
            return send(rtmp_chunk_message(chunk_stream, kMsgCommand, message_stream, 0, payload, 128));
        }
    };
    using Script = std::function<bool(Peer&, const RtmpMessage&)>;

    explicit ScriptedRtmpServer(Script script, bool handshake = true) {
        listen_fd_ = listen_loopback(port_);
        thread_ = std::thread([this, script = std::move(script), handshake] { serve(script, handshake); });
    }
    ~ScriptedRtmpServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listen_fd_);
    }
    std::string url(const std::string& app = "live") const {
        return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app;
    }
    // Every message the client sent, in order (read after the server ends).
    std::vector<RtmpMessage> received;
    std::vector<uint8_t> c1;  // the client's handshake bytes after C0
    std::vector<uint8_t> c2;
    std::vector<uint8_t> s1;

    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    void serve(const Script& script, bool handshake) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        TcpSocket socket(fd);
        if (handshake) {
            auto c01 = recv_exact(socket, 1537);
            if (!c01) return;
            c1.assign(c01->begin() + 1, c01->end());
            std::vector<uint8_t> s012(3073, 0);
            s012[0] = 3;
            for (size_t i = 0; i < 1536; ++i) s012[1 + i] = static_cast<uint8_t>(i * 13 + 5);
            std::copy(c1.begin(), c1.end(), s012.begin() + 1537);
            s1.assign(s012.begin() + 1, s012.begin() + 1537);
            if (!socket.send_all(s012).ok()) return;
            auto c2r = recv_exact(socket, 1536);
            if (!c2r) return;
            c2 = *c2r;
        }
        auto dup = socket.duplicate().value();
        ChunkReader reader(std::move(socket));
        Peer peer{&reader, &dup};
        for (;;) {
            auto m = rtmp_read_message(reader);
            if (!m) return;
            received.push_back(*m);
            if (!script(peer, received.back())) {
                // Keep reading, without answering, until the client closes.
                for (;;) {
                    auto rest = rtmp_read_message(reader);
                    if (!rest) return;
                    received.push_back(*rest);
                }
            }
        }
    }

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// An RTMP server that takes each connection through the handshake and the
// script's answers, and stops reading it for good once the script returns
// false, keeping it open: a server whose reading end is stuck. It takes any
// number of connections one after another and tells, for each, when it
// stopped reading, how many bytes wait unread, and when the client's end went
// (a close or a reset, seen without reading).
class StallingRtmpServer {
public:
    struct Connection {
        int fd = -1;
        uint16_t client_port = 0;
        std::chrono::steady_clock::time_point stalled_at;
        std::optional<std::chrono::steady_clock::time_point> closed_at;
        // The last bytes this end's system took (and acknowledged) came
        // after the look that began at `took_after` and by the one that
        // ended at `took_by`: the server's own looks at what waits unread.
        int unread = 0;
        std::chrono::steady_clock::time_point took_after, took_by;
    };

    explicit StallingRtmpServer(ScriptedRtmpServer::Script script) {
        listen_fd_ = listen_loopback(port_);
        thread_ = std::thread([this, script = std::move(script)] { serve(script); });
    }
    ~StallingRtmpServer() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& c : connections_) ::close(c.fd);
        ::close(listen_fd_);
    }
    std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live"; }

    // The connections that reached the stall so far, in order.
    std::vector<Connection> connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // Bytes the client sent on connection i that wait unread.
    int unread(size_t i) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        if (i < connections_.size()) ::ioctl(connections_[i].fd, FIONREAD, &n);
        return n;
    }
    // Bytes the client's end of connection i holds that this end has not
    // acknowledged, as the system's table of TCP sockets tells; -1 when the
    // connection is not there.
    long client_queued(size_t i) const {
        const auto all = connections();
        if (i >= all.size()) return -1;
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const auto port_of = [](const std::string& address) {
                return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
            };
            if (local.find(':') == std::string::npos || remote.find(':') == std::string::npos) continue;
            if (port_of(local) == all[i].client_port && port_of(remote) == port_) {
                return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
            }
        }
        return -1;
    }
    // Waits until connection i exists and neither the bytes waiting unread
    // here nor those queued at the client changed for `quiet`: the client's
    // buffer is full, and its writes block. Gives up at once when `wrong`
    // holds, or when the client let the connection go.
    bool wait_stuck(size_t i, std::chrono::milliseconds quiet, std::chrono::milliseconds limit,
                    const std::function<bool()>& wrong) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::pair<long, long> last{-1, -1};
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            if (wrong()) return false;
            if (const auto all = connections(); i < all.size() && all[i].closed_at) return false;
            const std::pair<long, long> now{client_queued(i), unread(i)};
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            } else if (now.first > 0 && std::chrono::steady_clock::now() - since >= quiet) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // When the client's end of connection i went, as long as it went by
    // `by`: nothing once one of the server's looks that began at `by` or
    // later has not seen it go (or, should the server never look again,
    // 30 s past `by`).
    std::optional<std::chrono::steady_clock::time_point> wait_closed(size_t i,
                                                                     std::chrono::steady_clock::time_point by) const {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (i < connections_.size() && connections_[i].closed_at) return connections_[i].closed_at;
                if (looked_ >= by) return std::nullopt;
            }
            if (std::chrono::steady_clock::now() >= by + std::chrono::seconds(30)) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    void serve(const ScriptedRtmpServer::Script& script) {
        while (!done_) {
            std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
            {
                std::lock_guard lock(mutex_);
                for (auto& c : connections_) fds.push_back({c.fd, static_cast<short>(c.closed_at ? 0 : POLLRDHUP), 0});
            }
            const auto began = std::chrono::steady_clock::now();
            const int ready = ::poll(fds.data(), fds.size(), 50);
            const auto now = std::chrono::steady_clock::now();
            {
                std::lock_guard lock(mutex_);
                for (size_t i = 1; ready > 0 && i < fds.size(); ++i) {
                    if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) && !connections_[i - 1].closed_at) {
                        connections_[i - 1].closed_at = now;
                    }
                }
                for (size_t i = 1; i < fds.size(); ++i) {
                    Connection& c = connections_[i - 1];
                    int unread = 0;
                    if (c.closed_at || ::ioctl(c.fd, FIONREAD, &unread) != 0 || unread == c.unread) continue;
                    c.unread = unread;
                    c.took_after = looked_;
                    c.took_by = std::chrono::steady_clock::now();
                }
                // Every connection taken before this look was looked at.
                looked_ = began;
            }
            if (ready <= 0) continue;
            if (fds[0].revents & POLLIN) take(script);
        }
    }

    // The handshake and the script's exchange of one connection, up to the stall.
    void take(const ScriptedRtmpServer::Script& script) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        TcpSocket socket(fd);
        (void)socket.set_receive_timeout(std::chrono::seconds(10));
        auto c01 = recv_exact(socket, 1537);
        if (!c01) return;
        std::vector<uint8_t> s012(3073, 0);
        s012[0] = 3;
        std::copy(c01->begin() + 1, c01->end(), s012.begin() + 1537);
        if (!socket.send_all(s012).ok() || !recv_exact(socket, 1536)) return;
        auto writing = socket.duplicate().value();
        ChunkReader reader(std::move(socket));
        ScriptedRtmpServer::Peer peer{&reader, &writing};
        for (;;) {
            auto m = rtmp_read_message(reader);
            if (!m) return;
            if (!script(peer, *m)) break;
        }
        // Bytes the reader took past the last message stay with it; the
        // connection itself is kept open and never read again.
        sockaddr_in client{};
        socklen_t size = sizeof client;
        ::getpeername(writing.fd(), reinterpret_cast<sockaddr*>(&client), &size);
        Connection stalled;
        stalled.fd = ::fcntl(writing.fd(), F_DUPFD_CLOEXEC, 0);
        stalled.client_port = ntohs(client.sin_port);
        stalled.stalled_at = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        connections_.push_back(stalled);
    }

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::vector<Connection> connections_;
    std::chrono::steady_clock::time_point looked_;  // when the last finished look at the connections began
};

// A one-connection server that answers the handshake one byte a second, and
// tells when the client closed the connection.
class TricklingServer {
public:
    TricklingServer() {
        listen_fd_ = listen_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~TricklingServer() {
        done_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listen_fd_);
    }
    std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live"; }
    // Bytes sent so far.
    int sent() const { return sent_; }
    // Whether the client has closed its end, and when the server saw it.
    bool closed() const { return closed_; }
    std::chrono::steady_clock::time_point closed_at() const {
        std::lock_guard lock(mutex_);
        return closed_at_;
    }

private:
    void serve() {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        auto next = std::chrono::steady_clock::now();
        while (!done_) {
            // Reads whatever the client says, and sees its close at once.
            pollfd pfd{fd, POLLIN, 0};
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            if (::poll(&pfd, 1, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 100))) > 0) {
                uint8_t buf[4096];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    std::lock_guard lock(mutex_);
                    closed_at_ = std::chrono::steady_clock::now();
                    closed_ = true;
                    break;
                }
            }
            if (std::chrono::steady_clock::now() >= next) {
                const uint8_t byte = sent_ == 0 ? 0x03 : 0x00;
                if (::send(fd, &byte, 1, MSG_NOSIGNAL) == 1) ++sent_;
                next += std::chrono::seconds(1);
            }
        }
        ::close(fd);
    }

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<int> sent_{0};
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point closed_at_;
};

// The first AMF string of a command message; empty for other messages.
inline std::string command_name(const RtmpMessage& m) {
    if (m.type != kMsgCommand) return {};
    auto values = amf_decode_all(m.payload);
    return !values.empty() && values[0].string() ? *values[0].string() : std::string();
}

}  // namespace tarvo::test
