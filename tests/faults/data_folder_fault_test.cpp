// A data folder that stops taking writes while clips are saved: the clip
// files are kept, and the user learns once that the library no longer takes
// them, with the cause in the log (on the standard error when the log itself
// cannot be written).
#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/loop_fixture.h"
#include "host/loop_handler.h"
#include "library/library.h"
#include "small_disk.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

class DataFolderFaultTest : public test::LoopTest {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER(disk_.error().empty(), "tmpfs de test (" + disk_.error() + ")");
        env_.set("TARVO_STUDIO_DATA_DIR", (disk_ / "TarvoStudio").string());
        fs::create_directories(disk_ / "TarvoStudio");
    }
    int library_notices() const {
        auto texts = notifier.texts();
        return static_cast<int>(std::count(texts.begin(), texts.end(), std::string(kLibraryNotSavedText)));
    }
    fs::path log_file() const { return disk_ / "TarvoStudio" / "tarvostudio.log"; }
    static size_t logged_failures(const std::string& text) {
        size_t n = 0;
        for (size_t at = 0; (at = text.find("Enregistrement de la bibliothèque impossible : ", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }
    void save_clip(const std::string& name) {
        engine_event(engine_ev::ClipSaved{make_clip(name), "Skarnel", "hotkey", {}});
    }
    test::SmallDisk disk_{1 << 20};
};

TEST_F(DataFolderFaultTest, NewClipsThatTheLibraryCannotKeepAreToldOnce) {
    struct Fault {
        const char* name;
        std::function<bool(test::SmallDisk&)> begin;
        std::function<bool(test::SmallDisk&)> end;
    };
    const Fault faults[] = {
        {"full",
         [](test::SmallDisk& d) {
             d.leave_free(0);
             return true;
         },
         [](test::SmallDisk& d) {
             d.release();
             return true;
         }},
        {"read-only", [](test::SmallDisk& d) { return d.set_read_only(true); },
         [](test::SmallDisk& d) { return d.set_read_only(false); }},
    };
    int told_before = 0;
    int round = 0;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        ++round;
        const std::string first = "Skarnel 2026-01-0" + std::to_string(round) + " 10-00-01.mp4";
        const std::string second = "Skarnel 2026-01-0" + std::to_string(round) + " 10-00-02.mp4";
        const std::string after = "Skarnel 2026-01-0" + std::to_string(round) + " 10-00-03.mp4";
        ASSERT_TRUE(f.begin(disk_));

        const size_t log_before = logged_failures(test::read_file(log_file()));
        ::testing::internal::CaptureStderr();
        save_clip(first);
        save_clip(second);
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(library_notices(), told_before + 1) << "told once for two clips";
        EXPECT_TRUE(fs::exists(clips_folder() / first)) << "the clip file is kept";

        ASSERT_TRUE(f.end(disk_));
        // Each failed save is logged with its cause: in the log when a line
        // still fits there, else on the standard error.
        const std::string log = test::read_file(log_file());
        EXPECT_EQ(logged_failures(err) + logged_failures(log) - log_before, 2u) << err << log;
        save_clip(after);
        EXPECT_EQ(find_entry((clips_folder() / after).string()).trigger, "hotkey") << "saved again once it can be";
        EXPECT_EQ(library_notices(), told_before + 1);
        told_before = library_notices();
    }
    EXPECT_EQ(told_before, 2) << "a new episode is told again";
}

}  // namespace
}  // namespace tarvo
