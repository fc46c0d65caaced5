/*
 * Tests clip removal from the site against a fake site and a recording event proxy. A clip whose
 * entry holds a site id gets one authenticated DELETE; on success its library entry keeps title,
 * trigger and game but loses clip_id and url. A clip with id 0, or with no entry, sends nothing
 * and is still reported as removed. Refusals, a refused token and an unreachable site leave
 * library.json byte for byte as it was. In the cases that check all events, there are two: a toast
 * (or Unlinked) first, then RefreshState.
 */
#include "library/unpublish.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../site/site_fixture.h"
#include "library/library.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeReply;

// Each test starts from one clip file on disk and the token "tok-42"; publish writes the library
// entry that the removal then works on.
class UnpublishTest : public test::SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        fs::create_directories(clips_);
        // The file is written before any entry is recorded, since an entry whose file is missing
        // is dropped by a later update.
        test::write_file(clip_, "mp4");
        // The DELETE must carry this token as "Bearer tok-42".
        set_token("tok-42");
    }

    // ASSERT_TRUE inside a void helper returns only from the helper, so a failed update does not
    // stop the calling test by itself.
    void publish(int64_t id, const std::string& url) {
        ASSERT_TRUE(update_entry(clip_.string(), [&](Entry& e) {
                        e.title = "Beau tir";
                        e.trigger = "kill";
                        e.game = "Skarnel";
                        // A clip_id of 0 marks a clip never uploaded: the second test shows no
                        // request is sent for it.
                        e.clip_id = id;
                        e.url = url;
                    }).ok());
    }

    fs::path clips_ = tmp_.path() / "clips";
    fs::path clip_ = clips_ / "Skarnel 2025-03-09 21-07-05.mp4";
};

TEST_F(UnpublishTest, ASiteClipIsDeletedAndForgotten) {
    publish(42, "https://orvane.example/clips/42");

    // unpublish_clip runs on the caller's thread, so the requests and events below are complete
    // when it returns.
    unpublish_clip(*proxy, clip_.string(), *config);

    auto deletes = site.requests();
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].method, "DELETE");
    EXPECT_EQ(deletes[0].path, std::string(test::kApiNamespace) + "/clipper/clips/42");
    EXPECT_EQ(deletes[0].header("Authorization"), "Bearer tok-42");
    EXPECT_EQ(deletes[0].header("User-Agent"), "TarvoStudio/1.7.1");
    // Only clip_id and url are reset, to 0 and empty; title, trigger and game are kept.
    EXPECT_EQ(find_entry(clip_.string()), (Entry{clip_.string(), "Beau tir", "kill", 0, "", "Skarnel"}));

    auto events = proxy->events();
    ASSERT_EQ(events.size(), 2u);
    const auto& toast = std::get<ev::Toast>(events[0]);
    EXPECT_EQ(toast.text, "Clip retiré de ta fiche.");
    EXPECT_TRUE(toast.ok);
    EXPECT_TRUE(std::holds_alternative<ev::RefreshState>(events[1]));
}

TEST_F(UnpublishTest, AClipNeverUploadedSendsNothingAndLosesAHandWrittenUrl) {
    // Id 0 with a url: the url goes even though the site is never asked.
    publish(0, "https://orvane.example/clips/7");
    const std::string unknown = (clips_ / "inconnu.mp4").string();

    unpublish_clip(*proxy, clip_.string(), *config);
    // A path with neither a library entry nor a file on disk.
    unpublish_clip(*proxy, unknown, *config);

    EXPECT_TRUE(site.requests().empty());
    EXPECT_EQ(find_entry(clip_.string()).url, "");
    EXPECT_EQ(find_entry(clip_.string()).title, "Beau tir");
    {
        std::lock_guard lock(library_lock());
        auto entries = load_library();
        ASSERT_EQ(entries.size(), 2u);
        // The unknown path is appended after clip_'s entry, hence index 1.
        EXPECT_EQ(entries[1], blank_entry(unknown));  // saved, its file is missing: the next update drops it
    }
    auto toasts = proxy->of<ev::Toast>();
    ASSERT_EQ(toasts.size(), 2u);
    for (const auto& t : toasts) EXPECT_EQ(t.text, "Clip retiré de ta fiche.");
    // Both calls report success and ask for a refresh, though neither reached the site.
    EXPECT_EQ(proxy->of<ev::RefreshState>().size(), 2u);
}

