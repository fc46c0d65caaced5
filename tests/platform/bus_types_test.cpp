// Fresh processes whose first two uses of the session bus meet: the user
// key's lookup on its own thread and the connection the tray makes on the
// main thread. Each must get through both; a hang shows as a process that
// does not end.
#include "platform/bus_types.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/host_peers.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

class BusFirstUseTest : public test::TempHomeTest {};

// One start in a hundred or so hangs without the types made ready first:
// many starts, a few at a time, so that a hang is all but sure to show.
TEST_F(BusFirstUseTest, KeyLookupAndBusConnectionOnTwoThreadsNeverHang) {
    TARVO_REQUIRE_PEER(test::session_bus_present(), "bus D-Bus de session et Secret Service");
    // The children end without tearing GLib down.
    env_.set("ASAN_OPTIONS", "detect_leaks=0");
    // No runtime folder: the key's lock file there would line the starts up
    // one behind the other, each lookup waiting for the last one's.
    env_.set("XDG_RUNTIME_DIR", std::nullopt);
    constexpr int kStarts = 600;
    constexpr size_t kAtOnce = 4;
    struct Start {
        int number;
        int pause_us;
        pid_t pid;
        std::chrono::steady_clock::time_point began;
    };
    std::vector<Start> running;
    int next = 0;
    while (next < kStarts || !running.empty()) {
        while (next < kStarts && running.size() < kAtOnce) {
            // The two uses overlap at a different point in each start: the
            // connection is made after a pause of 0 to 580 µs.
            const int pause_us = (next % 30) * 20;
            const pid_t pid = test::spawn({TARVO_BUS_FIRST_USE_CHILD, std::to_string(pause_us)});
            ASSERT_GT(pid, 0);
            running.push_back({next++, pause_us, pid, std::chrono::steady_clock::now()});
        }
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            if (::waitpid(it->pid, &status, WNOHANG) == it->pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "start " << it->number << " ended with status " << status;
                it = running.erase(it);
                continue;
            }
            if (std::chrono::steady_clock::now() - it->began > 60s) {
                for (const Start& r : running) ::kill(r.pid, SIGKILL);
                for (const Start& r : running) ::waitpid(r.pid, nullptr, 0);
                FAIL() << "start " << it->number << " (pause " << it->pause_us << " µs) hung";
            }
            ++it;
        }
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace
}  // namespace tarvo
