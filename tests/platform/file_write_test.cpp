// The file writers' failures as their callers see them: the kinds they act
// on and the system's text they put in their messages.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_bytes.h"
#include "platform/file_publish.h"
#include "platform/file_replace.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using platform::ErrorKind;

// Each case calls a writer that must fail; its ErrorKind is what callers branch on, and text()
// gives the system message followed by "(os error N)".
TEST(FileWrite, FailuresCarryTheirKindAndTheSystemsText) {
    test::TempDir dir;
    test::write_file(dir / "done.mp4", "new");
    // Two existing files, so renaming one onto the other without replacing must fail and leave
    // both contents as they were.
    test::write_file(dir / "taken.mp4", "old");
    fs::create_directory(dir / "folder");
    const uint8_t byte = 1;
    // A single one-byte piece; writing it to /dev/full fails with no space left on the device.
    const std::span<const uint8_t> pieces[] = {std::span(&byte, 1)};

    struct Case {
        const char* name;
        std::function<platform::Result<void>()> call;
        ErrorKind kind;
        std::string text;
    } cases[] = {
        {"write on a full disk", [&] { return write_file_bytes("/dev/full", pieces, false); }, ErrorKind::DiskFull,
         "No space left on device (os error 28)"},
        {"publish over a taken name", [&] { return platform::rename_no_replace(dir / "done.mp4", dir / "taken.mp4"); },
         ErrorKind::Exists, "File exists (os error 17)"},
        {"replace in a missing folder",
         [&] { return platform::replace_file(dir / "gone" / "config.json", dir / "gone" / "config.tmp", "{}"); },
         ErrorKind::NotFound, "No such file or directory (os error 2)"},
        {"replace a folder",
         [&] { return platform::replace_file(dir / "folder", dir / "folder.tmp", "{}"); }, ErrorKind::Other,
         "Is a directory (os error 21)"},
        {"read a missing file", [&] { return FileReader().open(dir / "missing.mp4"); }, ErrorKind::NotFound,
         "No such file or directory (os error 2)"},
        {"read a folder", [&] { return FileReader().open(dir / "folder"); }, ErrorKind::Other,
         "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto result = c.call();
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        EXPECT_EQ(result.error().text(), c.text) << c.name;
    }
    // Nothing was lost or left behind on the way.
    EXPECT_EQ(test::read_file(dir / "done.mp4"), "new");
    EXPECT_EQ(test::read_file(dir / "taken.mp4"), "old");
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    // The refused replace of a directory must leave no temporary file behind.
    EXPECT_FALSE(fs::exists(dir / "folder.tmp"));
}

}  // namespace
}  // namespace tarvo
