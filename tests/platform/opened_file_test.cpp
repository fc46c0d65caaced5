// Files opened once and judged through the descriptor: links are never
// followed, the identity comes from the open file, and reads and the media
// probe see the file that was opened even once its name is given to another.
#include "platform/opened_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process_id.h"
#include "platform/video_file.h"
#include "testkit/test_clip.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using platform::OpenedFile;

std::string read_all(const OpenedFile& file, size_t size) {
    std::string out(size + 16, '\0');
    auto got = file.read_at(0, out);
    EXPECT_TRUE(got);
    out.resize(got ? *got : 0);
    return out;
}

TEST(OpenedFile, NoLinkIsFollowedOnTheWayToTheFile) {
    test::TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    fs::create_directories(dir / "real");
    test::write_file(dir / "real/clip.mkv", "octets");
    fs::create_symlink(dir / "real/clip.mkv", dir / "real/lien.mkv");
    fs::create_directory_symlink(dir / "real", dir / "dossier-lien");
    ASSERT_EQ(::mkfifo((dir / "tube.mkv").c_str(), 0600), 0);

    struct Case {
        const char* name;
        fs::path path;
        bool opens;
        bool regular;
    } cases[] = {
        {"a regular file", dir / "real/clip.mkv", true, true},
        {"a link to it", dir / "real/lien.mkv", false, false},
        {"the file through a linked folder", dir / "dossier-lien/clip.mkv", false, false},
        {"no such file", dir / "real/absent.mkv", false, false},
        // Opened at once (no writer awaited), then seen for what it is.
        {"a named pipe", dir / "tube.mkv", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = OpenedFile::open_no_links(c.path);
        ASSERT_EQ(file.ok(), c.opens) << (file ? "" : file.error().text());
        if (!c.opens) continue;
        auto id = file->state();
        ASSERT_TRUE(id);
        EXPECT_EQ(id->regular, c.regular);
        EXPECT_EQ(id->owner, current_user_id());
    }
}

TEST(OpenedFile, IdentityFollowsTheOpenFileAndReadsStayWithIt) {
    test::TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    const fs::path clip = dir / "clip.mkv";
    test::write_file(clip, "premier contenu");
    auto file = OpenedFile::open_no_links(clip);
    ASSERT_TRUE(file);
    const auto first = file->state();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 15u);
    EXPECT_EQ(first->links, 1u);
    auto named = platform::path_state(clip);
    ASSERT_TRUE(named);
    EXPECT_EQ(*named, *first);

    // A second name: same file, one more link.
    fs::create_hard_link(clip, dir / "second nom");
    EXPECT_EQ(file->state()->links, 2u);
    fs::remove(dir / "second nom");
    EXPECT_EQ(*file->state(), *first);

    // Another file put under the name: the descriptor still reads the first.
    test::write_file(dir / "autre", "le contenu d'un autre fichier");
    fs::rename(dir / "autre", clip);
    EXPECT_EQ(read_all(*file, 15), "premier contenu");
    EXPECT_NE(*platform::path_state(clip), *first);
    EXPECT_EQ(file->state()->links, 0u) << "the open file lost its only name";

    // Bytes added to the open file change its identity.
    auto again = OpenedFile::open_no_links(clip);
    ASSERT_TRUE(again);
    const auto before = again->state();
    std::ofstream(clip, std::ios::app) << " et la suite";
    EXPECT_NE(*again->state(), *before);
    EXPECT_EQ(again->state()->size, before->size + 12);
    std::string tail(100, '\0');
    EXPECT_EQ(*again->read_at(before->size, tail), 12u);
}

TEST(OpenedFile, TheMediaProbeReadsTheOpenFileNotItsName) {
    test::TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    test::TestClipSpec spec;
    spec.seconds = "1";
    spec.pattern = "testsrc2=size=320x180:rate=30";
    ASSERT_EQ(test::make_test_clip(dir / "a.mp4", spec), std::nullopt);
    ASSERT_EQ(test::make_test_clip(dir / "b.mkv", spec), std::nullopt);
    test::write_file(dir / "key", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    test::write_file(dir / "playlist.m3u8", "#EXTM3U\n#EXTINF:1,\nfile:" + (dir / "a.mp4").string() + "\n");

    struct Case {
        const char* name;
        std::optional<platform::VideoContainer> want;
    } cases[] = {
        {"a.mp4", platform::VideoContainer::Mp4},
        {"b.mkv", platform::VideoContainer::Matroska},
        {"key", std::nullopt},
        // A playlist naming a video is no video: only the two containers are read.
        {"playlist.m3u8", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = OpenedFile::open_no_links(dir / c.name);
        ASSERT_TRUE(file);
        auto probed = platform::probe_video_file(*file);
        ASSERT_EQ(probed.ok(), c.want.has_value()) << (probed ? "" : probed.error().text());
        if (c.want) EXPECT_EQ(*probed, *c.want);
    }

    // The video opened, then its name given to the key: still the video.
    auto video = OpenedFile::open_no_links(dir / "b.mkv");
    ASSERT_TRUE(video);
    fs::rename(dir / "key", dir / "b.mkv");
    auto probed = platform::probe_video_file(*video);
    ASSERT_TRUE(probed) << probed.error().text();
    EXPECT_EQ(*probed, platform::VideoContainer::Matroska);
    // And the other way round: a key opened is no video once a video takes its name.
    test::write_file(dir / "key2", "secret");
    auto key = OpenedFile::open_no_links(dir / "key2");
    ASSERT_TRUE(key);
    fs::copy_file(dir / "a.mp4", dir / "a2.mp4");
    fs::rename(dir / "a2.mp4", dir / "key2");
    EXPECT_FALSE(platform::probe_video_file(*key));
}

}  // namespace
}  // namespace tarvo
