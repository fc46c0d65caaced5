/*
 * Runs the pairing, profile-page and unlinking workers against a scripted fake site and checks
 * what each leaves behind: the shared settings, the saved settings file, the events sent through
 * the recording proxy, the pages opened and the requests the site received. The fixture gives
 * every test a pair reply with a code, a secret and an https address, which single cases override.
 * Each worker runs on the test thread, except in the last test, where spawn_pairing runs it
 * elsewhere and the test waits on the proxy.
 */
#include "site/pairing.h"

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

class PairingTest : public test::SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        site.reply("POST /clipper/pair",
                   FakeReply::json({{"code", "K7Q2"}, {"secret", "s3cr3t"}, {"url", "https://orvane.fr/connexion?c=K7Q2"}}));
    }
    // Collects only ev::Notice texts and skips ev::PairingNotice, so the cases below can expect
    // exactly one entry whatever the worker sent before its ending.
    std::vector<std::string> notices() const {
        std::vector<std::string> out;
        for (const auto& e : proxy->events()) {
            if (auto* n = std::get_if<ev::Notice>(&e)) out.push_back(n->text);
        }
        return out;
    }
};

TEST_F(PairingTest, LinksAfterPendingPolls) {
    {
        // A link is already stored, so the test shows that pairing replaces it.
        std::lock_guard lock(config->mutex());
        config->locked().token = "old-token";
        config->locked().name = "Ancien";
    }
    site.script("POST /clipper/pair/poll",
                {FakeReply::json({{"status", "pending"}}), FakeReply::json({{"status", "pending"}}),
                 FakeReply::json({{"status", "linked"}, {"token", "new-token"}, {"steamid", "7656"}, {"name", "Kiro"}})});

    // Two pending polls, then the linked one, so the worker returns only after the third poll.
    pairing_worker(*config, *proxy, sleeper);

    Config c = config->snapshot();
    EXPECT_EQ(c.token, "new-token");
    EXPECT_EQ(c.steamid, "7656");
    EXPECT_EQ(c.name, "Kiro");
    std::string saved = test::read_file(data() / "config.json");
    EXPECT_THAT(saved, HasSubstr("\"Kiro\""));
    EXPECT_THAT(saved, HasSubstr("\"7656\""));

    auto events = proxy->events();
    // Exactly two events: the pending polls send none, only the code message and then the link.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<ev::PairingNotice>(events[0]).text, "Connecte-toi avec Steam dans ton navigateur (code K7Q2).");
    EXPECT_EQ(std::get<ev::Linked>(events[1]).name, "Kiro");
    EXPECT_THAT(browser.texts(), ElementsAre("https://orvane.fr/connexion?c=K7Q2"));

    auto pair = site.requests("POST /clipper/pair");
    ASSERT_EQ(pair.size(), 1u);
    // Pairing starts with an empty JSON object and no Authorization header even though a token is
    // stored; each poll sends back the code and secret from the pair reply, also without that
    // header.
    EXPECT_EQ(pair[0].body, "{}");
    EXPECT_EQ(pair[0].header_count("Authorization"), 0u);
    auto polls = site.requests("POST /clipper/pair/poll");
    ASSERT_EQ(polls.size(), 3u);
    for (const auto& p : polls) {
        EXPECT_EQ(p.body, R"({"code":"K7Q2","secret":"s3cr3t"})");
        EXPECT_EQ(p.header_count("Authorization"), 0u);
    }
    // One 2-second sleep comes before each of the three polls, the first one included.
    EXPECT_THAT(sleeper.sleeps(), ElementsAre(2000ms, 2000ms, 2000ms));
}

