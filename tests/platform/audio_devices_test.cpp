// The sound server's device list: a new default sink or source is counted as
// a change of the defaults, and the default device then named is the new one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/audio_capture.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using platform::AudioFlow;

// Puts the server's defaults back as the test peers set them.
struct RestoreDefaults {
    ~RestoreDefaults() {
        test::run_tool("pactl set-default-sink tarvo_pc >/dev/null 2>&1");
        test::run_tool("pactl set-default-source tarvo_mic.monitor >/dev/null 2>&1");
    }
};

std::string default_id(platform::AudioDevices& devices, AudioFlow flow) {
    auto endpoint = devices.default_endpoint(flow);
    return endpoint.ok() && *endpoint ? (*endpoint)->id() : std::string();
}

// Waits (5 s at most) for the count to move past `seen`; the server's event
// comes on the connection after pactl returned.
bool moves_past(const platform::AudioDevices& devices, uint64_t seen) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        if (devices.default_changes().value_or(seen) != seen) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(PulseDevicesTest, ANewDefaultDeviceIsCountedAsAChange) {
    auto opened = platform::open_audio_devices();
    TARVO_REQUIRE_PEER(opened.ok(), "PulseAudio");
    platform::AudioDevices& devices = **opened;
    RestoreDefaults restore;
    struct Case {
        const char* command;
        AudioFlow flow;
        const char* id;  // the flow's default device afterwards
    };
    for (auto c : {Case{"pactl set-default-sink tarvo_mic", AudioFlow::Playback, "tarvo_mic.monitor"},
                   Case{"pactl set-default-source tarvo_pc.monitor", AudioFlow::Recording, "tarvo_pc.monitor"},
                   Case{"pactl set-default-sink tarvo_pc", AudioFlow::Playback, "tarvo_pc.monitor"}}) {
        const std::optional<uint64_t> before = devices.default_changes();
        ASSERT_TRUE(before.has_value()) << "the server's changes are not counted";
        ASSERT_EQ(test::run_tool(c.command).exit_code, 0) << c.command;
        EXPECT_TRUE(moves_past(devices, *before)) << c.command << ": no change counted";
        EXPECT_EQ(default_id(devices, c.flow), c.id) << c.command;
    }
}

}  // namespace
}  // namespace tarvo
