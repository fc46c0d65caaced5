/*
 * Tests sending one chat line to the site through the fixture's fake site: chat_send_thread turns
 * each kind of reply into unlink events or failure toasts, a stopped site gives the connection
 * toast, and lines handed to spawn_chat_send in a row reach the site in the order they were typed,
 * even when the first reply is slow. Each call is synchronous for chat_send_thread; the spawned
 * sends are awaited through site.wait_for.
 */
#include "site/chat_send.h"

#include <gtest/gtest.h>

#include "site_fixture.h"

namespace tarvo {
namespace {

using test::FakeReply;
using namespace std::chrono_literals;

class ChatSendTest : public test::SiteTest {};

TEST_F(ChatSendTest, OutcomesOfOneLine) {
    struct Case {
        FakeReply reply;
        size_t unlinked;
        std::vector<std::string> toasts;
    };
    // A success gives no event, a 401 gives one Unlinked and no toast, a 500 shows the site's own
    // "message", and a 502 with a non-JSON body falls back to a toast naming the status.
    const Case cases[] = {
        {FakeReply::json({{"ok", true}}), 0, {}},
        {FakeReply::json({{"message", "Chat fermé."}}, 401), 1, {}},
        {FakeReply::json({{"message", "Trop vite !"}}, 500), 0, {"Trop vite !"}},
        {FakeReply::raw(502, "<html>down</html>"), 0, {"Erreur 502 du site"}},
    };
    set_token("tok-1");
    for (const Case& c : cases) {
        // A fresh recorder per case keeps events from leaking between cases, while the site keeps
        // every request, hence four at the end.
        auto events = std::make_shared<test::RecordingProxy>();
        site.reply("POST /stream/chat", c.reply);
        chat_send_thread("Bonjour <b>à</b> tous", "tarvo", *config, *events);
        EXPECT_EQ(events->of<ev::Unlinked>().size(), c.unlinked);
        std::vector<std::string> toasts;
        for (const auto& t : events->of<ev::Toast>()) {
            EXPECT_FALSE(t.ok);
            toasts.push_back(t.text);
        }
        EXPECT_EQ(toasts, c.toasts);
    }
    auto sent = site.requests("POST /stream/chat");
    ASSERT_EQ(sent.size(), 4u);
    // The markup and accents are sent as typed, with no escaping.
    EXPECT_EQ(sent[0].body, R"({"message":"Bonjour <b>à</b> tous","to":"tarvo"})");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
}

TEST_F(ChatSendTest, NoSiteGivesTheConnectionToast) {
    site.stop();
    chat_send_thread("x", "own", *config, *proxy);
    auto toasts = proxy->of<ev::Toast>();
    ASSERT_EQ(toasts.size(), 1u);
    // rfind at position 0 is a prefix test, since the text inside the parenthesis varies.
    EXPECT_EQ(toasts[0].text.rfind("Connexion impossible à orvane (", 0), 0u) << toasts[0].text;
}

TEST_F(ChatSendTest, LinesReachTheSiteInTheOrderTyped) {
    // The first line is slow at the site; the later ones must still come after it.
    set_token("tok");
    site.script("POST /stream/chat", {FakeReply::json({{"ok", true}}).after(300ms), FakeReply::json({{"ok", true}})});
    for (int i = 1; i <= 5; ++i) spawn_chat_send(config, "ligne " + std::to_string(i), "own", proxy);
    ASSERT_TRUE(site.wait_for("POST /stream/chat", 5));
    std::vector<std::string> got;
    for (const auto& r : site.requests("POST /stream/chat")) got.push_back(r.json_body()["message"]);
    EXPECT_EQ(got, (std::vector<std::string>{"ligne 1", "ligne 2", "ligne 3", "ligne 4", "ligne 5"}));
    EXPECT_TRUE(proxy->events().empty());
}

}  // namespace
}  // namespace tarvo