TEST_F(PairingTest, EndingsWithoutLink) {
    struct Case {
        const char* name;
        FakeReply pair;
        FakeReply poll;
        std::string notice;
        size_t polls;
    };
    const FakeReply good_pair =
        FakeReply::json({{"code", "K7Q2"}, {"secret", "s3cr3t"}, {"url", "https://orvane.fr/connexion"}});
    // A failed pair request ends before any poll: a 401 asks the user to relink, other errors show
    // the site's message. An error poll, or linked without a non-empty token, ends after one poll
    // as an expired code. A non-JSON reply or a status differing only in case counts as still
    // pending, so the worker polls 300 times, which at 2 s apart is 600 s, before the time-out
    // notice.
    const Case cases[] = {
        {"pair refused", FakeReply::json({{"message", "Maintenance en cours"}}, 503), good_pair, "Maintenance en cours",
         0},
        {"pair unauthorised", FakeReply::json({}, 401), good_pair, "Appli non liée. Relie ton compte Steam.", 0},
        {"poll unauthorised", good_pair, FakeReply::json({}, 401), "Le code a expiré, recommence.", 1},
        {"poll server error", good_pair, FakeReply::raw(500, "<html>"), "Le code a expiré, recommence.", 1},
        // The site would wipe a working link: refused like an expired code.
        {"linked without token", good_pair, FakeReply::json({{"status", "linked"}, {"name", "Kiro"}}),
         "Le code a expiré, recommence.", 1},
        {"linked with empty token", good_pair, FakeReply::json({{"status", "linked"}, {"token", ""}}),
         "Le code a expiré, recommence.", 1},
        {"site unreadable while polling", good_pair, FakeReply::raw(200, "<html>pas du JSON</html>"),
         "Temps écoulé, recommence.", 300},
        {"status in other case", good_pair, FakeReply::json({{"status", "Linked"}, {"token", "t"}}),
         "Temps écoulé, recommence.", 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a working link, a fresh proxy and an empty request log, so no
        // event or request count leaks from the case before.
        set_token("working-token");
        proxy = std::make_shared<test::RecordingProxy>();
        site.clear_requests();
        site.reply("POST /clipper/pair", c.pair);
        site.reply("POST /clipper/pair/poll", c.poll);

        pairing_worker(*config, *proxy, sleeper);

        EXPECT_THAT(notices(), ElementsAre(c.notice));
        EXPECT_TRUE(proxy->of<ev::Linked>().empty());
        EXPECT_EQ(site.requests("POST /clipper/pair/poll").size(), c.polls);
        // Whatever the ending, the working token survives and no settings file is written.
        EXPECT_EQ(config->snapshot().token, "working-token");
        EXPECT_FALSE(std::filesystem::exists(data() / "config.json"));
    }
}

// Only an https text address is opened; a missing, plain http or non-text one opens the home page
// instead. A missing code does not stop pairing: the notice shows it empty.
TEST_F(PairingTest, SiteAddressesOpenOnlyOverHttps) {
    struct Case {
        const char* name;
        nlohmann::json pair;
        std::string opened;
        std::string notice;
    };
    const Case cases[] = {
        {"no url", {{"code", "AB12"}, {"secret", "s"}}, kSiteHomeUrl,
         "Connecte-toi avec Steam dans ton navigateur (code AB12)."},
        {"plain http url", {{"code", "AB12"}, {"secret", "s"}, {"url", "http://orvane.fr/connexion"}}, kSiteHomeUrl,
         "Connecte-toi avec Steam dans ton navigateur (code AB12)."},
        {"url not text", {{"code", "AB12"}, {"url", 5}}, kSiteHomeUrl,
         "Connecte-toi avec Steam dans ton navigateur (code AB12)."},
        {"no code", {{"secret", "s"}, {"url", "https://orvane.fr/c"}}, "https://orvane.fr/c",
         "Connecte-toi avec Steam dans ton navigateur (code )."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingBrowser opened;
        proxy = std::make_shared<test::RecordingProxy>();
        site.reply("POST /clipper/pair", FakeReply::json(c.pair));
        site.reply("POST /clipper/pair/poll", FakeReply::json({{"status", "linked"}, {"token", "t"}}));
        pairing_worker(*config, *proxy, sleeper);
        EXPECT_THAT(opened.texts(), ElementsAre(c.opened));
        ASSERT_EQ(proxy->of<ev::PairingNotice>().size(), 1u);
        EXPECT_EQ(proxy->of<ev::PairingNotice>()[0].text, c.notice);
    }
    // The last case had no code, so its poll sends an empty code with the secret from its pair
    // reply.
    auto polls = site.requests("POST /clipper/pair/poll");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back().body, R"({"code":"","secret":"s"})");
}

TEST_F(PairingTest, ProfilePageOpensTheSiteGivenHttpsAddressOrHome) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string opened;
    };
    const Case cases[] = {
        {"profile address", FakeReply::json({{"profile_url", "https://orvane.fr/joueur/kiro"}}),
         "https://orvane.fr/joueur/kiro"},
        {"no address", FakeReply::json({{"name", "Kiro"}}), kSiteHomeUrl},
        {"address not text", FakeReply::json({{"profile_url", true}}), kSiteHomeUrl},
        {"http address", FakeReply::json({{"profile_url", "http://orvane.fr/joueur/kiro"}}), kSiteHomeUrl},
        {"refused token", FakeReply::json({{"profile_url", "https://orvane.fr/x"}}, 401), kSiteHomeUrl},
        {"not json", FakeReply::raw(200, "<html>"), kSiteHomeUrl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingBrowser opened;
        site.reply("GET /clipper/me", c.reply);
        // The profile_url is opened only when it is https text; a missing or non-text address, an
        // http one, a refused token and a non-JSON body each open the home page, one page per
        // case.
        profile_page_worker("");
        EXPECT_THAT(opened.texts(), ElementsAre(c.opened));
    }
    auto reqs = site.requests("GET /clipper/me");
    // One lookup per case, and unlike pairing it carries exactly one Authorization header.
    ASSERT_EQ(reqs.size(), std::size(cases));
    EXPECT_EQ(reqs[0].header_count("Authorization"), 1u);
}

