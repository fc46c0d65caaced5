// Saves on a file system that fills up while they write: a real tmpfs of a
// few megabytes, a filler file leaving a chosen number of bytes free.
#include <gtest/gtest.h>

#include <algorithm>

#include "testkit/media_probe.h"
#include "testkit/run_tool.h"
#include "clip_source.h"
#include "core/config.h"
#include "engine/clip_naming.h"
#include "library/clip_list.h"
#include "library/library.h"
#include "library/trim.h"
#include "small_disk.h"
#include "studio/layers.h"
#include "save_versions.h"
#include "studio/scene.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDiskBytes = 24 * 1024 * 1024;
// The system's text for ENOSPC. It is looked for anywhere in each failure message, so the prefix
// and wording around it may change without breaking the check.
constexpr char kNoSpace[] = "No space left on device";

bool ffmpeg_available() { return test::tool_available("ffmpeg") && test::tool_available("ffprobe"); }

// Sorted so the comparison with a snapshot ignores directory order. ".filler" is skipped so the
// file SmallDisk uses to take space never counts as something a save left behind.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name != ".filler") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The clip listing's own view of the folder, cut down to file names and sorted. This lets it be
// compared with what is actually on disk.
std::vector<std::string> listed_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& clip : list_clips_in(folder, {})) names.push_back(fs::path(clip["path"].get<std::string>()).filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether ffprobe reads a whole clip: H.264 pictures for `seconds` at least
// (the cut starts at the keyframe before the span, up to a second earlier).
bool readable_clip(const fs::path& file, double seconds) {
    const auto v = test::probe(file, "-select_streams v:0 -show_entries stream=codec_name");
    const auto f = test::probe(file, "-show_entries format=duration");
    // The duration must lie in (seconds − 0.5, seconds + 1.5). For a 5 s save that is 4.5 to 6.5.
    // For the 8 s trim it is 7.5 to 9.5, which leaves room for the cut starting up to a second
    // early.
    const bool ok = v.count("codec_name") && v.at("codec_name") == "h264" && f.count("duration") &&
                    std::stod(f.at("duration")) > seconds - 0.5 && std::stod(f.at("duration")) < seconds + 1.5;
    // Names the codec and duration found, or says which one is missing, so a failure shows what
    // ffprobe actually saw.
    if (!ok) ADD_FAILURE() << file << ": " << (v.count("codec_name") ? v.at("codec_name") : "no video") << ", "
                           << (f.count("duration") ? f.at("duration") : "no duration");
    return ok;
}

class DiskFullTest : public test::TempHomeTest {
protected:
    // Skips rather than fails when ffmpeg/ffprobe or the test tmpfs is unavailable.
    void SetUp() override {
        TARVO_REQUIRE_PEER(ffmpeg_available(), "ffmpeg/ffprobe");
        TARVO_REQUIRE_PEER(disk_.error().empty(), "tmpfs de test (" + disk_.error() + ")");
    }
    test::SmallDisk disk_{kDiskBytes};
};

// The free space left when the save starts, from none at all to room for the
// media but not for the copy that moves the index to the front.
struct Fill {
    std::string name;
    // Given the size of a good save of the same thing, returns how many bytes the filler should
    // leave free.
    uint64_t (*free)(uint64_t file_size);
};
// For a 1,000,000-byte file these leave 0, 16,384, 500,000 and 1,500,000 bytes free. The last fits
// the media but not a second full copy.
const Fill kFills[] = {
    {"nothing free", [](uint64_t) -> uint64_t { return 0; }},
    {"a few pages", [](uint64_t) -> uint64_t { return 16 * 1024; }},
    {"half the file", [](uint64_t s) { return s / 2; }},
    {"the file but not its rewrite", [](uint64_t s) { return s + s / 2; }},
};

TEST_F(DiskFullTest, AClipSaveThatFillsTheDiskFailsCleanlyAndTheNextOneWorks) {
    test::TempDir scratch;
    const auto units = test::make_h264_units(scratch.path(), 8, 30, "640x360");
    ASSERT_FALSE(units.empty());
    // A 5 s source built from 8 s of 640x360 units at 30 fps.
    const ClipSource source = test::clip_source_from_units(units, 30, 640, 360, 5);
    const fs::path clips = disk_ / "Vidéos";
    // save_named_clip chooses the path and hands it to this writer.
    auto write = [&](const fs::path& path, uint32_t seconds) { return save_clip(source, path, seconds); };

    // A good save comes first. Its size scales every fill, and its bytes, its name and the library
    // it was recorded in must all come through the failures unchanged.
    const SavedClip earlier = save_named_clip("Skarnel", "hotkey", clips, 1741550000, write);
    ASSERT_TRUE(earlier.ok) << earlier.error;
    ASSERT_TRUE(record_clip(earlier.path.string(), "hotkey", "Premier", "Skarnel").ok());
    const std::string earlier_bytes = test::read_file(earlier.path);
    const std::string library_bytes = test::read_file(library_path());
    const std::vector<std::string> before = names_in(clips);

    // Each attempt gets a time 10 s later than the last, so no attempt reuses a previous time.
    uint64_t at = 1741550100;
    for (const Fill& fill : kFills) {
        // The space is released after each fill, so one fill never carries into the next.
        disk_.leave_free(fill.free(earlier_bytes.size()));
        const SavedClip failed = save_named_clip("Skarnel", "hotkey", clips, at += 10, write);
        EXPECT_FALSE(failed.ok) << fill.name;
        // rfind with position 0 only matches at the start, so this checks the message begins with
        // the writer's prefix.
        EXPECT_EQ(failed.error.rfind("Écriture du clip impossible (", 0), 0u) << fill.name << ": " << failed.error;
        EXPECT_NE(failed.error.find(kNoSpace), std::string::npos) << fill.name << ": " << failed.error;
        // An unchanged listing means no partial or temporary file was left on disk.
        EXPECT_EQ(names_in(clips), before) << fill.name;
        EXPECT_EQ(listed_names(clips), std::vector<std::string>{earlier.path.filename().string()}) << fill.name;
        EXPECT_EQ(test::read_file(earlier.path), earlier_bytes) << fill.name;
        EXPECT_EQ(test::read_file(library_path()), library_bytes) << fill.name;
        disk_.release();
    }

    // With the space back, a save must work again, finish its index move (index_first) and leave
    // the earlier clip readable.
    const SavedClip next = save_named_clip("Skarnel", "hotkey", clips, at += 10, write);
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_TRUE(readable_clip(next.path, 5.0));
    EXPECT_TRUE(test::index_first(next.path));
    EXPECT_TRUE(readable_clip(earlier.path, 5.0));
    EXPECT_EQ(listed_names(clips).size(), 2u);
}

// A 10 s clip made by ffmpeg, keyframe every second, with sound.
bool make_clip(const fs::path& file) {
    // -g 30 at rate 30 puts a keyframe every second, and -bf 0 removes B-frames. The 2>&1 folds
    // ffmpeg's errors into the run's output.
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i sine=frequency=1000:sample_rate=48000 "
        "-t 10 -c:v libx264 -preset veryfast -bf 0 -g 30 -pix_fmt yuv420p -c:a aac -ac 2 " +
        test::shell_quote(file.string()) + " 2>&1";
    return test::run_tool(cmd).exit_code == 0;
}

TEST_F(DiskFullTest, ATrimThatFillsTheDiskFailsCleanlyAndTheNextOneWorks) {
    const fs::path clips = disk_ / "Vidéos";
    fs::create_directories(clips);
    const fs::path source = clips / "Skarnel 2025-03-09 21-07-05.mp4";
    ASSERT_TRUE(make_clip(source));
    ASSERT_TRUE(record_clip(source.string(), "kill", "Beau tir", "Skarnel").ok());
    // Asks for seconds 1 to 9, so 8 s are expected (checked at the end).
    const TrimRequest request{source, 1, 9};

    // A successful first trim sizes the fills. Its excerpt stays in the folder, so it is part of
    // `before`.
    const TrimReport first = trim_clip(request, clips);
    ASSERT_TRUE(first.ok) << first.toast;
    const uint64_t excerpt_size = fs::file_size(*first.output);
    const std::string source_bytes = test::read_file(source);
    const std::string library_bytes = test::read_file(library_path());
    const std::vector<std::string> before = names_in(clips);

    for (const Fill& fill : kFills) {
        disk_.leave_free(fill.free(excerpt_size));
        const TrimReport failed = trim_clip(request, clips);
        EXPECT_FALSE(failed.ok) << fill.name;
        EXPECT_FALSE(failed.output) << fill.name;
        EXPECT_EQ(failed.toast.rfind("Découpe impossible : ", 0), 0u) << fill.name << ": " << failed.toast;
        EXPECT_NE(failed.toast.find(kNoSpace), std::string::npos) << fill.name << ": " << failed.toast;
        EXPECT_EQ(names_in(clips), before) << fill.name;
        // The library must list exactly the files on disk; a failed trim must not have recorded an
        // entry.
        EXPECT_EQ(listed_names(clips), before) << fill.name;
        EXPECT_EQ(test::read_file(source), source_bytes) << fill.name;
        EXPECT_EQ(test::read_file(library_path()), library_bytes) << fill.name;
        disk_.release();
    }

    const TrimReport next = trim_clip(request, clips);
    ASSERT_TRUE(next.ok) << next.toast;
    // The first trim's excerpt still exists, so the next excerpt is expected to carry number 2.
    EXPECT_EQ(next.output->filename(), "Skarnel 2025-03-09 21-07-05 (extrait 2).mp4");
    EXPECT_TRUE(readable_clip(*next.output, 8.0));
    // The excerpt's entry is expected to take the source's title "Beau tir" with " (extrait)"
    // added.
    EXPECT_EQ(find_entry(next.output->string()).title, "Beau tir (extrait)");
}

// config.json, library.json, scene.json and studio.json on a full disk: each
// save fails and keeps the previous file whole; once space is back, saving
// the same values again writes them.
TEST_F(DiskFullTest, SettingsLibrarySceneAndLayersKeepTheirPreviousFileWhenTheDiskIsFull) {
    const fs::path appdata = disk_ / "appdata";
    const fs::path data = appdata / "TarvoStudio";
    const fs::path overlays = data / "overlays";
    fs::create_directories(overlays);
    env_.set("TARVO_STUDIO_DATA_DIR", data.string());
    test::write_file(overlays / "logo.png", "png");
    test::write_file(overlays / "cadre.png", "png");

    Config config_a = default_config();
    config_a.name = "Alice";
    Config config_b = config_a;
    config_b.name = std::string(3000, 'b');  // a file larger than one page
    config_b.fps = 30;

    const std::vector<Entry> library_a{{(disk_ / "a.mp4").string(), "A", "hotkey", 0, "", "Skarnel"}};
    std::vector<Entry> library_b = library_a;
    // 101 entries, so library.json, like config_b, cannot fit in the space that is left.
    for (int i = 0; i < 100; ++i) library_b.push_back({(disk_ / ("b" + std::to_string(i) + ".mp4")).string(), "B", "kill", 0, "", "G"});

    const Scene scene_a = test::scene_version(0), scene_b = test::scene_version(1);
    const std::vector<Layer> layers_a = test::layers_version(0), layers_b = test::layers_version(1);

    // Each store is given functions that return the folders it works in.
    SceneStore scenes{[&] { return data; }};
    LayerStore layers{[&] { return data; }, [&] { return overlays; }};
    save_config(config_a);
    ASSERT_TRUE(save_library(library_a).ok());
    scenes.set(scene_a);
    layers.set(layers_a);

    const std::vector<std::string> files{"config.json", "library.json", "scene.json", "studio.json"};
    std::map<std::string, std::string> old_text;
    // Snapshot of every file's text before the disk fills, to compare against after the failed
    // saves.
    for (const auto& f : files) old_text[f] = test::read_file(data / f);

    // Of the four saves, only save_library returns a result. The other three are judged solely by
    // the files they leave.
    disk_.leave_free(0);
    save_config(config_b);
    const SaveResult library_saved = save_library(library_b);
    scenes.set(scene_b);
    layers.set(layers_b);

    EXPECT_FALSE(library_saved.ok());
    EXPECT_NE(library_saved.error.find(kNoSpace), std::string::npos) << library_saved.error;
    for (const auto& f : files) EXPECT_EQ(test::read_file(data / f), old_text[f]) << f;
    // No half-written temporary holds on to the little space there is.
    for (const auto& name : names_in(data)) EXPECT_NE(fs::path(name).extension(), ".tmp") << name;
    // What the next start reads is the previous state.
    EXPECT_EQ(load_config(), config_a);
    // Fresh stores read from disk here, so the in-memory values the old stores were just given
    // play no part in the check.
    EXPECT_EQ(load_library(), library_a);
    EXPECT_EQ((SceneStore{[&] { return data; }}.get()), scene_a);
    EXPECT_EQ((LayerStore{[&] { return data; }, [&] { return overlays; }}.get().second), layers_a);

    // The same values are saved again. A store that treated them as already saved after its failed
    // attempt would leave the old files in place, and the loads below would catch that.
    disk_.release();
    save_config(config_b);
    ASSERT_TRUE(save_library(library_b).ok());
    scenes.set(scene_b);
    layers.set(layers_b);
    EXPECT_EQ(load_config(), config_b);
    EXPECT_EQ(load_library(), library_b);
    EXPECT_EQ((SceneStore{[&] { return data; }}.get()), scene_b);
    EXPECT_EQ((LayerStore{[&] { return data; }, [&] { return overlays; }}.get().second), layers_b);
}

}  // namespace
}  // namespace tarvo
