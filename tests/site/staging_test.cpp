// The staging peers that the README starts by hand (tests/peers/staging:
// the fake site, nginx with its RTMP module, ngircd), started with the same
// command, and every flow of the program that meets the site walked through
// them: pairing completed by opening the login page as a browser does, the
// stream information the settings show, a live start handing out the ingest
// that takes a publish, the chat login that ngircd accepts, and a chat line
// sent through the site that comes back into the chat list once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/channel.h"
#include "bus/engine_event.h"
#include "chat/chat_state.h"
#include "chat/irc_client.h"
#include "fakes/scripted_irc_server.h"
#include "platform/open_url.h"
#include "site/pairing.h"
#include "site/stream_access.h"
#include "site/stream_control.h"
#include "site/stream_state.h"
#include "site/api_client.h"
#include "site/chat_send.h"
#include "site_fixture.h"
#include "stranger_server.h"
#include "testkit/child_process.h"
#include "testkit/loopback_fetch.h"
#include "testkit/run_tool.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Sends the lines to 127.0.0.1:port and gives back what the server answers
// until `until` shows up (or 10 s pass).
std::string irc_exchange(uint16_t port, const std::string& lines, const std::string& until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(lines.size())) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) continue;
            char buf[2048];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

size_t chat_lines_with(const std::string& text) {
    size_t n = 0;
    for (const ChatMessage& m : chat_recent(kChatRingSize)) n += m.text == text ? 1 : 0;
    return n;
}

bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class StagingTest : public test::SiteTest {
protected:
    void SetUp() override {}  // the staging site is the one under test, not the fixture's
    void TearDown() override {
        chat_set_channel("");
        wait_until([] { return !chat_client_state::thread_started(); });
        chat_reset_for_tests();
    }
};

TEST_F(StagingTest, EveryFlowOfTheProgramWorksAgainstTheStagingPeers) {
    TARVO_REQUIRE_PEER(fs::exists("/usr/sbin/nginx") && fs::exists("/usr/lib/nginx/modules/ngx_rtmp_module.so") &&
                           fs::exists("/usr/sbin/ngircd"),
                       "nginx, libnginx-mod-rtmp, ngircd");
    TARVO_REQUIRE_PEER(test::tool_available("ffmpeg") && test::tool_available("curl") && test::tool_available("ss"),
                       "ffmpeg, curl, ss");
    const uint16_t site_port = free_port(), rtmp_port = free_port(), irc_port = free_port();
    env_.set("TARVO_FAKE_SITE", TARVO_FAKE_SITE_PROGRAM);
    const fs::path dir = tmp_ / "staging";
    test::ChildProcess staging("/bin/bash", {"bash", TARVO_STAGING_SCRIPT, "--dir", dir.string(), "--site-port",
                                             std::to_string(site_port), "--rtmp-port", std::to_string(rtmp_port),
                                             "--irc-port", std::to_string(irc_port)});
    // The environment it prints is what a person exports before starting the program.
    for (std::string line; (line = staging.read_line()) != "prêt";) {
        ASSERT_FALSE(line.empty()) << "the staging peers did not start";
        if (line.rfind("export ", 0) != 0) continue;
        const auto eq = line.find('=');
        env_.set(line.substr(7, eq - 7), line.substr(eq + 1));
    }
    ASSERT_EQ(api_base_url(), "http://127.0.0.1:" + std::to_string(site_port) + "/wp-json/tarvo-skarnel/v1");

    // Pairing: the browser opens the login page the site gave, and the next poll links.
    std::vector<std::string> opened;
    auto previous = set_open_url_handler([&](const std::string& address) {
        opened.push_back(address);
        (void)test::run_tool("curl -fsS " + test::shell_quote(address) + " >/dev/null");
    });
    pairing_worker(*config, *proxy, sleeper);
    set_open_url_handler(std::move(previous));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_THAT(opened[0], ::testing::StartsWith("http://127.0.0.1:" + std::to_string(site_port) + "/connexion?code="));
    ASSERT_EQ(proxy->of<ev::Linked>().size(), 1u) << "pairing did not complete";
    EXPECT_FALSE(config->snapshot().token.empty());

    // The stream information the settings show: an answer ("ok") of an approved streamer.
    stream_state_worker(*config, *proxy);
    auto infos = proxy->of<ev::StreamInfo>();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].info.value("ok", false), true);
    EXPECT_EQ(infos[0].info.value("status", ""), "approved");
    EXPECT_EQ(infos[0].info["twitch"].value("login", ""), "fakestreamer");

    // A live start hands out the ingest given to the staging command, and nginx takes a publish there.
    auto [tx, rx] = unbounded_channel<EngineCommand>();
    StreamState stream;
    stream.access()->phase = StreamPhase::Starting;
    stream_start_worker(*config, stream, "Skarnel", tx, *proxy);
    EngineCommand command;
    ASSERT_EQ(rx.try_recv(command), RecvStatus::Ok);
    const auto* start = std::get_if<engine_cmd::StartStream>(&command);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->rtmp, "rtmp://127.0.0.1:" + std::to_string(rtmp_port) + "/live");
    EXPECT_EQ(start->key, "cle-de-staging");
    const auto published = test::run_tool("ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=320x180:rate=15 -t 1 "
                                          "-c:v libx264 -preset ultrafast -f flv " +
                                          test::shell_quote(start->rtmp + "/" + start->key) + " 2>&1");
    EXPECT_EQ(published.exit_code, 0) << published.out;
    bool recorded = false;
    for (const auto& e : fs::directory_iterator(dir / "rec"))
        recorded = recorded || e.path().filename().string().find("cle-de-staging") != std::string::npos;
    EXPECT_TRUE(recorded) << "nginx kept no recording of the publish";

    // The chat: the program's own login lines, which ngircd takes with its password.
    const ChatServer server = chat_server();
    ASSERT_EQ(server.port, irc_port);
    const std::string answer = irc_exchange(irc_port, chat_login_lines(server, 4242, "fakestreamer"), " 366 ");
    EXPECT_THAT(answer, HasSubstr(" 001 ")) << answer;
    EXPECT_THAT(answer, HasSubstr("JOIN")) << answer;
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("Access denied"))) << answer;

    // Chat both ways: a line sent from the chat panel goes to the site, which
    // says it in the streamer's channel under the streamer's name; the chat
    // client reads it back into the list, once.
    auto watcher = test::connect_irc_peer(irc_port);
    ASSERT_TRUE(watcher);
    watcher->send("PASS PLONKETTAR\r\nNICK temoin\r\nUSER temoin 0 * :Temoin\r\nJOIN #fakestreamer\r\n");
    ASSERT_TRUE(watcher->line_with(" 366 temoin #fakestreamer"));
    chat_reset_for_tests();
    chat_set_channel("fakestreamer");
    ASSERT_TRUE(wait_until([] { return chat_client_state::connected(); })) << "the chat never joined #fakestreamer";
    const std::string line = "Merci d'être là, ça démarre !";
    chat_send_thread(line, "own", *config, *proxy);
    EXPECT_TRUE(proxy->of<ev::Toast>().empty()) << proxy->of<ev::Toast>()[0].text;
    auto said = watcher->line_with("PRIVMSG #fakestreamer :");
    ASSERT_TRUE(said) << "the line never reached the chat server";
    EXPECT_EQ(said->rfind(":fakestreamer!", 0), 0u) << *said;
    EXPECT_EQ(said->substr(said->find(" :") + 2), line);
    ASSERT_TRUE(wait_until([&] { return chat_lines_with(line) > 0; })) << "the line never came back into the chat";
    // Another chatter's line after it: once it is in the list, everything
    // said before it is too, and the streamer's line is there once.
    watcher->send("PRIVMSG #fakestreamer :fin\r\n");
    ASSERT_TRUE(wait_until([] { return chat_lines_with("fin") > 0; }));
    EXPECT_EQ(chat_lines_with(line), 1u);
    for (const ChatMessage& m : chat_recent(kChatRingSize)) {
        if (m.text == line) EXPECT_EQ(m.login, "fakestreamer");
    }
}

