#include "site/stream_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "site/site_address.h"
#include "site_fixture.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StreamAccessTest : public test::SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        set_token("tok");
    }
    static nlohmann::json state_with_login(const nlohmann::json& login) {
        return {{"configured", true}, {"status", "approved"}, {"twitch", {{"login", login}}}};
    }
};

TEST_F(StreamAccessTest, StateReadOutcomes) {
    nlohmann::json info = state_with_login("kiro");
    site.reply("GET /stream/state", FakeReply::json(info));
    stream_state_worker(*config, *proxy);
    ASSERT_EQ(proxy->events().size(), 1u);
    EXPECT_EQ(std::get<ev::StreamInfo>(proxy->events()[0]).info, info);
    EXPECT_EQ(site.requests("GET /stream/state")[0].header("Authorization"), "Bearer tok");

    site.reply("GET /stream/state", FakeReply::json({}, 401));
    stream_state_worker(*config, *proxy);
    ASSERT_EQ(proxy->events().size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ev::Unlinked>(proxy->events()[1]));

    // Other failures are only logged.
    site.reply("GET /stream/state", FakeReply::json({{"message", "Indisponible"}}, 503));
    stream_state_worker(*config, *proxy);
    EXPECT_EQ(proxy->events().size(), 2u);
    EXPECT_THAT(test::read_file(data() / "tarvostudio.log"), HasSubstr("État du stream indisponible : Indisponible"));

    // Without a token nothing is asked.
    set_token("");
    site.clear_requests();
    stream_state_worker(*config, *proxy);
    EXPECT_TRUE(site.requests().empty());
    EXPECT_EQ(proxy->events().size(), 2u);
}

TEST_F(StreamAccessTest, ASiteErrorTextForgesNoLogLineAndIsCut) {
    // The reply's message carries a line break and a forged log line, then 3 KB.
    const std::string forged = "Indisponible\r\n[1700000000] Liaison : jeton volé\x1b[2J" + std::string(3000, 'z');
    site.reply("GET /stream/state", FakeReply::json({{"message", forged}}, 503));
    stream_state_worker(*config, *proxy);

    const std::string log = test::read_file(data() / "tarvostudio.log");
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_THAT(log, HasSubstr("État du stream indisponible : Indisponible\\r\\n[1700000000] Liaison : jeton volé\\x1b[2Jzz"));
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_LT(log.size(), 600u) << "a 3-KB text is cut";
    EXPECT_THAT(log, ::testing::EndsWith("zz…\n"));
}

TEST_F(StreamAccessTest, RefreshRunsOnItsOwnThread) {
    refresh_stream_state(config, proxy);
    ASSERT_TRUE(proxy->wait_for(1));
    EXPECT_TRUE(std::holds_alternative<ev::StreamInfo>(proxy->events()[0]));
}

TEST_F(StreamAccessTest, TwitchLinkEndsOnANewLogin) {
    site.reply("POST /stream/twitch", FakeReply::json({{"url", "https://id.twitch.tv/oauth2/authorize?x=1"}}));
    nlohmann::json linked = state_with_login("kiro_live");
    site.script("GET /stream/state", {FakeReply::json(state_with_login("old_login")), FakeReply::json({}, 500),
                                      FakeReply::json(state_with_login("")), FakeReply::json(linked)});

    twitch_link_worker(*config, "old_login", *proxy, sleeper);

    EXPECT_THAT(browser.texts(), ElementsAre("https://id.twitch.tv/oauth2/authorize?x=1"));
    EXPECT_EQ(site.requests("GET /stream/state").size(), 4u);
    EXPECT_THAT(sleeper.sleeps(), ElementsAre(3000ms, 3000ms, 3000ms, 3000ms));
    auto events = proxy->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<ev::StreamInfo>(events[0]).info, linked);
    EXPECT_EQ(std::get<ev::Toast>(events[1]).text, "Compte Twitch relié : kiro_live");
    EXPECT_TRUE(std::get<ev::Toast>(events[1]).ok);
    auto link = site.requests("POST /stream/twitch");
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0].body, "{}");
}

TEST_F(StreamAccessTest, TwitchLinkWithoutNewLoginGivesUpSilently) {
    site.reply("POST /stream/twitch", FakeReply::json({{"url", "http://twitch.example/link"}}));
    site.reply("GET /stream/state", FakeReply::json(state_with_login("same")));
    twitch_link_worker(*config, "same", *proxy, sleeper);
    EXPECT_THAT(browser.texts(), ElementsAre(kSiteHomeUrl));
    EXPECT_EQ(site.requests("GET /stream/state").size(), 100u);
    EXPECT_TRUE(proxy->events().empty());
}

