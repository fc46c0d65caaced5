#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/instance_guard.h"
#include "app/show_listener.h"
#include "testkit/child_process.h"
#include "testkit/host_peers.h"
#include "fakes/fake_sleeper.h"
#include "bus/event_proxy.h"
#include "bus/work_gate.h"
#include "platform/single_instance.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using LockPtr = std::unique_ptr<platform::InstanceLock>;
using SocketPtr = std::unique_ptr<platform::ShowSocket>;

class SingleInstanceTest : public ::testing::Test {
protected:
    SingleInstanceTest() {
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
        env_.set("XDG_RUNTIME_DIR", runtime().string());
        env_.set("XDG_ACTIVATION_TOKEN", std::nullopt);
        env_.set("DESKTOP_STARTUP_ID", std::nullopt);
    }
    fs::path runtime() const { return tmp_.path() / "runtime"; }
    fs::path socket_path() const { return runtime() / "tarvo-studio.sock"; }

    static LockPtr take_lock() {
        auto taken = platform::try_instance_lock();
        return taken ? std::move(taken).value() : nullptr;
    }
    // The kind of the failure to take the lock, or nothing when it was taken.
    static std::optional<platform::ErrorKind> lock_failure() {
        auto taken = platform::try_instance_lock();
        if (taken) return std::nullopt;
        return taken.error().kind;
    }
    static SocketPtr listen(const platform::InstanceLock* held) {
        auto made = platform::ShowSocket::listen(held);
        return made ? std::move(made).value() : nullptr;
    }

    // Connects as a client and sends the bytes; the connection stays open
    // for `hold` afterwards.
    void send_raw(const std::string& bytes, std::chrono::milliseconds hold = 0ms) const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket_path().c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        std::this_thread::sleep_for(hold);
        ::close(fd);
    }

    // The launches connected to the instance's socket, read or still
    // waiting in its queue (the kernel's table of Unix sockets names the
    // socket's path for both, and its state other than the listener's).
    int connections_to_socket() const {
        std::istringstream table(test::read_file("/proc/net/unix"));
        int n = 0;
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string num, refs, protocol, flags, type, state, inode, path;
            fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
            if (path == socket_path().string() && state != "01") ++n;
        }
        return n;
    }

    test::TempDir tmp_;
    test::ScopedEnv env_;
};

// Collects the lines the socket hands on, on a thread of its own.
class LineCollector {
public:
    explicit LineCollector(SocketPtr socket) : socket_(std::move(socket)) {
        thread_ = std::thread([this] {
            while (auto caller = socket_->next_request()) {
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(caller->line());
                }
                caller->answer();
                cv_.notify_all();
            }
        });
    }
    ~LineCollector() {
        socket_->stop();
        thread_.join();
    }
    std::vector<std::string> wait_for(size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
        return lines_;
    }

private:
    SocketPtr socket_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

TEST_F(SingleInstanceTest, LockIsHeldByOneHolderAtATime) {
    LockPtr first = take_lock();
    ASSERT_TRUE(first);
    EXPECT_TRUE(fs::exists(runtime() / "tarvo-studio.lock"));
    EXPECT_EQ(lock_failure(), platform::ErrorKind::LockHeld);
    first.reset();
    EXPECT_TRUE(take_lock()) << "given back with its holder";
}