// A port of the three that another program already holds (a server that
// lets others share its port, as cpp-httplib's do, and answers HTTP): the
// script names the port and the option that picks another, and ends without
// the environment or "prêt", leaving nothing of its own listening.
TEST_F(StagingTest, APortAnotherProgramHoldsStopsItWithoutSayingReady) {
    TARVO_REQUIRE_PEER(fs::exists("/usr/sbin/nginx") && fs::exists("/usr/lib/nginx/modules/ngx_rtmp_module.so") &&
                           fs::exists("/usr/sbin/ngircd") && test::tool_available("ss"),
                       "nginx, libnginx-mod-rtmp, ngircd, ss");
    env_.set("TARVO_FAKE_SITE", TARVO_FAKE_SITE_PROGRAM);
    const std::vector<std::string> options = {"--site-port", "--rtmp-port", "--irc-port"};
    for (const std::string& taken : options) {
        SCOPED_TRACE(taken);
        test::StrangerServer stranger;
        ASSERT_GT(stranger.port(), 0);
        std::vector<std::string> args = {"bash", TARVO_STAGING_SCRIPT, "--dir", (tmp_ / ("staging" + taken)).string()};
        std::vector<uint16_t> ours;
        for (const std::string& option : options) {
            const uint16_t port = option == taken ? static_cast<uint16_t>(stranger.port()) : free_port();
            if (option != taken) ours.push_back(port);
            args.insert(args.end(), {option, std::to_string(port)});
        }
        test::ChildProcess staging("/bin/bash", args, /*with_stderr=*/true);
        std::string said;  // its output and its errors, up to its end
        bool ready = false;
        for (std::string line; !ready && !(line = staging.read_line()).empty();) {
            ready = line == "prêt";
            said += line + "\n";
        }
        if (ready) {
            ADD_FAILURE() << "the script said it was ready:\n" << said;
            continue;
        }
        EXPECT_EQ(staging.wait(), 1) << said;
        EXPECT_THAT(said,
                    HasSubstr("staging: le port " + std::to_string(stranger.port()) +
                              " est déjà pris par un autre programme : arrête-le, ou choisis un autre port avec " +
                              taken + "\n"));
        EXPECT_THAT(said, ::testing::Not(HasSubstr("export ")));
        for (uint16_t port : ours) EXPECT_EQ(test::connect_to(port), -1) << "still listening on " << port;
        // The other program still answers on its port.
        EXPECT_THAT(test::fetch(static_cast<uint16_t>(stranger.port()), "GET / HTTP/1.0\r\n\r\n"),
                    HasSubstr(test::kStrangerPage));
    }
}

}  // namespace
}  // namespace tarvo
