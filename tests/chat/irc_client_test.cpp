// The chat client against a scripted server speaking Twitch's tagged lines,
// with the fake clock standing in for minutes of silence and back-off.
#include "chat/irc_client.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "chat/chat_lines.h"
#include "chat/chat_state.h"
#include "fakes/fake_sleeper.h"
#include "platform/process_id.h"
#include "fakes/scripted_irc_server.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms on the real steady clock rather than the fake sleeper, because the client
// thread runs in wall time. It returns false once the deadline has passed with the condition still
// false; with the 10 s default that is at most about 2000 polls.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class IrcClientTest : public test::TempHomeTest {
protected:
    // The server address goes into TARVO_STUDIO_CHAT before any channel is set, so the client can
    // only reach the scripted server. The channel is cleared and the thread awaited before
    // chat_reset_for_tests, so no thread left from an earlier test is running during the reset.
    void SetUp() override {
        ASSERT_GT(server.port(), 0);
        env_.set("TARVO_STUDIO_CHAT", server.address());
        chat_set_channel("");
        ASSERT_TRUE(eventually([] { return !chat_client_state::thread_started(); }));
        chat_reset_for_tests();
        set_chat_client_sleeper(clock);
        // Alerts come from the client thread, so they are stored under the mutex, and the tests
        // read them under the same lock.
        set_chat_alert_sink([this](std::string title, std::string text) {
            std::lock_guard lock(mutex);
            alerts.emplace_back(title, text);
        });
    }
    // Clearing both channels lets the client thread end. The sleeper and alert sink are then set
    // back to null while this fixture's clock and alert vector still exist.
    void TearDown() override {
        chat_set_channel("");
        chat_set_extra_channel("");
        EXPECT_TRUE(eventually([] { return !chat_client_state::thread_started(); })) << "the chat thread did not end";
        set_chat_client_sleeper(nullptr);
        set_chat_alert_sink(nullptr);
        chat_reset_for_tests();
    }

    // Gives an empty string while the log file does not exist yet; the error_code overload keeps
    // exists from throwing.
    std::string log() const {
        std::error_code ec;
        return std::filesystem::exists(data() / "tarvostudio.log", ec) ? test::read_file(data() / "tarvostudio.log") : "";
    }
    // The client thread writes the log on its own schedule, so this waits up to the 10 s default
    // for the text.
    bool log_has(const std::string& text) {
        return eventually([&] { return log().find(text) != std::string::npos; });
    }
    // Sums, in milliseconds, every sleep the client asked of the fake clock. The tests compare
    // differences of this sum, e.g. 4000 for the wait after one lost connection.
    int64_t slept_ms() const {
        int64_t total = 0;
        for (auto d : clock->sleeps()) total += d.count();
        return total;
    }
    // Accepts the client and reads its four login lines.
    std::unique_ptr<test::IrcPeer> accept_login(const std::string& channel) {
        auto peer = server.accept();
        if (!peer) return nullptr;
        // The four lines must come in exactly this order: capability request, PASS, a NICK from
        // the process id, then JOIN with the lower-cased channel. The first mismatch fails the
        // test and gives null.
        for (std::string want : {std::string("CAP REQ :twitch.tv/tags twitch.tv/commands"), std::string("PASS PLONKETTAR"),
                                 "NICK " + anonymous_nick(current_process_id()), "JOIN #" + channel}) {
            auto got = peer->line();
            EXPECT_EQ(got, want);
            if (got != want) return nullptr;
        }
        return peer;
    }

    test::ScriptedIrcServer server;
    std::shared_ptr<test::FakeSleeper> clock = std::make_shared<test::FakeSleeper>();
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> alerts;
};

