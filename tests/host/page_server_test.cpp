/*
 * Calls serve_page_request, the function behind the local page's HTTP routes, directly with a
 * target and an optional Range header, then reads status, headers and body. Fixed routes match the
 * exact path and ignore any query; /clip serves only MP4 files directly in the clips folder,
 * /overlay only plain image names in the overlays folder, and /preview serves the latest stored
 * image while recording that one is wanted and at what width. The home and folders are shared
 * within the process, so setups remove old links before making them again and the next-image test
 * clears the slot first.
 */
#include "host/page_server.h"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "host/embedded_ui.h"
#include "studio/overlays.h"
#include "studio/preview_slot.h"
#include "test_home.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::uri_component;

// The page and the logo as they are in the source tree.
fs::path source_ui() { return fs::path(TARVO_SOURCE_DIR) / "ui"; }

// Every answer of these routes, error or not, carries a content type and no-store caching; the
// ASSERTs stop before a missing header is dereferenced.
void expect_text(const PageResponse& r, int status, const std::string& type, const std::string& body,
                 const std::string& what) {
    EXPECT_EQ(r.status, status) << what;
    ASSERT_NE(r.header("content-type"), nullptr) << what;
    EXPECT_EQ(*r.header("content-type"), type) << what;
    ASSERT_NE(r.header("cache-control"), nullptr) << what;
    EXPECT_EQ(*r.header("cache-control"), "no-store") << what;
    EXPECT_EQ(r.body, body) << what;
}

// Only the exact paths /, the empty path, /index.html, /logo.png and /chat match, whatever query
// follows; other case, a trailing slash, a double slash or dot segments give 404.
TEST(PageServer, FixedRoutesByExactPath) {
    // Sets up the shared home before any route reads from it.
    test::shared_home();
    const std::string page = test::read_file(TARVO_EMBEDDED_PAGE);
    const std::string logo = test::read_file(source_ui() / "logo.png");
    ASSERT_FALSE(page.empty());
    const struct {
        std::string target;
        int status;
        std::string type, body;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8", page},
        {"", 200, "text/html; charset=utf-8", page},
        {"?x=1", 200, "text/html; charset=utf-8", page},
        {"/index.html", 200, "text/html; charset=utf-8", page},
        {"/index.html?t=5&f=/etc/passwd", 200, "text/html; charset=utf-8", page},
        {"/logo.png", 200, "image/png", logo},
        {"/chat?t=1718000000000", 200, "application/json", R"({"channel":"","connected":false,"msgs":[]})"},
        {"/INDEX.HTML", 404, "text/plain", "introuvable"},
        {"/index.htm", 404, "text/plain", "introuvable"},
        {"/chat/", 404, "text/plain", "introuvable"},
        {"//", 404, "text/plain", "introuvable"},
        {"/../index.html", 404, "text/plain", "introuvable"},
        {"/logo.png/", 404, "text/plain", "introuvable"},
    };
    for (const auto& c : cases) expect_text(serve_page_request(c.target, std::nullopt), c.status, c.type, c.body, c.target);
}

class ClipRoute : public ::testing::Test {
protected:
    // The folders are shared by tests, and create_symlink fails when the name already exists, so
    // old links are removed first.
    void SetUp() override {
        clips_ = test::shared_clips();
        outside_ = test::shared_home() / "elsewhere";
        fs::create_directories(outside_);
        fs::create_directories(clips_ / "sub");
        // A folder with an mp4 name, to show that the route wants a regular file.
        fs::create_directories(clips_ / "dir.mp4");
        test::write_file(clips_ / "a b.mp4", "0123456789");
        test::write_file(clips_ / "LOUD.MP4", "LOUD");
        test::write_file(clips_ / "notes.txt", "notes");
        test::write_file(clips_ / "sub" / "deep.mp4", "deep");
        test::write_file(outside_ / "secret.mp4", "secret");
        test::write_file(clips_.parent_path() / "parent.mp4", "parent");
        std::error_code ec;
        fs::remove(clips_ / "link.mp4", ec);
        fs::remove(clips_ / "alias.mp4", ec);
        // One link leads out of the folder and one to a clip inside it; the cases below show only
        // the inner one is served.
        fs::create_symlink(outside_ / "secret.mp4", clips_ / "link.mp4");
        fs::create_symlink(clips_ / "a b.mp4", clips_ / "alias.mp4");
    }
    PageResponse clip(const std::string& query, std::optional<std::string_view> range = std::nullopt) {
        return serve_page_request("/clip" + query, range);
    }
    // Percent-encodes the path, which contains a space, as the f parameter.
    std::string f(const fs::path& p) { return "?f=" + uri_component(p.string()); }

    fs::path clips_, outside_;
};

