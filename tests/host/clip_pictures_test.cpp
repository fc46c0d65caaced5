// The card pictures of the clip list, asked of the loopback listener as the
// page asks them, checked with ffmpeg's own tools.
#include "host/clip_pictures.h"

#include <filesystem>
#include <numeric>
#include <string>

#include <gtest/gtest.h>

#include "host/clip_http_listener.h"
#include "library/library.h"
#include "test_home.h"
#include "testkit/test_clip.h"
#include "testkit/testkit.h"
#include "x_windows.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::run_tool;
using test::uri_component;

// Counts ffmpeg as present when the shell's command -v lookup prints anything for the two tool
// names. The tests that decode pictures gate on it through TARVO_REQUIRE_PEER.
bool have_ffmpeg() { return !run_tool("command -v ffmpeg ffprobe").empty(); }

// An H.264 clip of `seconds` from one of ffmpeg's patterns.
void make_clip(const fs::path& path, const std::string& pattern, const std::string& seconds) {
    // No tone is asked for, so the clip has no sound. A fatal assertion here returns from
    // make_clip only, not from the calling test. *failed is streamed only when the assertion
    // fails, which is when it holds the reason.
    const auto failed = test::make_test_clip(path, {.pattern = pattern, .seconds = seconds, .tone_hz = std::nullopt});
    ASSERT_FALSE(failed) << *failed;
}

// status stays 0 and type stays empty when ask finds no status line or no content-type header,
// which fails the callers' checks.
struct Picture {
    int status = 0;
    std::string type, body;
};

// Sends one raw request through answer_clip_http the way the page does. The same string serves as
// the first path segment and as the secret argument, f is the URI-escaped clip path, and v is a
// fixed value. The reply is then split by hand into status, type and body.
Picture ask(const fs::path& clip, const std::string& method = "GET") {
    const std::string secret = "0123456789abcdef0123456789abcdef";
    const std::string raw = answer_clip_http(method + " /" + secret + "/picture?f=" + uri_component(clip.string()) +
                                                 "&v=1-2 HTTP/1.1\r\nHost: x\r\n\r\n",
                                             true, secret)
                                .bytes;
    Picture p;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return p;
    // "HTTP/1.1 " is 9 characters, so the three status digits start at offset 9: "HTTP/1.1 404
    // ..." gives 404.
    p.status = std::stoi(raw.substr(9, 3));
    const auto type = raw.find("content-type: ");
    // Only a header found before the blank line counts, so bytes in the body are never read as the
    // header. 14 is the length of "content-type: ", which is matched in lower case.
    if (type != std::string::npos && type < end) p.type = raw.substr(type + 14, raw.find("\r\n", type) - type - 14);
    p.body = raw.substr(end + 4);
    return p;
}

