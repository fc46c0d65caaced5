#include "platform/linux/stream_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace tarvo::platform {
namespace {

constexpr int64_t kMs = 10'000;
constexpr int64_t kStart = 7'000'000'000;  // any point of the monotonic clock
constexpr uint32_t kRate = 48'000;
constexpr uint32_t kPacket = 960;  // 20 ms

// Reads of 20-ms packets whose estimates come in `late_ms[i]` late (and
// `lost_ms` later from packet `lost_at` on, frames the count never saw);
// returns the times the clock gives, in ms from the start.
std::vector<int64_t> read_stream(const std::vector<int64_t>& late_ms, size_t lost_at = SIZE_MAX, int64_t lost_ms = 0) {
    StreamClock clock(kRate);
    std::vector<int64_t> times;
    for (size_t i = 0; i < late_ms.size(); ++i) {
        int64_t captured = kStart + static_cast<int64_t>(i) * 20 * kMs;
        if (i >= lost_at) captured += lost_ms * kMs;
        times.push_back((clock.time_of(captured + late_ms[i] * kMs) - kStart) / kMs);
        clock.advance(kPacket);
    }
    return times;
}

TEST(StreamClock, LateReadsDoNotMoveTheSound) {
    struct Case {
        const char* what;
        std::vector<int64_t> late_ms;
        std::vector<int64_t> expected_ms;  // for the first packets
    };
    const std::vector<Case> cases = {
        {"on time", {0, 0, 0, 0}, {0, 20, 40, 60}},
        {"one read late", {0, 35, 0, 0}, {0, 20, 40, 60}},
        {"the first read late, then on time: the earlier start wins", {30, 0, 0, 0}, {30, 20, 40, 60}},
        {"jitter under a ms", {1, 0, 1, 0}, {1, 20, 40, 60}},
    };
    for (const auto& c : cases) {
        const auto times = read_stream(c.late_ms);
        EXPECT_EQ(times, c.expected_ms) << c.what;
    }
}

TEST(StreamClock, ABusyMinuteKeepsTheCount) {
    // Every tenth read 25 to 145 ms late, runs of late reads up to 0.18 s.
    std::vector<int64_t> late(3'000, 0);
    for (size_t i = 5; i < late.size(); i += 10) late[i] = 25 + static_cast<int64_t>(i % 7) * 20;
    for (size_t i = 1'000; i < 1'009; ++i) late[i] = 40;
    for (size_t i = 2'000; i < 2'009; ++i) late[i] = 300 - static_cast<int64_t>(i - 2'000) * 20;
    const auto times = read_stream(late);
    for (size_t i = 0; i < times.size(); ++i) ASSERT_EQ(times[i], static_cast<int64_t>(i) * 20) << "packet " << i;
}

TEST(StreamClock, FramesLostWithoutAWordAreFoundWithinAFifthOfASecond) {
    // Frames never reached the count from packet 100 on; reads stay a little
    // late (2 to 6 ms) all along.
    for (int64_t lost_ms : {30, 80, 1'300}) {
        std::vector<int64_t> late(300);
        for (size_t i = 0; i < late.size(); ++i) late[i] = 2 + static_cast<int64_t>(i % 3) * 2;
        const auto times = read_stream(late, 100, lost_ms);
        for (size_t i = 0; i < 100; ++i) ASSERT_EQ(times[i], static_cast<int64_t>(i) * 20 + 2) << "packet " << i;
        // A fifth of a second of late reads, then the count follows the clock again.
        for (size_t i = 110; i < times.size(); ++i) {
            ASSERT_EQ(times[i], static_cast<int64_t>(i) * 20 + lost_ms + 2) << "packet " << i << ", " << lost_ms << " ms lost";
        }
    }
}

TEST(StreamClock, FollowsASoundCardClockThatRunsSlow) {
    // The card gives 1 % fewer frames than its rate says (far more than real
    // cards drift): the clock follows within its half-second window.
    StreamClock clock(kRate);
    for (int i = 0; i < 3'000; ++i) {
        const int64_t captured = kStart + static_cast<int64_t>(i) * 20 * kMs * 101 / 100;
        const int64_t time = clock.time_of(captured);
        ASSERT_LE(captured - time, 500 * kMs / 100 + 20 * kMs) << "packet " << i;  // ≤ 1 % of the window + a packet
        ASSERT_GE(captured - time, 0) << "packet " << i;
        clock.advance(kPacket);
    }
}

TEST(StreamClock, ARestartTakesTheNextEstimate) {
    StreamClock clock(kRate);
    EXPECT_EQ(clock.time_of(kStart), kStart);
    clock.advance(kPacket);
    clock.restart();
    EXPECT_EQ(clock.time_of(kStart + 500 * kMs), kStart + 500 * kMs);
    clock.advance(kPacket);
    EXPECT_EQ(clock.time_of(kStart + 530 * kMs), kStart + 520 * kMs);
}

TEST(SteadyLatency, ReportsThatSwingAcrossABufferDoNotMoveTheSound) {
    SteadyLatency latency;
    EXPECT_EQ(latency.value(), 0) << "nothing reported yet";
    EXPECT_FALSE(latency.known());
    // Snapshots of a fragment that is either waiting or not (0 or 20 ms on
    // top of 4 ms), in an uneven order: once steady, one report moves the
    // value by a fraction of the fragment, never from one snapshot's value to
    // the other's.
    const std::vector<int64_t> two_valued = {24, 4, 24, 24, 4, 4, 24, 24, 24, 4, 4, 4, 24, 4, 24, 24, 24, 24, 4, 4, 4, 4};
    int64_t before = 0;
    for (size_t i = 0; i < two_valued.size(); ++i) {
        latency.add(two_valued[i] * kMs);
        EXPECT_TRUE(latency.known());
        EXPECT_EQ(latency.settled(), i + 1 >= 7) << "report " << i;
        EXPECT_GE(latency.value(), 4 * kMs) << "report " << i;
        EXPECT_LE(latency.value(), 24 * kMs) << "report " << i;
        if (latency.settled() && i >= 7) {
            EXPECT_LE(std::llabs(latency.value() - before), 4 * kMs) << "report " << i;
        }
        before = latency.value();
    }
}

TEST(SteadyLatency, OneReportFarOffIsLeftOutAndALastingChangeIsFollowed) {
    SteadyLatency latency;
    struct Step {
        int64_t reported_ms;
        double value_ms;
    };
    // One report far off among steady ones, then a buffer made lastingly
    // larger, followed within the reports kept.
    const std::vector<Step> steps = {
        {18, 18},   {18, 18},   {18, 18},   {300, 18},  {18, 18}, {18, 18}, {18, 18}, {60, 26.4},
        {60, 34.8}, {60, 43.2}, {60, 43.2}, {60, 51.6}, {60, 60}, {60, 60}, {60, 60},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        latency.add(steps[i].reported_ms * kMs);
        EXPECT_EQ(latency.value(), std::llround(steps[i].value_ms * kMs)) << "report " << i;
    }
}

}  // namespace
}  // namespace tarvo::platform
