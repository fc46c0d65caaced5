// The tray icon's private folders left by instances that were killed before
// their end (SIGKILL, a crash): the next start removes them, and only them.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "program_fixture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopProgramTest;
using test::ProgramRun;
using test::read_file;

// Field 22 of /proc/self/stat: this process's start time in clock ticks since boot.
std::string own_start_time() {
    std::ifstream in("/proc/self/stat");
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    return field;
}

class TrayFolderTest : public DesktopProgramTest {
protected:
    // The tray folders of the process `pid` in the runtime folder.
    std::vector<fs::path> folders_of(pid_t pid) const {
        std::vector<fs::path> out;
        const std::string prefix = "tarvo-studio-tray-" + std::to_string(pid) + "-";
        for (const auto& e : fs::directory_iterator(runtime())) {
            if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
        }
        return out;
    }
    // Starts an instance and waits until its icon has its folder.
    std::unique_ptr<ProgramRun> start(const std::string& name) {
        auto run = std::make_unique<ProgramRun>(std::vector<std::string>{}, output(name));
        EXPECT_TRUE(test::wait_until([&] { return !folders_of(run->pid()).empty(); }, 60s)) << read_file(output(name));
        return run;
    }
};

TEST_F(TrayFolderTest, FoldersOfKilledInstancesGoAtTheNextStart) {
    test::write_file(data() / "config.json", test::kUsedBefore);
    // What must stay: the folder of a process that runs (this test's), one
    // of another user, a link of the same form, and other names.
    const std::string self = std::to_string(::getpid());
    const fs::path running = runtime() / ("tarvo-studio-tray-" + self + "-" + own_start_time() + "-a1B2c3");
    const fs::path others = runtime() / "tarvo-studio-tray-999999999-1-a1B2c3";
    const fs::path link = runtime() / "tarvo-studio-tray-999999998-1-a1B2c3";
    const fs::path notes = runtime() / "tarvo-studio-tray-notes";
    for (const fs::path& folder : {running, others, notes}) fs::create_directory(folder);
    test::write_file(others / "icon.png", "theirs");
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(others.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    fs::create_directory_symlink(notes, link);
    // This test's process id with another start time: a process that ended,
    // whose id was given again.
    const fs::path reused = runtime() / ("tarvo-studio-tray-" + self + "-1-a1B2c3");
    fs::create_directory(reused);

    // Each start finds the folder that the instance killed before it left.
    std::vector<pid_t> killed;
    for (int i = 0; i < 3; ++i) {
        auto run = start("killed" + std::to_string(i));
        for (pid_t pid : killed) EXPECT_TRUE(folders_of(pid).empty()) << "round " << i << ": " << pid;
        EXPECT_FALSE(fs::exists(reused));
        const pid_t pid = run->pid();
        ASSERT_EQ(folders_of(pid).size(), 1u);
        killed.push_back(pid);
        ::kill(pid, SIGKILL);
        ASSERT_EQ(run->wait_exit(30s), 128 + SIGKILL);
        EXPECT_EQ(folders_of(pid).size(), 1u) << "a killed instance leaves its folder";
    }

    auto last = start("last");
    for (pid_t pid : killed) EXPECT_TRUE(folders_of(pid).empty()) << pid;
    EXPECT_EQ(folders_of(last->pid()).size(), 1u);
    EXPECT_TRUE(fs::is_directory(running));
    EXPECT_EQ(read_file(others / "icon.png"), "theirs");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(notes));
    EXPECT_FALSE(last->wait_exit(0ms)) << read_file(output("last"));
}

}  // namespace
}  // namespace tarvo