TEST_F(SingleInstanceTest, ProgramsStartedByTheHolderDoNotInheritTheLock) {
    LockPtr lock = take_lock();
    ASSERT_TRUE(lock);
    std::FILE* p = ::popen("ls -l /proc/self/fd/", "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    ::pclose(p);
    EXPECT_EQ(out.find("tarvo-studio.lock"), std::string::npos) << out;
}

TEST_F(SingleInstanceTest, WithoutRuntimeFolderAPrivateFolderInTmpIsUsed) {
    env_.set("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path own = "/tmp/tarvo-studio-" + std::to_string(::getuid());
    std::error_code ec;
    fs::remove_all(own, ec);

    // Planted by someone else before the program ran.
    fs::create_directory_symlink(runtime(), own);
    EXPECT_FALSE(platform::instance_folder()) << "a link is refused";
    EXPECT_EQ(lock_failure(), platform::ErrorKind::Other) << "a failure, not a lock held elsewhere";
    EXPECT_FALSE(fs::exists(runtime() / "tarvo-studio.lock")) << "nothing written through the link";
    fs::remove(own);
    if (::getuid() == 0) {
        fs::create_directory(own);
        ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(platform::instance_folder()) << "another owner is refused";
        fs::remove(own);
    }
    fs::create_directory(own);
    fs::permissions(own, fs::perms::all, fs::perm_options::replace);

    auto folder = platform::instance_folder();
    ASSERT_TRUE(folder) << folder.error().text();
    const fs::path path = *folder;
    EXPECT_EQ(path, fs::path("/tmp/tarvo-studio-" + std::to_string(::getuid())));
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(SingleInstanceTest, RestartWaitsFiftyAttemptsThenGivesUpSilently) {
    LockPtr other = take_lock();
    ASSERT_TRUE(other);
    SocketPtr socket = listen(other.get());
    ASSERT_TRUE(socket);
    LineCollector lines(std::move(socket));

    test::FakeSleeper sleeper;
    InstanceClaim claim = claim_single_instance(true, sleeper);
    EXPECT_FALSE(claim.is_instance);
    EXPECT_EQ(sleeper.sleeps(), std::vector<std::chrono::milliseconds>(49, 200ms));

    // A plain launch afterwards does signal; it is the first line that arrives.
    test::FakeSleeper plain;
    EXPECT_FALSE(claim_single_instance(false, plain).is_instance);
    EXPECT_TRUE(plain.sleeps().empty());
    EXPECT_EQ(lines.wait_for(1), std::vector<std::string>{"show"});
}

TEST_F(SingleInstanceTest, RestartStartsOnceThePreviousInstanceEnded) {
    LockPtr other = take_lock();
    ASSERT_TRUE(other);
    test::FakeSleeper sleeper;
    sleeper.on_sleep([&](size_t n) {
        if (n == 15) other.reset();  // the old instance needed 3 s to end
        return true;
    });
    InstanceClaim claim = claim_single_instance(true, sleeper);
    EXPECT_TRUE(claim.is_instance);
    EXPECT_TRUE(claim.lock);
    EXPECT_TRUE(claim.show_socket);
    EXPECT_EQ(sleeper.sleeps().size(), 15u);
    EXPECT_EQ(lock_failure(), platform::ErrorKind::LockHeld);
}

TEST_F(SingleInstanceTest, SecondLaunchPassesTheLauncherTokenOn) {
    LockPtr other = take_lock();
    SocketPtr socket = listen(other.get());
    ASSERT_TRUE(socket);
    LineCollector lines(std::move(socket));
    env_.set("DESKTOP_STARTUP_ID", "gnome-shell-1234_TIME5678");
    test::FakeSleeper sleeper;
    EXPECT_FALSE(claim_single_instance(false, sleeper).is_instance);
    env_.set("XDG_ACTIVATION_TOKEN", "wl-token-1");
    EXPECT_FALSE(claim_single_instance(false, sleeper).is_instance);
    EXPECT_EQ(lines.wait_for(2), (std::vector<std::string>{"show gnome-shell-1234_TIME5678", "show wl-token-1"}));
}

// Nobody answers for longer than any end of the program lasts: the launch
// gives up, and starts nothing.
TEST_F(SingleInstanceTest, LaterLaunchWithoutAnyListenerGivesUpAfterTheLongestEnd) {
    LockPtr other = take_lock();
    test::FakeSleeper sleeper;
    EXPECT_FALSE(claim_single_instance(false, sleeper).is_instance);
    EXPECT_EQ(sleeper.sleeps(), std::vector<std::chrono::milliseconds>(kShowWait / kShowRetryPause, kShowRetryPause));
    EXPECT_GT(kShowWait, kLongestEnd);
    EXPECT_EQ(platform::send_show_request("show", 100ms), platform::ShowDelivery::NotDelivered);
}

// The instance has taken the lock but its socket is not there yet (or only
// the file of an instance that ended is): the later launch keeps trying
// until the instance listens, and its request arrives.
TEST_F(SingleInstanceTest, LaterLaunchReachesAnInstanceStillMakingItsSocket) {
    struct Case {
        bool stale_file;
        size_t listening_after;  // sleeps of the later launch
    };
    for (const Case c : {Case{false, 1}, Case{false, 7}, Case{true, 1}, Case{true, 30}}) {
        SCOPED_TRACE(std::to_string(c.stale_file) + " " + std::to_string(c.listening_after));
        LockPtr other = take_lock();
        ASSERT_TRUE(other);
        std::error_code ec;
        fs::remove(socket_path(), ec);
        if (c.stale_file) {
            ASSERT_TRUE(listen(other.get()));  // gone at once, its file stays
        }
        ASSERT_EQ(fs::exists(socket_path()), c.stale_file);

        std::unique_ptr<LineCollector> lines;
        test::FakeSleeper sleeper;
        sleeper.on_sleep([&](size_t n) {
            if (n == c.listening_after) lines = std::make_unique<LineCollector>(listen(other.get()));
            return true;
        });
        EXPECT_FALSE(claim_single_instance(false, sleeper).is_instance);
        EXPECT_EQ(sleeper.sleeps().size(), c.listening_after);
        ASSERT_TRUE(lines);
        EXPECT_EQ(lines->wait_for(1), std::vector<std::string>{"show"});
    }
}

// A launch while the instance ends: its socket takes no more launches, and
// the launch waits for the lock, as long as an end may take, then becomes
// the instance in its place.
TEST_F(SingleInstanceTest, LaterLaunchDuringAnEndBecomesTheInstanceOnceTheEndIsOver) {
    const size_t end_over_after = static_cast<size_t>(kLongestEnd / kShowRetryPause);  // sleeps of the launch
    for (bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "the ending instance's socket stopped" : "no socket at all");
        LockPtr other = take_lock();
        ASSERT_TRUE(other);
        std::error_code ec;
        fs::remove(socket_path(), ec);
        SocketPtr ending = listening ? listen(other.get()) : nullptr;
        if (listening) {
            ASSERT_TRUE(ending);
            ending->stop();
        }
        test::FakeSleeper sleeper;
        sleeper.on_sleep([&](size_t n) {
            if (n == end_over_after) {
                ending.reset();
                other.reset();
            }
            return true;
        });
        InstanceClaim claim = claim_single_instance(false, sleeper);
        EXPECT_TRUE(claim.is_instance);
        EXPECT_TRUE(claim.lock);
        ASSERT_TRUE(claim.show_socket) << "it listens in place of the instance that ended";
        EXPECT_EQ(sleeper.sleeps().size(), end_over_after);
        LineCollector lines(std::move(claim.show_socket));
        EXPECT_EQ(platform::send_show_request("show", 10s), platform::ShowDelivery::Read);
        EXPECT_EQ(lines.wait_for(1), std::vector<std::string>{"show"});
    }
}

// The socket of an instance whose end has begun: a launch already waiting
// in its queue is closed unread, a later one is refused at once; both may
// try again.
TEST_F(SingleInstanceTest, AStoppedSocketTakesNoMoreLaunches) {
    LockPtr lock = take_lock();
    SocketPtr socket = listen(lock.get());
    ASSERT_TRUE(socket);
    auto queued = std::async(std::launch::async, [] { return platform::send_show_request("show", 10s); });
    ASSERT_TRUE(test::wait_until([&] { return connections_to_socket() > 0; }, 10s));
    socket->stop();
    EXPECT_EQ(socket->next_request(), nullptr);
    EXPECT_EQ(queued.get(), platform::ShowDelivery::NotDelivered);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::send_show_request("show", 10s), platform::ShowDelivery::NotDelivered);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "refused, not left waiting";
    EXPECT_EQ(socket->next_request(), nullptr);
}

// The instance listens as soon as it holds the lock, long before its
// event loop reads requests: a request sent meanwhile waits in the socket.
TEST_F(SingleInstanceTest, RequestsWaitInTheSocketUntilTheInstanceReads) {
    test::FakeSleeper sleeper;
    InstanceClaim first = claim_single_instance(false, sleeper);
    ASSERT_TRUE(first.is_instance);
    ASSERT_TRUE(first.lock);
    ASSERT_TRUE(first.show_socket);
    EXPECT_EQ(platform::send_show_request("show early", 200ms), platform::ShowDelivery::Unanswered);

    LineCollector lines(std::move(first.show_socket));
    EXPECT_EQ(lines.wait_for(1), std::vector<std::string>{"show early"});
    EXPECT_EQ(platform::send_show_request("show later", 10s), platform::ShowDelivery::Read);
    EXPECT_FALSE(claim_single_instance(false, sleeper).is_instance);
    EXPECT_TRUE(sleeper.sleeps().empty());
    EXPECT_EQ(lines.wait_for(3), (std::vector<std::string>{"show early", "show later", "show"}));
}

TEST_F(SingleInstanceTest, AConnectionClosedUnansweredIsNotDelivered) {
    // Something that accepts and closes without reading, as an instance
    // that ends while a request comes.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    std::thread closer([fd] {
        int client = ::accept(fd, nullptr, nullptr);
        char c;
        (void)!::read(client, &c, 1);
        ::close(client);
    });
    EXPECT_EQ(platform::send_show_request("show", 10s), platform::ShowDelivery::NotDelivered);
    closer.join();
    ::close(fd);
}

