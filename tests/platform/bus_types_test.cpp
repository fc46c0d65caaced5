// Fresh processes whose first two uses of the session bus meet: the user
// key's lookup on its own thread and the connection the tray makes on the
// main thread. Each must get through both; a hang shows as a process that
// does not end.
#include "platform/bus_types.h"

#include <string>

#include <gtest/gtest.h>

#include "testkit/host_peers.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

class BusFirstUseTest : public test::TempHomeTest {};

TEST_F(BusFirstUseTest, KeyLookupAndBusConnectionOnTwoThreadsNeverHang) {
    TARVO_REQUIRE_PEER(test::session_bus_present(), "bus D-Bus de session et Secret Service");
    // The children end without tearing GLib down.
    env_.set("ASAN_OPTIONS", "detect_leaks=0");
    // The two uses overlap at a different point in each start: the connection
    // is made after a pause of 0 to 280 µs, and every pause is tried often.
    constexpr int kStarts = 150;
    for (int start = 0; start < kStarts; ++start) {
        const int pause_us = (start % 15) * 20;
        const pid_t pid = test::spawn({TARVO_BUS_FIRST_USE_CHILD, std::to_string(pause_us)});
        ASSERT_GT(pid, 0);
        int status = 0;
        const bool ended = test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ASSERT_TRUE(ended) << "start " << start << " (pause " << pause_us << " µs) hung";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "start " << start << " ended with status " << status;
    }
}

}  // namespace
}  // namespace tarvo