TEST_F(StreamAccessTest, TwitchLinkRequestFailuresAreToasts) {
    struct Case {
        FakeReply reply;
        std::string text;
    };
    const Case cases[] = {
        {FakeReply::json({}, 401), "Appli non liée. Relie ton compte Steam."},
        {FakeReply::json({{"message", "Accès non validé"}}, 403), "Accès non validé"},
    };
    for (const auto& c : cases) {
        proxy = std::make_shared<test::RecordingProxy>();
        site.reply("POST /stream/twitch", c.reply);
        twitch_link_worker(*config, "", *proxy, sleeper);
        auto toasts = proxy->of<ev::Toast>();
        ASSERT_EQ(toasts.size(), 1u);
        EXPECT_EQ(toasts[0].text, c.text);
        EXPECT_FALSE(toasts[0].ok);
        EXPECT_EQ(proxy->events().size(), 1u);
    }
    EXPECT_TRUE(site.requests("GET /stream/state").empty());
    EXPECT_TRUE(browser.texts().empty());
}

TEST_F(StreamAccessTest, RequestAndProfileReplies) {
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* route;
        FakeReply reply;
        std::string body;
        std::optional<std::string> toast;  // nothing: Unlinked expected
        bool ok;
    };
    nlohmann::json approved = {{"status", "approved"}, {"configured", false}};
    const Case cases[] = {
        {"request approved", [&] { stream_request_worker(*config, true, *proxy); }, "POST /stream/request",
         FakeReply::json(approved), R"({"consent":true})", "Accès au stream activé : connecte ton compte Twitch.", true},
        {"request pending", [&] { stream_request_worker(*config, false, *proxy); }, "POST /stream/request",
         FakeReply::json({{"status", "Approved"}}), R"({"consent":false})",
         "Demande envoyée à Orvane : tu seras prévenu ici dès qu'elle est validée.", true},
        {"request refused token", [&] { stream_request_worker(*config, true, *proxy); }, "POST /stream/request",
         FakeReply::json({}, 401), R"({"consent":true})", std::nullopt, false},
        {"request unreachable", [&] { stream_request_worker(*config, true, *proxy); }, "POST /stream/request",
         FakeReply::raw(200, ""), R"({"consent":true})", "Connexion impossible à orvane (", false},
        {"profile sent", [&] { stream_profile_worker(*config, {{"pseudo", "Kiro"}, {"bio", "FPS"}}, *proxy); },
         "POST /stream/profile", FakeReply::json(approved), R"({"profile":{"bio":"FPS","pseudo":"Kiro"}})",
         "Fiche mise à jour sur orvane.", true},
        {"profile null", [&] { stream_profile_worker(*config, nullptr, *proxy); }, "POST /stream/profile",
         FakeReply::json(approved), R"({"profile":null})", "Fiche mise à jour sur orvane.", true},
        {"profile refused token", [&] { stream_profile_worker(*config, nullptr, *proxy); }, "POST /stream/profile",
         FakeReply::json({}, 401), R"({"profile":null})", std::nullopt, false},
        {"profile error", [&] { stream_profile_worker(*config, nullptr, *proxy); }, "POST /stream/profile",
         FakeReply::json({{"message", "Profil incomplet"}}, 422), R"({"profile":null})", "Profil incomplet", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy = std::make_shared<test::RecordingProxy>();
        site.clear_requests();
        site.reply(c.route, c.reply);
        c.run();
        auto reqs = site.requests(c.route);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].body, c.body);
        EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
        auto events = proxy->events();
        if (!c.toast) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_TRUE(std::holds_alternative<ev::Unlinked>(events[0]));
            continue;
        }
        auto toasts = proxy->of<ev::Toast>();
        ASSERT_EQ(toasts.size(), 1u);
        EXPECT_THAT(toasts[0].text, ::testing::StartsWith(*c.toast));
        EXPECT_EQ(toasts[0].ok, c.ok);
        if (c.ok) {
            // The stream information comes first, whole.
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(std::get<ev::StreamInfo>(events[0]).info, nlohmann::json::parse(c.reply.body));
        } else {
            EXPECT_EQ(events.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace tarvo
