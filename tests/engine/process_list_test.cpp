// The process list of this machine, read back for real child processes.
#include "platform/process_list.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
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

// The real user id and executable of a process, read as the system shows them.
std::optional<std::pair<uid_t, std::string>> owner_and_exe(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::optional<uid_t> uid;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) uid = static_cast<uid_t>(std::stoul(line.substr(4)));
    }
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!uid || ec) return std::nullopt;
    return std::make_pair(*uid, exe.string());
}

// A game of another user on the same machine is not the user's game: it is
// not listed, its executable is not read, and neither the process test nor
// the window search (the updater's wait and game detection) sees it.
TEST(ProcessListTest, AnotherUsersProcessIsNotSeen) {
    TARVO_REQUIRE_PEER(::getuid() == 0 && fs::exists("/usr/bin/setpriv"), "root and setpriv to run as nobody");
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    test::TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const std::string name = "skarnel-o" + std::to_string(::getpid());
    const fs::path exe = tmp / name;
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);

    test::ChildProcess other("/usr/bin/setpriv", {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                  exe.string(), "30"});
    ASSERT_TRUE(other.started());
    // Once setpriv has changed user and run the program, the system shows it as nobody's skarnel.
    bool running_as_nobody = false;
    for (int i = 0; i < 500 && !running_as_nobody; ++i) {
        const auto seen = owner_and_exe(other.pid());
        running_as_nobody = seen && seen->first == nobody->pw_uid && seen->second == exe.string();
        if (!running_as_nobody) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(running_as_nobody);

    EXPECT_FALSE(entry_of(other.pid()));
    EXPECT_FALSE(platform::system_processes().executable_path(other.pid()));
    EXPECT_FALSE(process_running(name));
    EXPECT_FALSE(process_running("skarnel-o"));

    // The user's own copy of the same program is seen.
    test::ChildProcess own(exe.string(), {name, "30"});
    ASSERT_TRUE(own.started());
    EXPECT_TRUE(entry_of(own.pid()));
    EXPECT_TRUE(process_running(name));
    own.stop();
    EXPECT_FALSE(process_running(name));
    EXPECT_TRUE(owner_and_exe(other.pid())) << "the other user's game still runs";
}

}  // namespace
}  // namespace tarvo
