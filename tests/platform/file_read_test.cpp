/*
 * Tests read_whole_file: it returns every byte of a regular file or of a link to one, and nothing
 * for a missing path, a directory or a dangling link.
 */
#include "platform/file_read.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

TEST(ReadWholeFile, GivesEveryByteOfARegularFileOnly) {
    test::TempDir dir;
    // The length is given explicitly so the NUL and the bytes after it are kept.
    const std::string binary("a\0b\r\n\xff\xfe end", 12);
    test::write_file(dir / "bytes.bin", binary);
    test::write_file(dir / "empty", "");
    // A directory with a file-like name must still be refused.
    fs::create_directories(dir / "folder.json");
    fs::create_symlink(dir / "bytes.bin", dir / "link.bin");
    fs::create_symlink(dir / "gone", dir / "dangling");

    struct Case {
        const char* name;
        std::optional<std::string> want;
    } cases[] = {
        {"bytes.bin", binary},
        {"empty", std::string()},
        {"link.bin", binary},
        {"missing", std::nullopt},
        {"folder.json", std::nullopt},
        {"dangling", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::read_whole_file(dir / c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tarvo
