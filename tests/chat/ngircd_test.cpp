// The chat client against a real IRC daemon (Debian's ngircd on a private
// loopback port): it registers, joins, reads a line written by another plain
// client and keeps answering the daemon's PINGs; when the daemon is killed
// and comes back, it connects again and reads on.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "chat/chat_state.h"
#include "chat/irc_client.h"
#include "fakes/scripted_irc_server.h"
#include "platform/process_id.h"
#include "testkit/testkit.h"

extern char** environ;

namespace tarvo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNgircd = "/usr/sbin/ngircd";

// ngircd in the foreground with its own configuration, logging to a pipe.
class Ngircd {
public:
    bool start(const std::filesystem::path& folder, int port) {
        std::filesystem::path conf = folder / "ngircd.conf";
        std::ofstream(conf) << "[Global]\nName = irc.tarvo.test\nInfo = Tarvo test\nPassword = PLONKETTAR\n"
                            << "Listen = 127.0.0.1\nPorts = " << port << "\nMotdPhrase = Bienvenue\n"
                            << "[Limits]\nMaxNickLength = 20\nPingTimeout = 5\nPongTimeout = 5\n"
                            << "[Options]\nPAM = no\nIdent = no\nDNS = no\n";
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::string conf_text = conf.string();
        char* argv[] = {const_cast<char*>(kNgircd), const_cast<char*>("-n"), const_cast<char*>("-f"), conf_text.data(),
                        nullptr};
        int rc = posix_spawn(&pid_, kNgircd, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        log_fd_ = fds[0];
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        return wait_log("ready.");
    }
    // Reads the daemon's log until the text shows up.
    bool wait_log(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (log_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{log_fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            ssize_t n = ::read(log_fd_, buf, sizeof buf);
            if (n <= 0) return false;
            log_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    const std::string& log() const { return log_; }
    // Ends the daemon with the signal and waits for it.
    void stop(int signal = SIGTERM) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (log_fd_ >= 0) ::close(log_fd_);
        log_fd_ = -1;
        log_.clear();
    }
    ~Ngircd() { stop(); }

private:
    pid_t pid_ = -1;
    int log_fd_ = -1;
    std::string log_;
};

std::unique_ptr<test::IrcPeer> connect_plain(int port) { return test::connect_irc_peer(port); }

// Reads lines (answering PINGs) until one contains the text.
std::optional<std::string> line_with(test::IrcPeer& peer, const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return peer.line_with(text, timeout);
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A plain client of the daemon on the channel #moi.
std::unique_ptr<test::IrcPeer> watcher_on(int port, const std::string& nick) {
    auto peer = connect_plain(port);
    if (!peer) return nullptr;
    peer->send("PASS PLONKETTAR\r\nNICK " + nick + "\r\nUSER " + nick + " 0 * :Watcher\r\nJOIN #moi\r\n");
    if (!line_with(*peer, " 366 " + nick + " #moi")) return nullptr;
    return peer;
}

class NgircdChatTest : public test::TempHomeTest {
protected:
    static int free_port() {
        test::ScriptedIrcServer probe;  // listens on a free loopback port until it goes
        return probe.port();
    }
    // Points the chat at the daemon in plain text and joins #Moi; the chat's nick.
    std::string join_chat(int port) {
        env_.set("TARVO_STUDIO_CHAT", "127.0.0.1:" + std::to_string(port));
        env_.set("TARVO_STUDIO_CHAT_PLAIN", "1");
        chat_reset_for_tests();
        chat_set_channel("#Moi");
        return anonymous_nick(current_process_id());
    }

    void TearDown() override {
        chat_set_channel("");
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (chat_client_state::thread_started() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(chat_client_state::thread_started());
        chat_reset_for_tests();
    }
};

TEST_F(NgircdChatTest, JoinsReadsAnotherClientAndAnswersPing) {
    TARVO_REQUIRE_PEER(std::filesystem::exists(kNgircd), "ngircd (paquet ngircd)");
    const int port = free_port();
    Ngircd daemon;
    ASSERT_TRUE(daemon.start(tmp_.path(), port)) << daemon.log();

    auto watcher = connect_plain(port);
    ASSERT_TRUE(watcher);
    watcher->send("PASS PLONKETTAR\r\nNICK watcher\r\nUSER watcher 0 * :Watcher\r\nJOIN #moi\r\n");
    ASSERT_TRUE(line_with(*watcher, " 366 watcher #moi"));

    const std::string nick = join_chat(port);
    ASSERT_TRUE(line_with(*watcher, ":" + nick + "!")) << daemon.log();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!chat_client_state::connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(chat_client_state::connected()) << "the daemon's end of NAMES marks the chat connected\n"
                                                 << test::read_file(data() / "tarvostudio.log");

    watcher->send("PRIVMSG #moi :Bonjour @Moi, ça va ?\r\n");
    deadline = std::chrono::steady_clock::now() + 10s;
    while (chat_recent(10).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    auto lines = chat_recent(10);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].login, "watcher");
    EXPECT_EQ(lines[0].name, "watcher");
    EXPECT_EQ(lines[0].text, "Bonjour @Moi, ça va ?");
    EXPECT_TRUE(lines[0].mention);
    EXPECT_EQ(lines[0].source, ChatSource::Own);

    // The daemon PINGs idle clients every 5 s and drops those that stay
    // silent 5 s more: after the watcher's third PING the chat client has
    // had to answer at least one.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(line_with(*watcher, "PING :irc.tarvo.test")) << i;
    watcher->send("ISON " + nick + "\r\n");
    auto ison = line_with(*watcher, " 303 watcher :");
    ASSERT_TRUE(ison);
    EXPECT_NE(ison->find(nick), std::string::npos) << *ison;
}

// The daemon killed in the middle of the session (the connection ends
// without a word) and started again on the same port: the client sees the
// end, waits its back-off, registers and joins again, and the next line on
// the channel reaches the chat.
TEST_F(NgircdChatTest, TheServerKilledAndRestartedIsJoinedAgain) {
    TARVO_REQUIRE_PEER(std::filesystem::exists(kNgircd), "ngircd (paquet ngircd)");
    const int port = free_port();
    Ngircd daemon;
    ASSERT_TRUE(daemon.start(tmp_.path(), port)) << daemon.log();
    auto watcher = watcher_on(port, "watcher");
    ASSERT_TRUE(watcher);

    const std::string nick = join_chat(port);
    ASSERT_TRUE(line_with(*watcher, ":" + nick + "!")) << daemon.log();
    ASSERT_TRUE(wait_for([] { return chat_client_state::connected(); }));

    daemon.stop(SIGKILL);
    EXPECT_TRUE(wait_for([] { return !chat_client_state::connected(); }))
        << "the end of the connection clears the connected flag";
    const std::string log_file = (data() / "tarvostudio.log").string();

    ASSERT_TRUE(daemon.start(tmp_.path(), port)) << daemon.log();
    watcher = watcher_on(port, "watcher2");
    ASSERT_TRUE(watcher);
    // The client's join, once its back-off has run out.
    ASSERT_TRUE(line_with(*watcher, ":" + nick + "!", 30s)) << daemon.log() << test::read_file(log_file);
    EXPECT_TRUE(wait_for([] { return chat_client_state::connected(); }));
    watcher->send("PRIVMSG #moi :De retour\r\n");
    ASSERT_TRUE(wait_for([] {
        for (const auto& l : chat_recent(10))
            if (l.text == "De retour") return true;
        return false;
    })) << test::read_file(log_file);
    EXPECT_EQ(chat_recent(10).back().login, "watcher2");
}

}  // namespace
}  // namespace tarvo