// The path is normalised before the check, so a doubled slash or a sub/.. detour still serves the
// clip, and MP4 matches in any case. Only the first f counts and other parameters are ignored; a
// relative name, a missing file, a folder, a nested clip, an outside file or an outer link all
// give 403.
TEST_F(ClipRoute, ServesOnlyRegularMp4FilesDirectlyInTheClipsFolder) {
    const std::string a = clips_ / "a b.mp4";
    const struct {
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {f(a), 200, "0123456789"},
        {"?f=" + uri_component(clips_.string() + "//a b.mp4"), 200, "0123456789"},
        {"?f=" + uri_component(clips_.string() + "/sub/../a b.mp4"), 200, "0123456789"},
        {f(clips_ / "LOUD.MP4"), 200, "LOUD"},
        {f(clips_ / "alias.mp4"), 200, "0123456789"},
        {"?x=1&f=" + uri_component(a) + "&f=" + uri_component((clips_ / "notes.txt").string()), 200, "0123456789"},
        {"?f=" + uri_component((clips_ / "notes.txt").string()) + "&f=" + uri_component(a), 403, "interdit"},
        {"", 403, "interdit"},
        {"?", 403, "interdit"},
        {"?f=", 403, "interdit"},
        {"?g=" + uri_component(a), 403, "interdit"},
        {f(clips_ / "notes.txt"), 403, "interdit"},
        {f(clips_ / "missing.mp4"), 403, "interdit"},
        {f(clips_ / "dir.mp4"), 403, "interdit"},
        {f(clips_ / "sub" / "deep.mp4"), 403, "interdit"},
        {f(outside_ / "secret.mp4"), 403, "interdit"},
        {f(clips_ / "link.mp4"), 403, "interdit"},
        {"?f=" + uri_component(clips_.string() + "/../parent.mp4"), 403, "interdit"},
        {"?f=a%20b.mp4", 403, "interdit"},
    };
    for (const auto& c : cases) {
        const PageResponse r = clip(c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
        if (c.status == 200) {
            ASSERT_NE(r.header("content-type"), nullptr);
            EXPECT_EQ(*r.header("content-type"), "video/mp4");
        } else {
            ASSERT_NE(r.header("content-type"), nullptr);
            EXPECT_EQ(*r.header("content-type"), "text/plain");
        }
    }
}

TEST_F(ClipRoute, PassesTheRangeHeaderToTheClipServer) {
    const std::string q = f(clips_ / "a b.mp4");
    const struct {
        std::optional<std::string> range;
        int status;
        std::string body, content_range;
    } cases[] = {
        {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=\t2-5", 200, "0123456789", ""},            // tab is allowed through, then not a range
        {std::string("bytes=2-5\x01", 10), 200, "0123456789", ""},  // control byte: no range at all
        {"bytes=2-5\xC3\xA9", 200, "0123456789", ""},
        {"bytes=10-", 416, "", "bytes */10"},
        {std::nullopt, 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
        const PageResponse r = clip(q, c.range ? std::optional<std::string_view>(*c.range) : std::nullopt);
        const std::string what = c.range.value_or("(none)");
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.body, c.body) << what;
        const std::string* cr = r.header("content-range");
        EXPECT_EQ(cr ? *cr : "", c.content_range) << what;
    }
}

// Only a bare file name is looked up in the overlays folder, and its extension, in any case, sets
// the image type. Separators, a drive colon, NUL, newline, dot segments, a non-image extension or
// an empty name give 403; a missing name or a folder gives 404.
TEST(PageServer, OverlayImagesByPlainNameOnly) {
    test::shared_home();
    const fs::path dir = overlays_dir();
    ASSERT_TRUE(fs::is_directory(dir));
    test::write_file(dir / "Logo.PNG", "png-bytes");
    test::write_file(dir / "photo.jpeg", "jpeg-bytes");
    test::write_file(dir / "anim.gif", "gif");
    test::write_file(dir / "w.webp", "webp");
    test::write_file(dir / "notes.txt", "text");
    fs::create_directories(dir / "folder.png");
    test::write_file(test::shared_home() / "outside.png", "outside");
    std::error_code ec;
    fs::remove(dir / "link.png", ec);
    fs::remove(dir / "inner.png", ec);
    fs::create_symlink(test::shared_home() / "outside.png", dir / "link.png");
    fs::create_symlink(dir / "Logo.PNG", dir / "inner.png");
    const struct {
        std::string query;
        int status;
        std::string type, body;
    } cases[] = {
        {"?f=Logo.PNG", 200, "image/png", "png-bytes"},
        {"?f=photo.jpeg", 200, "image/jpeg", "jpeg-bytes"},
        {"?t=1&f=anim.gif", 200, "image/gif", "gif"},
        {"?f=w.webp", 200, "image/webp", "webp"},
        {"?f=missing.png", 404, "text/plain", "introuvable"},
        {"?f=folder.png", 404, "text/plain", "introuvable"},
        {"?f=notes.txt", 403, "text/plain", "interdit"},
        {"?f=png", 404, "text/plain", "introuvable"},  // the whole name is its extension
        {"", 403, "text/plain", "interdit"},
        {"?f=", 403, "text/plain", "interdit"},
        {"?f=..%2F..%2Foutside.png", 403, "text/plain", "interdit"},
        {"?f=../outside.png", 403, "text/plain", "interdit"},
        {"?f=a%5Cb.png", 403, "text/plain", "interdit"},
        {"?f=c%3Ab.png", 403, "text/plain", "interdit"},
        {"?f=a%00.png", 403, "text/plain", "interdit"},
        {"?f=a%0A.png", 403, "text/plain", "interdit"},
        {"?f=..", 403, "text/plain", "interdit"},
        // Links are never followed, wherever they lead.
        {"?f=link.png", 403, "text/plain", "interdit"},
        {"?f=inner.png", 403, "text/plain", "interdit"},
    };
    for (const auto& c : cases)
        expect_text(serve_page_request("/overlay" + c.query, std::nullopt), c.status, c.type, c.body, c.query);
}

TEST(PageServer, PreviewAnswersNoContentUntilAnImageExistsAndMarksItWanted) {
    // Nothing has asked for a preview yet in this process, so the flag starts false.
    EXPECT_FALSE(preview_wanted());
    expect_text(serve_page_request("/preview?t=1", std::nullopt), 204, "text/plain", "", "before");
    EXPECT_TRUE(preview_wanted());
    preview_slot().store({"\xFF\xD8jpeg", "image/jpeg"});
    expect_text(serve_page_request("/preview?t=2", std::nullopt), 200, "image/jpeg", "\xFF\xD8jpeg", "after");

    // The page says at which width it shows the preview; a request without
    // a usable width leaves the last one.
    const struct {
        const char* target;
        uint32_t width;
    } widths[] = {
        {"/preview?t=3&w=711", 711}, {"/preview?w=1280&t=4", 1280}, {"/preview?t=5", 1280},
        {"/preview?t=6&w=0", 1280},  {"/preview?t=7&w=7a1", 1280},  {"/preview?t=8&w=", 1280},
        {"/preview?t=9&w=123456", 1280}, {"/preview?t=10&ww=300", 1280}, {"/preview?w=-5", 1280},
        {"/preview?t=11&w=300", 300},
    };
    for (const auto& c : widths) {
        serve_page_request(c.target, std::nullopt);
        EXPECT_EQ(preview_slot().shown_width(), c.width) << c.target;
    }
}

// The page's loop asks with "next=1": the image it has not had comes at once,
// the next one only once stored (a wait that is not woken hangs the test:
// kPreviewNextWait is far longer than a store from another thread takes).
TEST(PageServer, PreviewWithNextWaitsForANewerImage) {
    const struct {
        std::optional<std::string> query;
        bool next;
    } queries[] = {
        {"next=1", true},  {"t=5&next=1&w=300", true}, {"next=0", false}, {"next=", false},
        {"next", false},   {"nextx=1", false},         {"xnext=1", false}, {"next=11", false},
        {std::nullopt, false},
    };
    // next is set only by the exact parameter next=1, anywhere in the query.
    for (const auto& c : queries) EXPECT_EQ(preview_next_parameter(c.query), c.next) << c.query.value_or("(none)");

    preview_slot().clear_image();  // whatever an earlier test of this process stored
    expect_text(serve_page_request("/preview?t=1&next=1", std::nullopt), 204, "text/plain", "", "no image");
    preview_slot().store({"\xFF\xD8one", "image/jpeg"});
    expect_text(serve_page_request("/preview?t=2", std::nullopt), 200, "image/jpeg", "\xFF\xD8one", "plain");
    // A plain request does not count as having had the image, so next=1 still returns it at once.
    expect_text(serve_page_request("/preview?t=3&next=1", std::nullopt), 200, "image/jpeg", "\xFF\xD8one", "first");
    // Asks for the next image on another thread; that call blocks until the store below and then
    // gets the second image.
    auto later = std::async(std::launch::async, [] { return serve_page_request("/preview?t=4&next=1", std::nullopt); });
    preview_slot().store({"\xFF\xD8two", "image/jpeg"});
    expect_text(later.get(), 200, "image/jpeg", "\xFF\xD8two", "next");
}

// The page and logo built into the program are byte for byte the files of the source tree.
TEST(PageServer, EmbeddedDataMatchesTheSourceFiles) {
    EXPECT_EQ(std::string(embedded_page()), test::read_file(TARVO_EMBEDDED_PAGE));
    EXPECT_EQ(std::string(embedded_logo()), test::read_file(source_ui() / "logo.png"));
}

}  // namespace
}  // namespace tarvo