// What ffprobe reads in a picture: "codec,width,height".
std::string probe(const std::string& jpeg) {
    // probe and brightness overwrite the same file, so each call reads only the picture it was
    // just given.
    const fs::path file = test::shared_home() / "picture.jpg";
    test::write_file(file, jpeg);
    std::string out = run_tool("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                               file.string() + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The mean brightness (0 to 255) of the picture as ffmpeg decodes it.
double brightness(const std::string& jpeg) {
    const fs::path file = test::shared_home() / "picture.jpg";
    test::write_file(file, jpeg);
    // rawvideo with pix_fmt gray writes one byte per pixel to stdout, so the mean of those bytes
    // is the mean brightness.
    const std::string gray = run_tool("ffmpeg -nostdin -v error -i '" + file.string() + "' -f rawvideo -pix_fmt gray -");
    // A picture ffmpeg cannot decode gives no bytes and reads as 0, which fails every lower bound
    // used here.
    if (gray.empty()) return 0;
    const double sum = std::accumulate(gray.begin(), gray.end(), 0.0,
                                       [](double a, char c) { return a + static_cast<unsigned char>(c); });
    return sum / static_cast<double>(gray.size());
}

TEST(ClipPictures, ShowsEachClipScaledDownToCardSize) {
    TARVO_REQUIRE_PEER(have_ffmpeg(), "ffmpeg");
    const fs::path clips = test::shared_clips();
    // Each case gives the clip name, the ffmpeg source filter and length that make the clip, and
    // the "width,height" ffprobe must read from its picture. Every expected size fits within 320
    // by 180; 1280x720 gives exactly 320,180.
    const struct {
        std::string name, pattern, seconds, size;
    } cases[] = {
        {"Picture wide 2024-06-01 10-00-00.mp4", "testsrc2=size=1280x720:rate=30", "2", "320,180"},
        // Taller than a card: fits the height.
        {"Picture tall 2024-06-01 10-00-01.mp4", "testsrc2=size=360x640:rate=30", "2", "100,180"},
        // Smaller than a card: never blown up.
        {"Picture small 2024-06-01 10-00-02.mp4", "testsrc2=size=160x90:rate=30", "2", "160,90"},
        // Shorter than a second: its last picture.
        {"Picture short 2024-06-01 10-00-03.mp4", "smptehdbars=size=640x360:rate=30", "0.4", "320,180"},
    };
    for (const auto& c : cases) {
        make_clip(clips / c.name, c.pattern, c.seconds);
        const Picture p = ask(clips / c.name);
        // The test stops at the first clip not answered 200 and prints the body, so the error text
        // shows.
        ASSERT_EQ(p.status, 200) << c.name << p.body;
        EXPECT_EQ(p.type, "image/jpeg") << c.name;
        EXPECT_EQ(probe(p.body), "mjpeg," + c.size) << c.name;
        EXPECT_GT(brightness(p.body), 40) << c.name << ": a picture, not a black box";
        // A HEAD request for the same clip gets the same status and no body.
        const Picture head = ask(clips / c.name, "HEAD");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.body, "");
    }
}

TEST(ClipPictures, DecodesEachVersionOfAClipOnce) {
    TARVO_REQUIRE_PEER(have_ffmpeg(), "ffmpeg");
    const fs::path clip = test::shared_clips() / "Picture kept 2024-06-02 10-00-00.mp4";
    make_clip(clip, "color=c=white:size=640x360:rate=30", "2");
    // clip_pictures_decoded counts for the whole process, so the test compares with the value read
    // here rather than with zero.
    const uint64_t before = clip_pictures_decoded();
    const Picture white = ask(clip);
    ASSERT_EQ(white.status, 200);
    EXPECT_GT(brightness(white.body), 200);
    // Asking twice returns identical bytes while the counter rises by one only, so the second
    // answer is not decoded again.
    EXPECT_EQ(ask(clip).body, white.body);
    EXPECT_EQ(clip_pictures_decoded(), before + 1);

    // Replaced by another clip under the same name (trimmed in place): a new
    // picture, decoded once too.
    make_clip(clip, "color=c=black:size=640x360:rate=30", "3");
    // The new file at the same path differs in colour and length (3 seconds instead of 2). The
    // expected before + 2 means it was decoded once more rather than served as the white picture.
    const Picture black = ask(clip);
    ASSERT_EQ(black.status, 200);
    EXPECT_LT(brightness(black.body), 30);
    EXPECT_EQ(ask(clip).body, black.body);
    EXPECT_EQ(clip_pictures_decoded(), before + 2);
}

// Needs no ffmpeg, because none of these requests yields a picture. The listed but unreadable clip
// gets 404 "pas d'image". Every other path gets 403 "interdit": a missing file, a .txt, a file
// outside the clips folder, one in a subfolder, one reached through "..", or an empty path.
TEST(ClipPictures, AnswersOnlyForPicturesOfListedClips) {
    const fs::path clips = test::shared_clips();
    test::write_file(clips / "Picture broken 2024-06-03 10-00-00.mp4", "not a movie");
    test::write_file(clips / "Picture text.txt", "text");
    test::write_file(test::shared_home() / "Picture elsewhere.mp4", "elsewhere");
    fs::create_directories(clips / "sub");
    test::write_file(clips / "sub" / "Picture inner.mp4", "inner");
    const struct {
        fs::path file;
        int status;
        std::string body;
    } cases[] = {
        {clips / "Picture broken 2024-06-03 10-00-00.mp4", 404, "pas d'image"},
        {clips / "Picture missing.mp4", 403, "interdit"},
        {clips / "Picture text.txt", 403, "interdit"},
        {test::shared_home() / "Picture elsewhere.mp4", 403, "interdit"},
        {clips / "sub" / "Picture inner.mp4", 403, "interdit"},
        {clips / ".." / "Picture elsewhere.mp4", 403, "interdit"},
        {"", 403, "interdit"},
    };
    for (const auto& c : cases) {
        const Picture p = ask(c.file);
        EXPECT_EQ(p.status, c.status) << c.file;
        EXPECT_EQ(p.body, c.body) << c.file;
    }
    // A broken file is not read again and again while it stays the same.
    const uint64_t before = clip_pictures_decoded();
    ask(clips / "Picture broken 2024-06-03 10-00-00.mp4");
    // Equality with the count read just before shows that this request started no decode.
    EXPECT_EQ(clip_pictures_decoded(), before);
    // Without the secret, nothing.
    const std::string raw = answer_clip_http("GET /picture?f=" + uri_component((clips / "Picture broken 2024-06-03 10-00-00.mp4").string()) +
                                                 " HTTP/1.1\r\nHost: x\r\n\r\n",
                                             true, "0123456789abcdef0123456789abcdef")
                                .bytes;
    // A path without the leading segment gets 404, even for a listed clip, unlike the 403 given to
    // refused files above.
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 404 ")) << raw.substr(0, 40);
}

// OBS's replays: H.264 and AAC in Matroska ("Replay … .mkv", OBS's default),
// in OBS's own folder. Once the library knows one, its card shows its picture
// and the player gets it with the type of its container; a Matroska file the
// library does not know, or a link, stays closed.
TEST(ClipPictures, OBSReplaysInMatroskaShowTheirPictureAndPlay) {
    TARVO_REQUIRE_PEER(have_ffmpeg(), "ffmpeg");
    // The replays sit outside the clips folder, in a folder whose name has an accented letter, so
    // f carries escaped UTF-8.
    const fs::path folder = test::shared_home() / "Vidéos OBS";
    fs::create_directories(folder);
    const fs::path replay = folder / "Replay 2026-12-15 18-00-00.mkv";
    const fs::path unknown = folder / "Replay 2026-12-15 18-00-30.mkv";
    const fs::path link = folder / "Replay 2026-12-15 18-01-00.mkv";
    test::TestClipSpec spec;  // H.264 and AAC, as OBS records them
    spec.pattern = "testsrc2=size=1280x720:rate=30";
    spec.seconds = "2";
    // Both files are removed first because the shared home may still hold them from an earlier
    // run; fs::remove on a missing file just returns false.
    for (const fs::path& p : {replay, unknown}) {
        fs::remove(p);
        const auto failed = test::make_test_clip(p, spec);
        ASSERT_FALSE(failed) << *failed;
    }
    // create_symlink throws when the link already exists, hence the remove before it.
    fs::remove(link);
    fs::create_symlink(replay, link);
    // Checks that the file really is Matroska, so the content-type check below tests the
    // container.
    ASSERT_EQ(run_tool("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '" + replay.string() + "'"),
              "matroska,webm\n");
    // The replay and the link are recorded in the library, but unknown never is. The link is still
    // refused below, so being recorded is not enough for a symlink.
    ASSERT_TRUE(record_clip(replay.string(), "hotkey", "", "").ok());
    ASSERT_TRUE(record_clip(link.string(), "hotkey", "", "").ok());

    const Picture p = ask(replay);
    ASSERT_EQ(p.status, 200) << p.body;
    EXPECT_EQ(p.type, "image/jpeg");
    EXPECT_EQ(probe(p.body), "mjpeg,320,180");
    EXPECT_GT(brightness(p.body), 40) << "a picture, not a black box";

    const std::string secret = "0123456789abcdef0123456789abcdef";
    // clip_head sends a GET, not a HEAD, with "Range: bytes=0-" to the clip route, and returns the
    // whole raw reply.
    const auto clip_head = [&](const fs::path& clip) {
        return answer_clip_http("GET /" + secret + "/clip?f=" + uri_component(clip.string()) +
                                    " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-\r\n\r\n",
                                true, secret)
            .bytes;
    };
    const std::string head = clip_head(replay);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 206")) << head;
    EXPECT_NE(head.find("content-type: video/x-matroska\r\n"), std::string::npos) << head;
    // An open range covers the whole file: for a 1000-byte file the header reads "bytes 0-999/"
    // followed by the total.
    EXPECT_NE(head.find("content-range: bytes 0-" + std::to_string(fs::file_size(replay) - 1) + "/"), std::string::npos)
        << head;

    for (const fs::path& refused : {unknown, link}) {
        SCOPED_TRACE(refused.string());
        EXPECT_EQ(ask(refused).status, 403);
        EXPECT_TRUE(clip_head(refused).starts_with("HTTP/1.1 403")) << clip_head(refused);
    }
}

}  // namespace
}  // namespace tarvo
