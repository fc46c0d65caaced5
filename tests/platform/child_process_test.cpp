/*
 * Checks start_child by running a shell script the test writes. The script echoes each argument it
 * receives on a line of its own, notes whether descriptor 100 reached it, and then renames its
 * output into place. From that output the test checks three things: the arguments arrive as given,
 * with no shell in between; a descriptor without close-on-exec stays in the parent; and the ended
 * child leaves no zombie. A missing program must make start_child return false.
 */
#include "platform/child_process.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace tarvo {
namespace {

// Checks the condition every 10 ms for up to 10 s, with one last check after the deadline.
bool wait_for(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

TEST(ChildProcess, StartsWithTheArgumentsAsGivenAndLeavesNoZombie) {
    test::TempDir dir;
    const auto out = dir / "args";
    const auto script = dir / "program with space";
    // Each argument on its own line; and whether descriptor 100 of the parent came along.
    test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$OUT.tmp\"\n"
                             "if [ -e /proc/$$/fd/100 ]; then echo inherited >> \"$OUT.tmp\"; fi\n"
                             "mv \"$OUT.tmp\" \"$OUT\"\n");
    chmod(script.c_str(), 0700);
    test::ScopedEnv env("OUT", out.string());
    // dup2 never sets close-on-exec, so only start_child itself can keep descriptor 100 away from
    // the child.
    int held = open(script.c_str(), O_RDONLY);  // no close-on-exec
    ASSERT_GE(held, 0);
    ASSERT_EQ(dup2(held, 100), 100);
    close(held);

    auto pid = platform::start_child(script, {"--restart", "; touch $OUT.injected", "a b"});
    // Closing right after the start limits descriptor 100 to the moment of the spawn.
    close(100);
    ASSERT_TRUE(pid);
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(out); }));
    // No "inherited" line may appear, and "; touch $OUT.injected" has to arrive as one literal
    // argument.
    EXPECT_EQ(test::read_file(out), "--restart\n; touch $OUT.injected\na b\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "args.injected")) << "no shell reads the arguments";
    // A child that has ended keeps its /proc entry until it is reaped, so the entry vanishing
    // proves the wait was done.
    EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists("/proc/" + std::to_string(*pid)); }))
        << "the ended child is reaped";
}

TEST(ChildProcess, AMissingProgramIsReported) {
    test::TempDir dir;
    EXPECT_FALSE(platform::start_child(dir / "absent", {"--restart"}));
}

}  // namespace
}  // namespace tarvo