TEST_F(PairingTest, UnlinkingClearsOnlyTheToken) {
    {
        std::lock_guard lock(config->mutex());
        config->locked().token = "tok";
        config->locked().steamid = "7656";
        config->locked().name = "Kiro";
    }
    std::vector<std::string> relabelled;
    // The token is cleared while steamid and name stay; the callback gets the updated settings
    // (here the name with an empty token), the file is saved, and telling the user is left to the
    // caller.
    EXPECT_TRUE(unlink_account(*config, [&](const Config& c) { relabelled.push_back(c.name + "|" + c.token); }));
    Config c = config->snapshot();
    EXPECT_EQ(c.token, "");
    EXPECT_EQ(c.steamid, "7656");
    EXPECT_EQ(c.name, "Kiro");
    EXPECT_THAT(relabelled, ElementsAre("Kiro|"));
    EXPECT_TRUE(notifier.texts().empty()) << "the caller tells the user";
    EXPECT_TRUE(std::filesystem::exists(data() / "config.json"));

    // Already unlinked: nothing saved.
    std::filesystem::remove(data() / "config.json");
    // With the token already empty it returns false, skips the callback and writes nothing, which
    // the removal of the file above lets the test see.
    EXPECT_FALSE(unlink_account(*config, [&](const Config&) { relabelled.push_back("again"); }));
    EXPECT_EQ(relabelled.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(data() / "config.json"));
}

TEST_F(PairingTest, SpawnedPairingReportsThroughTheProxy) {
    site.reply("POST /clipper/pair", FakeReply::json({{"message", "Fermé"}}, 500));
    // The worker runs away from the test thread, so the test blocks on the proxy until its single
    // notice arrives.
    spawn_pairing(config, proxy);
    ASSERT_TRUE(proxy->wait_for(1));
    EXPECT_THAT(notices(), ElementsAre("Fermé"));
}

}  // namespace
}  // namespace tarvo
