// The process list of this machine, read back for real child processes.
#include "platform/process_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testkit/child_process.h"
#include "engine/game_detection.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

std::optional<platform::ProcessEntry> entry_of(pid_t pid) {
    auto list = platform::system_processes().processes();
    if (!list) return std::nullopt;
    for (const auto& p : *list) {
        if (p.pid == pid) return p;
    }
    return std::nullopt;
}

TEST(ProcessListTest, ChildProcessIsListedUnderItsExecutableAndGoneOnceEnded) {
    test::TempDir tmp;
    const std::string name = "skarnel-x" + std::to_string(::getpid());
    const fs::path exe = tmp / name;
    fs::copy_file("/bin/sleep", exe);

    EXPECT_FALSE(process_running(name));
    test::ChildProcess child(exe.string(), {name, "30"});
    ASSERT_TRUE(child.started());

    auto e = entry_of(child.pid());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->exe_name, name);
    EXPECT_EQ(e->exe_path, exe.string());
    EXPECT_EQ(e->parent, ::getpid());
    EXPECT_EQ(platform::system_processes().executable_path(child.pid()), exe.string());
    EXPECT_TRUE(process_running(name));
    EXPECT_TRUE(process_running("SKARNEL-X" + std::to_string(::getpid())));

    child.stop();
    EXPECT_FALSE(process_running(name));
    EXPECT_FALSE(platform::system_processes().executable_path(child.pid()));
}

TEST(ProcessListTest, WineLoaderProcessIsListedUnderTheExeItRuns) {
    test::TempDir tmp;
    fs::create_directories(tmp / "bin");
    const fs::path loader = tmp / "bin/wine64-preloader";
    fs::copy_file("/bin/sleep", loader);
    const std::string unix_exe = (tmp / "Skarnel Game/Skarnel.exe").string();
    std::string windows_exe = "Z:" + unix_exe;
    std::replace(windows_exe.begin(), windows_exe.end(), '/', '\\');

    test::ChildProcess child(loader.string(), {windows_exe, "30"});
    ASSERT_TRUE(child.started());
    // The exec has happened once the child's executable is the loader.
    std::optional<platform::ProcessEntry> e;
    for (int i = 0; i < 200; ++i) {
        e = entry_of(child.pid());
        if (e && e->exe_name == "Skarnel.exe") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->exe_name, "Skarnel.exe");
    EXPECT_EQ(e->exe_path, unix_exe);
    EXPECT_EQ(platform::system_processes().executable_path(child.pid()), unix_exe);
}

}  // namespace
}  // namespace tarvo