// Real launches started at the same moment, round after round in the same
// folder, where each round's instance leaves its socket file behind as an
// instance that ends does: one launch becomes the instance and hears every
// other one.
TEST_F(SingleInstanceTest, LaunchesAtTheSameMomentAllReachTheOneInstance) {
    constexpr int kRounds = 40;
    constexpr int kLaunches = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<test::ChildProcess>> launches;
        for (int i = 0; i < kLaunches; ++i) {
            env_.set("XDG_ACTIVATION_TOKEN", "launch-" + std::to_string(i));
            launches.push_back(std::make_unique<test::ChildProcess>(
                TARVO_INSTANCE_RACE_LAUNCH,
                std::vector<std::string>{"instance-race-launch", std::to_string(kLaunches - 1)}));
            ASSERT_TRUE(launches.back()->started());
        }
        for (auto& launch : launches) launch->close_input();

        std::vector<int> instances;
        std::set<std::string> heard, sent;
        for (int i = 0; i < kLaunches; ++i) {
            const std::string said = launches[i]->read_line();
            if (said == "instance") {
                instances.push_back(i);
                for (int n = 0; n < kLaunches - 1; ++n) heard.insert(launches[i]->read_line());
            } else {
                EXPECT_EQ(said, "handed over");
                sent.insert("got show launch-" + std::to_string(i));
            }
        }
        ASSERT_EQ(instances.size(), 1u);
        EXPECT_EQ(heard, sent) << "no request is lost";
    }
}

