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

#include <signal.h>

#include <algorithm>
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

// Whether something accepts connections on 127.0.0.1:port.
bool listening(uint16_t port) {
    const int fd = test::connect_to(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Runs the staging script with `args` until it says "prêt" or ends: what it
// said (output and errors) and whether it is ready.
struct StagingRun {
    explicit StagingRun(const std::vector<std::string>& args) : process("/bin/bash", args, /*with_stderr=*/true) {
        for (std::string line; !ready && !(line = process.read_line()).empty();) {
            ready = line == "prêt";
            said += line + "\n";
        }
    }
    test::ChildProcess process;
    std::string said;
    bool ready = false;
};

std::vector<std::string> staging_args(const fs::path& dir, uint16_t site, uint16_t rtmp, uint16_t irc) {
    return {"bash",         TARVO_STAGING_SCRIPT,  "--dir",      dir.string(),         "--site-port",
            std::to_string(site), "--rtmp-port", std::to_string(rtmp), "--irc-port", std::to_string(irc)};
}

// Ports of the three that other programs already hold (servers that let
// others share their port, as cpp-httplib's do, and answer HTTP): the script
// names every one of them in one refusal, with the options that pick
// others, and ends without the environment or "prêt", leaving nothing of
// its own listening.
TEST_F(StagingTest, PortsOtherProgramsHoldAreNamedInOneRefusal) {
    TARVO_REQUIRE_PEER(fs::exists("/usr/sbin/nginx") && fs::exists("/usr/lib/nginx/modules/ngx_rtmp_module.so") &&
                           fs::exists("/usr/sbin/ngircd") && test::tool_available("ss"),
                       "nginx, libnginx-mod-rtmp, ngircd, ss");
    env_.set("TARVO_FAKE_SITE", TARVO_FAKE_SITE_PROGRAM);
    const std::vector<std::string> options = {"--site-port", "--rtmp-port", "--irc-port"};
    struct Case {
        std::vector<std::string> taken;
        // {ports} stands for the taken ports, in the order of the options.
        std::string refusal;
    };
    const Case cases[] = {
        {{"--site-port"}, "le port {ports} est déjà pris par un autre programme : arrête-le, ou choisis un autre port avec --site-port"},
        {{"--rtmp-port"}, "le port {ports} est déjà pris par un autre programme : arrête-le, ou choisis un autre port avec --rtmp-port"},
        {{"--irc-port"}, "le port {ports} est déjà pris par un autre programme : arrête-le, ou choisis un autre port avec --irc-port"},
        {{"--site-port", "--irc-port"},
         "les ports {ports} sont déjà pris par d'autres programmes : arrête-les, ou choisis d'autres ports avec "
         "--site-port et --irc-port"},
        {options,
         "les ports {ports} sont déjà pris par d'autres programmes : arrête-les, ou choisis d'autres ports avec "
         "--site-port, --rtmp-port et --irc-port"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        std::vector<std::unique_ptr<test::StrangerServer>> strangers;
        std::vector<uint16_t> ports, ours, taken;
        for (const std::string& option : options) {
            uint16_t port;
            if (std::find(c.taken.begin(), c.taken.end(), option) != c.taken.end()) {
                strangers.push_back(std::make_unique<test::StrangerServer>());
                ASSERT_GT(strangers.back()->port(), 0);
                port = static_cast<uint16_t>(strangers.back()->port());
                taken.push_back(port);
            } else {
                port = free_port();
                ours.push_back(port);
            }
            ports.push_back(port);
        }
        std::string named;
        for (size_t i = 0; i < taken.size(); ++i) {
            named += (i == 0 ? "" : i + 1 == taken.size() ? " et " : ", ") + std::to_string(taken[i]);
        }
        std::string refusal = c.refusal;
        refusal.replace(refusal.find("{ports}"), 7, named);

        StagingRun run(staging_args(tmp_ / ("staging" + std::to_string(n++)), ports[0], ports[1], ports[2]));
        EXPECT_FALSE(run.ready) << run.said;
        EXPECT_EQ(run.process.wait(), 1) << run.said;
        EXPECT_EQ(run.said, "staging: " + refusal + "\n") << "one refusal, and nothing else";
        for (uint16_t port : ours) EXPECT_FALSE(listening(port)) << "still listening on " << port;
        // The other programs still answer on their ports.
        for (uint16_t port : taken) {
            EXPECT_THAT(test::fetch(port, "GET / HTTP/1.0\r\n\r\n"), HasSubstr(test::kStrangerPage));
        }
    }
}

// The script was killed (SIGKILL) and its servers stay, holding the three
// ports: the next run says so at once, naming them by the pid files of its
// folder, and the command it gives ends them, after which a run starts.
TEST_F(StagingTest, AKilledRunsServersAreNamedWithTheCommandThatEndsThem) {
    TARVO_REQUIRE_PEER(fs::exists("/usr/sbin/nginx") && fs::exists("/usr/lib/nginx/modules/ngx_rtmp_module.so") &&
                           fs::exists("/usr/sbin/ngircd") && test::tool_available("ss"),
                       "nginx, libnginx-mod-rtmp, ngircd, ss");
    env_.set("TARVO_FAKE_SITE", TARVO_FAKE_SITE_PROGRAM);
    const fs::path dir = tmp_ / "staging";
    const uint16_t site = free_port(), rtmp = free_port(), irc = free_port();
    const auto args = staging_args(dir, site, rtmp, irc);

    std::vector<std::string> left;  // the killed run's servers: "pid name"
    struct EndLeft {
        std::vector<std::string>& left;
        ~EndLeft() {
            for (const std::string& server : left) ::kill(std::stoi(server), SIGKILL);
        }
    } end_left{left};
    {
        StagingRun killed(args);
        ASSERT_TRUE(killed.ready) << killed.said;
        for (const auto& [file, name] : {std::pair{"site.pid", "tarvo-fake-site"}, std::pair{"nginx.pid", "nginx"},
                                         std::pair{"ngircd.pid", "ngircd"}}) {
            const std::string pid = test::read_file(dir / file);
            ASSERT_FALSE(pid.empty()) << file;
            left.push_back(std::to_string(std::stoi(pid)) + " " + name);
        }
        ASSERT_EQ(::kill(killed.process.pid(), SIGKILL), 0);
        EXPECT_EQ(killed.process.wait(), -1);
    }
    for (uint16_t port : {site, rtmp, irc}) ASSERT_TRUE(listening(port)) << "the killed run's servers stay";

    StagingRun refused(args);
    EXPECT_FALSE(refused.ready) << refused.said;
    EXPECT_EQ(refused.process.wait(), 1) << refused.said;
    const auto pid = [&](size_t i) { return left[i].substr(0, left[i].find(' ')); };
    const std::string command = "kill " + pid(0) + " " + pid(1) + " " + pid(2);
    EXPECT_EQ(refused.said, "staging: les ports " + std::to_string(site) + ", " + std::to_string(rtmp) + " et " +
                                std::to_string(irc) +
                                " sont tenus par les serveurs qu'un lancement précédent de staging, arrêté de force, "
                                "a laissés en marche : tarvo-fake-site (" + pid(0) + "), nginx (" + pid(1) + ") et ngircd (" + pid(2) +
                                ") ; arrête-les avec « " + command + " », puis relance\n");

    // Doing what it says frees the ports, and the next run starts.
    ASSERT_EQ(test::run_tool(command).exit_code, 0);
    for (uint16_t port : {site, rtmp, irc}) {
        EXPECT_TRUE(wait_until([&] { return !listening(port); })) << "still held: " << port;
    }
    StagingRun again(args);
    EXPECT_TRUE(again.ready) << again.said;
    ::kill(again.process.pid(), SIGTERM);
    EXPECT_EQ(again.process.wait(), 0);
    for (const char* file : {"site.pid", "nginx.pid", "ngircd.pid"}) {
        EXPECT_FALSE(fs::exists(dir / file)) << file << " stays after a run that ended by itself";
    }
}

}  // namespace
}  // namespace tarvo