// The cases fit a nick of "justinfan" plus 10000 + id % 80000: 123456 % 80000 = 43456, plus 10000
// gives 53456, and 79999 gives 89999. The login bytes end each of the four lines with CRLF.
TEST(ChatLogin, NickAndLoginBytes) {
    EXPECT_EQ(anonymous_nick(123'456), "justinfan53456");
    EXPECT_EQ(anonymous_nick(0), "justinfan10000");
    EXPECT_EQ(anonymous_nick(79'999), "justinfan89999");
    EXPECT_EQ(chat_login_lines(ChatServer{}, 123'456, "moi"),
              "CAP REQ :twitch.tv/tags twitch.tv/commands\r\nPASS PLONKETTAR\r\nNICK justinfan53456\r\nJOIN #moi\r\n");
}

TEST(ChatLogin, ServerAddressFromTheEnvironment) {
    struct Case {
        std::optional<std::string> env;
        std::string host;
        uint16_t port;
    };
    // An unset variable, port 0, a port above 65535 or a missing port all fall back to the Twitch
    // default of port 6667. Brackets around an IPv6 host are stripped.
    const Case cases[] = {
        {std::nullopt, "irc.chat.twitch.tv", 6667},
        {"127.0.0.1:7000", "127.0.0.1", 7000},
        {"[::1]:7001", "::1", 7001},
        {"localhost:0", "irc.chat.twitch.tv", 6667},
        {"localhost:99999", "irc.chat.twitch.tv", 6667},
        {"localhost", "irc.chat.twitch.tv", 6667},
    };
    for (const Case& c : cases) {
        test::ScopedEnv env("TARVO_STUDIO_CHAT", c.env);
        ChatServer s = chat_server();
        EXPECT_EQ(s.host, c.host) << c.env.value_or("(unset)");
        EXPECT_EQ(s.port, c.port) << c.env.value_or("(unset)");
    }
}

TEST_F(IrcClientTest, ReadsTheChannelAndFollowsTheExtraChannel) {
    // The mixed-case "#MoI" is joined as "#moi". The connected flag and the log line come only
    // after the server's welcome lines.
    chat_set_channel("#MoI");
    auto peer = accept_login("moi");
    ASSERT_TRUE(peer);
    peer->send(":tmi.twitch.tv CAP * ACK :twitch.tv/tags twitch.tv/commands\r\n"
               ":tmi.twitch.tv 001 justinfan1 :Welcome, GLHF!\r\n"
               ":justinfan1!justinfan1@justinfan1.tmi.twitch.tv JOIN #moi\r\n"
               "@emote-only=0;room-id=1 :tmi.twitch.tv ROOMSTATE #moi\r\n");
    ASSERT_TRUE(eventually([] { return chat_client_state::connected(); }));
    EXPECT_TRUE(log_has("Chat Twitch : connecté à #moi"));

    // A line split across a read time-out: the first half waits in the buffer
    // while the turn goes on (the new extra channel is joined meanwhile).
    peer->send("@display-name=Zo\\sé;color=#0000FF;id=m-1 :zoe!zoe@zoe.tmi.twitch.tv PRIVMSG #moi :sal");
    // "Partner" is joined as "#partner" before the rest of the split line arrives.
    chat_set_extra_channel("Partner");
    EXPECT_EQ(peer->line(), "JOIN #partner");
    peer->send("ut @moi\r\n");
    // Once the second half arrives, one message is stored. "\s" in the display name became a
    // space, the blue component of #0000FF is 1.0, and "@moi" in the text marks a mention.
    ASSERT_TRUE(eventually([] { return chat_recent(10).size() == 1; }));
    ChatMessage m = chat_recent(1)[0];
    EXPECT_EQ(m.name, "Zo é");
    EXPECT_EQ(m.text, "salut @moi");
    EXPECT_EQ(m.twitch_id, "m-1");
    EXPECT_TRUE(m.mention);
    EXPECT_NEAR(m.color[2], 1.0f, 1e-6);

    // These are an ACTION on the partner channel (kept as "danse"), a raid USERNOTICE (which
    // stores its system-msg and raises a RAID alert) and a CLEARMSG that removes message m-1. That
    // leaves two texts.
    peer->send(":bob!bob@bob PRIVMSG #partner :\x01" "ACTION danse\x01\r\n"
               "@msg-id=raid;msg-param-displayName=Ami;msg-param-viewerCount=12;system-msg=12\\sraiders :ami!a@a USERNOTICE #moi\r\n"
               "@target-msg-id=m-1 :tmi.twitch.tv CLEARMSG #moi :salut\r\n"
               "PING :tmi.twitch.tv\r\n");
    // The PING was sent after the three event lines, so its PONG shows those lines were handled
    // before chat_recent is read. The partner channel's action comes first and is tagged
    // ChatSource::Tarvo.
    EXPECT_EQ(peer->line(), "PONG :tmi.twitch.tv");
    std::vector<std::string> texts;
    for (const ChatMessage& c : chat_recent(10)) texts.push_back(c.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"danse", "12 raiders"}));
    EXPECT_EQ(chat_recent(10)[0].source, ChatSource::Tarvo);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(alerts, (decltype(alerts){{"RAID", "Ami · 12 spectateurs"}}));
    }

    // Switching the extra channel parts the old one before joining the new one, and drops the
    // stored lines of the old partner channel.
    chat_set_extra_channel("other");
    EXPECT_EQ(peer->line(), "PART #partner");
    EXPECT_EQ(peer->line(), "JOIN #other");
    ASSERT_EQ(chat_recent(10).size(), 1u) << "the old partner channel's lines go";
    EXPECT_EQ(chat_recent(1)[0].text, "12 raiders");
    chat_set_extra_channel("moi");  // the main channel is never joined twice
    EXPECT_EQ(peer->line(), "PART #other");
    // The PONG comes straight after the PART, which shows no JOIN was sent for the main channel.
    peer->send("PING :x\r\n");
    EXPECT_EQ(peer->line(), "PONG :x");
    // Clearing the extra channel, with #other already parted, sends nothing; the next line is
    // again only the PONG.
    chat_set_extra_channel("");
    peer->send("PING :y\r\n");
    EXPECT_EQ(peer->line(), "PONG :y");

    // A new main channel: a clean end and at once a new login.
    int64_t before = slept_ms();
    // Changing the main channel closes the connection and logs in again without any sleep on the
    // fake clock. The connected flag stays false until the new server sends its welcome.
    chat_set_channel("autre");
    EXPECT_TRUE(peer->closed_by_client());
    auto next = accept_login("autre");
    ASSERT_TRUE(next);
    EXPECT_EQ(slept_ms(), before) << "a channel change cuts the wait short";
    EXPECT_FALSE(chat_client_state::connected());
}

TEST_F(IrcClientTest, KeepAliveAfterSilenceThenGivesUp) {
    chat_set_channel("moi");
    auto peer = accept_login("moi");
    ASSERT_TRUE(peer);
    // 331 s of fake silence makes the client send its own PING. Reading any line restarts the
    // silence count, so 329 s later none is sent yet, which puts the threshold between 329 and 331
    // s.
    clock->advance(331s);
    EXPECT_EQ(peer->line(), "PING :tmi.twitch.tv");
    peer->send(":tmi.twitch.tv PONG tmi.twitch.tv :tmi.twitch.tv\r\n");
    peer->send("PING :sync\r\n");
    EXPECT_EQ(peer->line(), "PONG :sync");  // the answer was read: the silence starts again
    clock->advance(329s);
    peer->send("PING :sync2\r\n");
    EXPECT_EQ(peer->line(), "PONG :sync2");
    clock->advance(331s);
    EXPECT_EQ(peer->line(), "PING :tmi.twitch.tv");
    int64_t before = slept_ms();  // the client does not wait while connected
    // With the client's PING unanswered, 30 more seconds make it close and log the loss.
    clock->advance(30s);
    EXPECT_TRUE(peer->closed_by_client());
    EXPECT_TRUE(log_has("Chat Twitch : plus de nouvelles du chat"));
    auto again = accept_login("moi");  // kept open: a closed one would start the next wait
    ASSERT_TRUE(again);
    // One reconnect wait of 4000 ms follows, the first step of the back-off.
    EXPECT_EQ(slept_ms() - before, 4000);
}

// No wait comes before the first connection. Each closed connection then doubles the wait from 4
// s, capped at 60 s: 4, 8, 16, 32, then 64 capped to 60, and 60 again. A RECONNECT command instead
// leads to a 2 s wait.
TEST_F(IrcClientTest, BackOffDoublesOnErrorsAndResetsOnReconnect) {
    chat_set_channel("moi");
    std::vector<int64_t> waits;
    int64_t last = 0;
    for (int i = 0; i < 6; ++i) {
        auto peer = accept_login("moi");
        ASSERT_TRUE(peer) << i;
        if (i > 0) waits.push_back(slept_ms() - last);
        last = slept_ms();
        peer->close();  // the server goes away: "connexion fermée"
    }
    auto peer = accept_login("moi");
    ASSERT_TRUE(peer);
    waits.push_back(slept_ms() - last);
    last = slept_ms();
    peer->send(":tmi.twitch.tv RECONNECT\r\n");
    EXPECT_TRUE(peer->closed_by_client());
    auto again = accept_login("moi");  // kept open: a closed one would start the next wait
    ASSERT_TRUE(again);
    waits.push_back(slept_ms() - last);
    EXPECT_EQ(waits, (std::vector<int64_t>{4000, 8000, 16000, 32000, 60000, 60000, 2000}));
    EXPECT_TRUE(log_has("Chat Twitch : connexion fermée"));
}

TEST_F(IrcClientTest, ConnectionErrorsAreLogged) {
    struct Case {
        std::string send;
        const char* logged;
    };
    // A refused login, kChatLineMax + 10 bytes with no CRLF, and a tagged PRIVMSG whose text alone
    // is kChatLineMax bytes each make the client close and log its reason.
    const Case cases[] = {
        {":tmi.twitch.tv NOTICE * :Login authentication failed\r\n", "Chat Twitch : connexion refusée par Twitch"},
        {std::string(kChatLineMax + 10, 'x'), "Chat Twitch : ligne trop longue"},
        {"@a=1 PRIVMSG #moi :" + std::string(kChatLineMax, 'y') + "\r\n", "Chat Twitch : ligne trop longue"},
    };
    chat_set_channel("moi");
    for (const Case& c : cases) {
        auto peer = accept_login("moi");
        ASSERT_TRUE(peer);
        // The log is removed before each send, so log_has sees only this connection's reason.
        std::filesystem::remove(data() / "tarvostudio.log");
        peer->send(c.send);
        EXPECT_TRUE(peer->closed_by_client()) << c.logged;
        EXPECT_TRUE(log_has(c.logged)) << log();
    }
    // None of these lines became a chat message.
    EXPECT_TRUE(chat_recent(10).empty());
}

TEST_F(IrcClientTest, NoServerListening) {
    int port = server.port();
    {
        test::ScriptedIrcServer gone;  // a port that was free a moment ago
        port = gone.port();
    }
    // This replaces the address SetUp wrote, so the first connection goes to a port with no
    // listener, and the refusal's system error text is logged.
    env_.set("TARVO_STUDIO_CHAT", "127.0.0.1:" + std::to_string(port));
    chat_set_channel("moi");
    EXPECT_TRUE(log_has("Chat Twitch : Connection refused (os error 111)")) << log();
}

// Clearing the channel ends the client thread. Setting a channel again starts a new thread,
// already running when chat_set_channel returns, which logs in as before.
TEST_F(IrcClientTest, EmptyChannelEndsTheThreadAndANewOneStartsAnother) {
    chat_set_channel("moi");
    ASSERT_TRUE(accept_login("moi"));
    chat_set_channel("");
    ASSERT_TRUE(eventually([] { return !chat_client_state::thread_started(); }));
    chat_set_channel("moi");
    EXPECT_TRUE(chat_client_state::thread_started());
    EXPECT_TRUE(accept_login("moi"));
}

}  // namespace
}  // namespace tarvo