TEST_F(SingleInstanceTest, AnUnusableFolderMakesThisProcessTheInstance) {
    env_.set("XDG_RUNTIME_DIR", (runtime() / "absent").string());
    test::FakeSleeper sleeper;
    InstanceClaim claim = claim_single_instance(true, sleeper);
    EXPECT_TRUE(claim.is_instance);
    EXPECT_FALSE(claim.lock);
    EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(SingleInstanceTest, StaleSocketIsReplacedOnlyUnderTheLock) {
    LockPtr lock = take_lock();
    ASSERT_TRUE(lock);
    {
        SocketPtr ended = listen(lock.get());
        ASSERT_TRUE(ended);
    }  // the file stays, as after a crash
    ASSERT_TRUE(fs::exists(socket_path()));
    auto without = platform::ShowSocket::listen(nullptr);
    EXPECT_FALSE(without) << "no lock, no removal";

    SocketPtr socket = listen(lock.get());
    ASSERT_TRUE(socket);
    struct stat st{};
    ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    LineCollector lines(std::move(socket));
    EXPECT_EQ(platform::send_show_request("show", 10s), platform::ShowDelivery::Read);
    EXPECT_EQ(lines.wait_for(1), std::vector<std::string>{"show"});
}

TEST_F(SingleInstanceTest, SomethingElseAtTheSocketPathIsNeverRemoved) {
    LockPtr lock = take_lock();
    test::write_file(socket_path(), "keep");
    EXPECT_FALSE(platform::ShowSocket::listen(lock.get()));
    EXPECT_EQ(test::read_file(socket_path()), "keep");
}

TEST_F(SingleInstanceTest, OnlyShortFinishedLinesArriveAndOneSlowClientHoldsNobodyUp) {
    LockPtr lock = take_lock();
    SocketPtr socket = listen(lock.get());
    ASSERT_TRUE(socket);
    LineCollector lines(std::move(socket));
    send_raw("show a\nignored after the line");
    send_raw("show b");  // ended by the client's close
    send_raw(std::string(platform::kShowLineMax + 1, 'x') + "\n");
    send_raw(std::string(platform::kShowLineMax, 'y'));
    send_raw("", 1500ms);  // says nothing for longer than a second
    send_raw("show c\n");
    EXPECT_EQ(lines.wait_for(4),
              (std::vector<std::string>{"show a", "show b", std::string(platform::kShowLineMax, 'y'), "show c"}));
}

TEST_F(SingleInstanceTest, ClientsOfAnotherUserAreRefusedUnread) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    LockPtr lock = take_lock();
    SocketPtr socket = listen(lock.get());
    ASSERT_TRUE(socket);
    // Let the other user reach the socket at all, so only the peer check stands.
    fs::permissions(tmp_.path(), fs::perms::all, fs::perm_options::replace);
    fs::permissions(runtime(), fs::perms::all, fs::perm_options::replace);
    fs::permissions(socket_path(), fs::perms::all, fs::perm_options::replace);
    LineCollector lines(std::move(socket));

    const std::string path = socket_path().string();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        (void)!::send(fd, "show\n", 5, MSG_NOSIGNAL);
        char c;
        // Closed by the instance without an answer.
        ::_exit(::recv(fd, &c, 1, 0) <= 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no user switch, 3: no connection, 4: answered";

    send_raw("show mine\n");
    EXPECT_EQ(lines.wait_for(1), std::vector<std::string>{"show mine"}) << "the other user's line never arrives";
}

TEST(ShowRequestTest, LinesAndTokens) {
    struct Case {
        const char* line;
        std::optional<std::string> token;  // nullopt: not a request
    };
    const Case cases[] = {
        {"show", ""},
        {"show abc_TIME42", "abc_TIME42"},
        {"SHOW", std::nullopt},
        {"show ", std::nullopt},
        {"shows", std::nullopt},
        {"show a b", std::nullopt},
        {"show  a", std::nullopt},
        {"show\ta", std::nullopt},
        {"quit", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = parse_show_request(c.line);
        EXPECT_EQ(got.has_value(), c.token.has_value()) << c.line;
        if (got && c.token) {
            EXPECT_EQ(got->token, *c.token) << c.line;
        }
    }
    EXPECT_FALSE(parse_show_request("show " + std::string(251, 't')));
    EXPECT_TRUE(parse_show_request("show " + std::string(250, 't')));
}

TEST(ShowRequestTest, ALaunchSendsOnlyAUsableToken) {
    EXPECT_EQ(show_request_line(std::nullopt), "show");
    EXPECT_EQ(show_request_line("tok-1"), "show tok-1");
    EXPECT_EQ(show_request_line("two words"), "show");
    EXPECT_EQ(show_request_line("line\nquit"), "show");
    EXPECT_EQ(show_request_line(std::string(251, 't')), "show");
    EXPECT_EQ(show_request_line(""), "show");
}

// The UI thread as the listener meets it: each Show posted is handed to the
// test, which takes it, drops it, or leaves it waiting.
class ShowInbox final : public EventProxy {
public:
    bool post(AppEvent event) override {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (auto* show = std::get_if<ev::Show>(&event)) shows_.push_back(std::move(*show));
        else ++others_;
        posted_.notify_all();
        return true;
    }
    // Later posts fail, as after the event loop has ended.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // The next Show posted, the test's only copy of it.
    std::optional<ev::Show> next() {
        std::unique_lock lock(mutex_);
        if (!posted_.wait_for(lock, 10s, [&] { return !shows_.empty(); })) return std::nullopt;
        ev::Show show = std::move(shows_.front());
        shows_.erase(shows_.begin());
        return show;
    }
    size_t waiting() const {
        std::lock_guard lock(mutex_);
        return shows_.size() + others_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::vector<ev::Show> shows_;
    size_t others_ = 0;
    bool closed_ = false;
};

class ShowListenerTest : public SingleInstanceTest {
protected:
    void SetUp() override {
        lock_ = take_lock();
        auto socket = listen(lock_.get());
        ASSERT_TRUE(socket);
        serving_ = std::thread([this, socket = std::shared_ptr<platform::ShowSocket>(std::move(socket))]() mutable {
            serve_show_requests(std::move(socket), ui_, gate_);
        });
    }
    void TearDown() override {
        gate_.close(kProgramEnding);
        if (serving_.joinable()) serving_.join();
    }
    static std::future<platform::ShowDelivery> launch(const std::string& line) {
        return std::async(std::launch::async, [line] { return platform::send_show_request(line, 10s); });
    }

    LockPtr lock_;
    ShowInbox ui_;
    WorkGate gate_;
    std::thread serving_;
};

// A launch hears that its request was taken only once the UI thread has
// taken it; a request the loop drops unhandled, or cannot take at all (it
// has ended), is closed unanswered, and its launch tries again.
TEST_F(ShowListenerTest, ALaunchIsAnsweredOnlyOnceTheUiThreadTookItsRequest) {
    EXPECT_EQ(platform::send_show_request("quit", 10s), platform::ShowDelivery::NotDelivered);

    auto taken = launch("show tok");
    auto show = ui_.next();
    ASSERT_TRUE(show);
    EXPECT_EQ(show->activation_token, "tok") << "the launcher's token reaches the window";
    ASSERT_TRUE(show->receipt);
    EXPECT_EQ(taken.wait_for(300ms), std::future_status::timeout) << "answered before the window was shown";
    show->receipt->take();
    EXPECT_EQ(taken.get(), platform::ShowDelivery::Read);

    auto dropped = launch("show");
    show = ui_.next();
    ASSERT_TRUE(show);
    show.reset();
    EXPECT_EQ(dropped.get(), platform::ShowDelivery::NotDelivered);

    ui_.close();
    EXPECT_EQ(platform::send_show_request("show", 10s), platform::ShowDelivery::NotDelivered);
    EXPECT_EQ(ui_.waiting(), 0u) << "only requests are posted";
}

// The program's end begins while a request waits for the UI thread, and
// while another launch waits in the socket's queue: neither is answered,
// even when the UI thread takes the request afterwards, and a launch after
// the end began is refused. Each of them tries again and becomes the
// instance once this one has ended.
TEST_F(ShowListenerTest, NoLaunchIsAnsweredOnceTheEndHasBegun) {
    auto waiting = launch("show first");
    auto show = ui_.next();
    ASSERT_TRUE(show);
    auto queued = launch("show second");
    ASSERT_TRUE(test::wait_until([&] { return connections_to_socket() >= 2; }, 10s));

    gate_.close(kProgramEnding);
    show->receipt->take();
    EXPECT_EQ(waiting.get(), platform::ShowDelivery::NotDelivered);
    EXPECT_EQ(queued.get(), platform::ShowDelivery::NotDelivered);
    serving_.join();
    EXPECT_EQ(platform::send_show_request("show third", 10s), platform::ShowDelivery::NotDelivered);
    EXPECT_EQ(ui_.waiting(), 0u) << "the queued launch was not shown";
}

// An end that began before the listener started (a signal during start-up):
// the listener takes nothing, and its socket refuses launches.
TEST_F(SingleInstanceTest, AListenerStartedAfterTheEndBeganTakesNothing) {
    LockPtr lock = take_lock();
    auto socket = listen(lock.get());
    ASSERT_TRUE(socket);
    ShowInbox ui;
    WorkGate gate;
    gate.close(kProgramEnding);
    serve_show_requests(std::move(socket), ui, gate);
    EXPECT_EQ(platform::send_show_request("show", 10s), platform::ShowDelivery::NotDelivered);
    EXPECT_EQ(ui.waiting(), 0u);
}

}  // namespace
}  // namespace tarvo