TEST_F(UnpublishTest, SiteRefusalsLeaveTheLibraryAsItWas) {
    struct Case {
        std::string name;
        FakeReply reply;
        std::string toast;
    };
    const Case cases[] = {
        {"404 with a message", FakeReply::json({{"code", "x"}, {"message", "Clip inconnu."}}, 404),
         "Impossible de retirer le clip : Clip inconnu."},
        {"500 without JSON", FakeReply::raw(500, "<h1>oops</h1>"), "Impossible de retirer le clip : Erreur 500 du site"},
    };
    publish(42, "https://orvane.example/clips/42");
    // Snapshot taken after publish; every refusal below is compared against it byte for byte.
    const std::string before = test::read_file(data() / "library.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The {} in the route matches any id, so this reply answers the DELETE for 42.
        site.reply("DELETE /clipper/clips/{}", c.reply);
        // A fresh proxy per case, so each case counts only its own events.
        test::RecordingProxy events;
        unpublish_clip(events, clip_.string(), *config);
        auto all = events.events();
        ASSERT_EQ(all.size(), 2u);
        const auto& toast = std::get<ev::Toast>(all[0]);
        EXPECT_EQ(toast.text, c.toast);
        EXPECT_FALSE(toast.ok);
        EXPECT_TRUE(std::holds_alternative<ev::RefreshState>(all[1]));
        EXPECT_EQ(test::read_file(data() / "library.json"), before);
    }

    // A refused token: Unlinked instead of a toast.
    site.reply("DELETE /clipper/clips/{}", FakeReply::json({{"message", "jeton"}}, 401));
    // A 401 sends Unlinked in place of the toast; RefreshState still follows.
    test::RecordingProxy unlinked;
    unpublish_clip(unlinked, clip_.string(), *config);
    auto all = unlinked.events();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ev::Unlinked>(all[0]));
    EXPECT_TRUE(std::holds_alternative<ev::RefreshState>(all[1]));
    EXPECT_EQ(test::read_file(data() / "library.json"), before);

    // The site out of reach.
    site.stop();
    test::RecordingProxy offline;
    unpublish_clip(offline, clip_.string(), *config);
    auto toasts = offline.of<ev::Toast>();
    ASSERT_EQ(toasts.size(), 1u);
    // Only the prefix is fixed; the text inside the parentheses comes from the transport.
    EXPECT_EQ(toasts[0].text.rfind("Impossible de retirer le clip : Connexion impossible à orvane (", 0), 0u)
        << toasts[0].text;
    EXPECT_EQ(test::read_file(data() / "library.json"), before);
}

TEST_F(UnpublishTest, AFailedLibrarySaveIsNotToldAsARemoval) {
    publish(42, "https://orvane.example/clips/42");
    // A directory in the way of library.tmp makes the library save fail.
    fs::create_directories(data() / "library.tmp" / "blocker");

    unpublish_clip(*proxy, clip_.string(), *config);

    // The DELETE still went out: the save is attempted only after the site answered.
    EXPECT_EQ(site.requests().size(), 1u);
    auto toasts = proxy->of<ev::Toast>();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].text, "Enregistrement de la bibliothèque impossible : Is a directory (os error 21)");
    EXPECT_FALSE(toasts[0].ok);
    // The entry keeps id 42 although the site has removed the clip.
    EXPECT_EQ(find_entry(clip_.string()).clip_id, 42);
    EXPECT_NE(test::read_file(data() / "tarvostudio.log").find("Enregistrement de la bibliothèque impossible"),
              std::string::npos);
}

TEST_F(UnpublishTest, TheThreadReportsThroughTheProxy) {
    publish(42, "u");
    // The thread shares proxy and config through their pointers; wait_for(2) fails the test if two
    // events do not arrive.
    spawn_unpublish_thread(proxy, clip_.string(), config);
    ASSERT_TRUE(proxy->wait_for(2));
    EXPECT_TRUE(std::holds_alternative<ev::RefreshState>(proxy->events()[1]));
    EXPECT_EQ(find_entry(clip_.string()).clip_id, 0);
}

}  // namespace
}  // namespace tarvo
