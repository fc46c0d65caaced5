// The instance lock is an exclusive flock on "tarvo-studio.lock"; the show
// socket is the Unix stream socket "tarvo-studio.sock" beside it. Clients
// are told apart by the kernel's credentials of the connecting process.
#include "platform/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarvo::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "tarvo-studio.lock";
constexpr const char* kSocketName = "tarvo-studio.sock";
// The instance's answer once it has read a request.
constexpr std::string_view kReadAnswer = "ok\n";

// "{what} : {system message} (0x…)".
PlatformError errno_error(const std::string& what, int code, ErrorKind kind = ErrorKind::Other) {
    return PlatformError{static_cast<uint32_t>(code), what + " : " + std::strerror(code), kind};
}

class FdHolder {
public:
    explicit FdHolder(int fd = -1) : fd_(fd) {}
    ~FdHolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdHolder(const FdHolder&) = delete;
    FdHolder& operator=(const FdHolder&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

class FlockInstanceLock final : public InstanceLock {
public:
    explicit FlockInstanceLock(int fd) : fd_(fd) {}
    ~FlockInstanceLock() override { ::close(fd_); }

private:
    int fd_;
};

Result<sockaddr_un> socket_address() {
    auto folder = instance_folder();
    if (!folder) return folder.error();
    const std::string path = (*folder / kSocketName).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return PlatformError::plain("chemin de socket trop long : " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// Reads one line of at most kShowLineMax bytes within the deadline.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char buf[kShowLineMax + 1];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return line;  // the client's data ends the line
        line.append(buf, static_cast<size_t>(got));
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            line.resize(nl);
            return line.size() <= kShowLineMax ? std::optional(line) : std::nullopt;
        }
        if (line.size() > kShowLineMax) return std::nullopt;
    }
}

class UnixShowCaller final : public ShowCaller {
public:
    UnixShowCaller(int fd, std::string line) : fd_(fd), line_(std::move(line)) {}

    const std::string& line() const override { return line_; }

    void answer() override {
        // The client may have gone already; the answer is only for one that waits.
        (void)!::send(fd_.get(), kReadAnswer.data(), kReadAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

private:
    FdHolder fd_;
    std::string line_;
};

class UnixShowSocket final : public ShowSocket {
public:
    UnixShowSocket(int listen_fd, int wake_read, int wake_write)
        : listen_fd_(listen_fd), wake_read_(wake_read), wake_write_(wake_write) {}
    ~UnixShowSocket() override {
        ::close(listen_fd_);
        ::close(wake_read_);
        ::close(wake_write_);
    }

    std::unique_ptr<ShowCaller> next_request() override {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (fds[1].revents != 0) {
                close_queued();
                return nullptr;
            }
            if (!(fds[0].revents & POLLIN)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            FdHolder client(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (client.get() < 0) {
                // Out of descriptors and the like: wait a little rather than spin.
                if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
                cred.uid != ::getuid())
                continue;
            auto line = read_line(client.get(), std::chrono::steady_clock::now() + std::chrono::seconds(1));
            if (!line) continue;
            return std::make_unique<UnixShowCaller>(client.release(), std::move(*line));
        }
    }

    void stop() override {
        // A listening socket shut for reading refuses every new connection
        // (ECONNREFUSED) and keeps the ones queued for accept to close.
        (void)::shutdown(listen_fd_, SHUT_RDWR);
        const char byte = 1;
        (void)!::write(wake_write_, &byte, 1);
    }

private:
    // The launches that connected before stop() waited in the queue: each is
    // closed unread, and tries again.
    void close_queued() {
        for (;;) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            ::close(client);
        }
    }

    int listen_fd_;
    int wake_read_;
    int wake_write_;
};

}  // namespace

Result<fs::path> instance_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return fs::path(runtime);

    const uid_t uid = ::getuid();
    const std::string folder = "/tmp/tarvo-studio-" + std::to_string(uid);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_error(folder, errno);
    // Opened without following a link, then checked on what was opened.
    FdHolder dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return errno_error(folder, errno);
    struct stat st{};
    if (::fstat(dir.get(), &st) != 0) return errno_error(folder, errno);
    if (st.st_uid != uid) return PlatformError::plain(folder + " appartient à un autre utilisateur");
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return errno_error(folder, errno);
    return fs::path(folder);
}

Result<std::unique_ptr<InstanceLock>> try_instance_lock() {
    auto folder = instance_folder();
    if (!folder) return folder.error();
    const std::string path = (*folder / kLockName).string();
    FdHolder fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno_error(path, errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        return errno_error(path, code, code == EWOULDBLOCK ? ErrorKind::LockHeld : ErrorKind::Other);
    }
    return std::unique_ptr<InstanceLock>(std::make_unique<FlockInstanceLock>(fd.release()));
}

Result<std::unique_ptr<ShowSocket>> ShowSocket::listen(const InstanceLock* held) {
    auto address = socket_address();
    if (!address) return address.error();
    const sockaddr_un& addr = *address;
    const char* path = addr.sun_path;

    FdHolder fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return errno_error("socket", errno);
    auto bind_once = [&] { return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0; };
    if (!bind_once()) {
        if (errno != EADDRINUSE || held == nullptr) return errno_error(path, errno);
        // Left by an instance that ended: the lock proves that none runs.
        struct stat st{};
        if (::lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return errno_error(path, EADDRINUSE);
        if (::unlink(path) != 0 || !bind_once()) return errno_error(path, errno);
    }
    if (::chmod(path, 0600) != 0 || ::listen(fd.get(), 8) != 0) return errno_error(path, errno);

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return errno_error("pipe", errno);
    return std::unique_ptr<ShowSocket>(std::make_unique<UnixShowSocket>(fd.release(), wake[0], wake[1]));
}

ShowDelivery send_show_request(std::string_view line, std::chrono::milliseconds answer_wait) {
    auto address = socket_address();
    if (!address) return ShowDelivery::NotDelivered;
    const sockaddr_un& addr = *address;
    // Non-blocking: an instance that does not answer holds this launch up
    // for the wait at most. A Unix socket connects at once or not at all
    // (no file, no listener, or its queue full).
    FdHolder fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return ShowDelivery::NotDelivered;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return ShowDelivery::NotDelivered;
    std::string data(line);
    data += '\n';
    // A new connection's buffer takes a whole short line in one call.
    if (::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
        return ShowDelivery::NotDelivered;

    const auto deadline = std::chrono::steady_clock::now() + answer_wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ShowDelivery::Unanswered;
        pollfd p{fd.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return ShowDelivery::Unanswered;
        if (r == 0) continue;
        char answer[8];
        const ssize_t got = ::recv(fd.get(), answer, sizeof answer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Closed without an answer: the instance dropped the line or ended.
        if (got <= 0) return ShowDelivery::NotDelivered;
        return ShowDelivery::Read;
    }
}

std::optional<std::string> launch_activation_token() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        if (value && *value) return std::string(value);
    }
    return std::nullopt;
}

}  // namespace tarvo::platform
