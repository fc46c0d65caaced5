// Alert rotation and kill-feed ageing on a clock the test moves.
#include "studio/live_overlay.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

class LiveOverlayTest : public ::testing::Test {
protected:
    // The overlay reads time only through this callback, so each test moves now by hand. It starts
    // at 5 s, not at zero.
    std::chrono::nanoseconds now{5s};
    LiveOverlay overlay{[this] { return now; }};

    std::string shown_title() {
        auto a = overlay.current_alert();
        return a ? a->title : "(none)";
    }
};

TEST_F(LiveOverlayTest, TwelveAlertsWaitBesideTheOneOnScreenAndPlaySevenSecondsEach) {
    overlay.push_alert("A0", "first");
    auto first = overlay.current_alert();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->title, "A0");
    EXPECT_EQ(first->text, "first");
    EXPECT_FLOAT_EQ(first->age, 0.0f);

    // With A0 already on screen these twelve fill every waiting place, so LOST is dropped and
    // nothing follows A12.
    for (int i = 1; i <= 12; ++i) overlay.push_alert("A" + std::to_string(i), "");
    overlay.push_alert("LOST", "");  // 12 already wait

    for (int i = 1; i <= 12; ++i) {
        // A read 7 s later retires the alert on screen and starts the next one at age 0.
        now += 7s;
        auto a = overlay.current_alert();
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->title, "A" + std::to_string(i));
        EXPECT_FLOAT_EQ(a->age, 0.0f);
    }
    now += 7s;
    EXPECT_EQ(shown_title(), "(none)");
}

TEST_F(LiveOverlayTest, ThirteenthAlertIsDroppedWhenNothingIsOnScreen) {
    // Pushing alone puts nothing on screen, so all thirteen wait for twelve places and A12 is
    // dropped.
    for (int i = 0; i < 13; ++i) overlay.push_alert("A" + std::to_string(i), "");
    std::vector<std::string> shown;
    for (int i = 0; i < 14; ++i, now += 7s) shown.push_back(shown_title());
    EXPECT_EQ(shown.front(), "A0");
    EXPECT_EQ(shown[11], "A11");
    EXPECT_EQ(shown[12], "(none)");
    EXPECT_EQ(shown[13], "(none)");
}

TEST_F(LiveOverlayTest, SevenSecondsStartAtTheFirstReadAndEndExactlyAtSeven) {
    overlay.push_alert("RAID", "Bob et 12 spectateurs");
    overlay.push_alert("BITS", "Eve : 100 bits");
    now += 100s;  // waiting while nothing is drawn costs nothing

    // The first read after the alert reaches the front starts its 7 s, so the 100 s spent waiting
    // count for nothing.
    EXPECT_FLOAT_EQ(overlay.current_alert()->age, 0.0f);
    now += 3250ms;
    auto a = overlay.current_alert();
    EXPECT_EQ(a->title, "RAID");
    EXPECT_FLOAT_EQ(a->age, 3.25f);
    now += 3740ms;  // 6.99 s on screen
    EXPECT_EQ(shown_title(), "RAID");
    now += 10ms;  // 7.0 s: the next one, fresh
    a = overlay.current_alert();
    EXPECT_EQ(a->title, "BITS");
    EXPECT_FLOAT_EQ(a->age, 0.0f);
}

TEST_F(LiveOverlayTest, EmptyQueueShowsNothingAndAnExpiredAlertIsClearedForGood) {
    // An empty read starts no timer. Once an alert expires, reads stay empty until the next push,
    // which is then shown fresh.
    EXPECT_FALSE(overlay.current_alert());
    now += 60s;
    overlay.push_alert("NOUVEAU FOLLOWER", "");
    EXPECT_EQ(shown_title(), "NOUVEAU FOLLOWER");  // its 7 s start now, not at the empty read
    now += 7s;
    EXPECT_FALSE(overlay.current_alert());
    now += 1s;
    EXPECT_FALSE(overlay.current_alert());

    overlay.push_alert("RAID", "x");
    auto a = overlay.current_alert();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->title, "RAID");
    EXPECT_FLOAT_EQ(a->age, 0.0f);
}

TEST_F(LiveOverlayTest, FeedKeepsTheNewestFourForEightSeconds) {
    for (int i = 1; i <= 5; ++i) {
        // v3 gets an empty weapon. Five pushes one second apart leave the newest four, so v1 goes
        // by count, not by age.
        overlay.push_feed("v" + std::to_string(i), i == 3 ? "" : "AK");
        now += 1s;
    }
    auto feed = overlay.feed_snapshot();  // ages 4, 3, 2, 1 s
    ASSERT_EQ(feed.size(), 4u);
    EXPECT_EQ(feed[0].victim, "v2");
    EXPECT_FLOAT_EQ(feed[0].age, 4.0f);
    EXPECT_EQ(feed[1].victim, "v3");
    EXPECT_EQ(feed[1].weapon, "");
    EXPECT_EQ(feed[3].victim, "v5");
    EXPECT_EQ(feed[3].weapon, "AK");
    EXPECT_FLOAT_EQ(feed[3].age, 1.0f);

    now += 4s;  // v2 exactly 8 s old: it stays
    feed = overlay.feed_snapshot();
    ASSERT_EQ(feed.size(), 4u);
    EXPECT_FLOAT_EQ(feed[0].age, 8.0f);
    now += 1ns;  // one nanosecond more: gone
    feed = overlay.feed_snapshot();
    ASSERT_EQ(feed.size(), 3u);
    EXPECT_EQ(feed[0].victim, "v3");

    now += 10s;  // all expired
    EXPECT_TRUE(overlay.feed_snapshot().empty());
    // A feed emptied by age takes new entries as usual.
    overlay.push_feed("v6", "");
    feed = overlay.feed_snapshot();
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].victim, "v6");
}

TEST(LiveOverlayProcessTest, ProcessOverlayOnTheSteadyClock) {
    // The process-wide functions run on the real steady clock, so only bounds on age can be
    // checked, and the newest entry is read with back().
    push_feed("Alice", "AWM");
    auto feed = feed_snapshot();
    ASSERT_FALSE(feed.empty());
    EXPECT_EQ(feed.back().victim, "Alice");
    EXPECT_EQ(feed.back().weapon, "AWM");
    EXPECT_GE(feed.back().age, 0.0f);
    EXPECT_LT(feed.back().age, 8.0f);

    push_alert("RAID", "Bob");
    auto a = current_alert();
    ASSERT_TRUE(a);
    EXPECT_LT(a->age, 7.0f);
}

}  // namespace
}  // namespace tarvo
