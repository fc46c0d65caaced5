#include "studio/preview_slot.h"

#include <future>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

constexpr int64_t kSecond = 10'000'000;

TEST(PreviewSlot, WantedForFourSecondsAfterEachRequestAtFullPrecision) {
    PreviewSlot slot;
    EXPECT_FALSE(slot.wanted(0));
    EXPECT_FALSE(slot.wanted(0));  // asking does not make it asked
    EXPECT_FALSE(slot.request(100 * kSecond).has_value());
    EXPECT_TRUE(slot.wanted(100 * kSecond));
    EXPECT_TRUE(slot.wanted(104 * kSecond - 1));
    EXPECT_FALSE(slot.wanted(104 * kSecond));
    EXPECT_FALSE(slot.wanted(500 * kSecond));
    slot.request(110 * kSecond);
    EXPECT_TRUE(slot.wanted(113 * kSecond + kSecond / 2));
    EXPECT_FALSE(slot.wanted(114 * kSecond));
}

TEST(PreviewSlot, ImagesAreKeptOnlyOnceThePageHasAsked) {
    PreviewSlot slot;
    slot.store({"early", "image/jpeg"});
    EXPECT_FALSE(slot.request(5 * kSecond).has_value()) << "an image stored before any request is thrown away";
    EXPECT_FALSE(slot.request(6 * kSecond).has_value());

    slot.store({"one", "image/jpeg"});
    slot.store({"two", "image/bmp"});
    auto image = slot.request(7 * kSecond);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->bytes, "two");
    EXPECT_EQ(image->media_type, "image/bmp");
    EXPECT_TRUE(slot.wanted(10 * kSecond)) << "storing does not move the request time";
    EXPECT_FALSE(slot.wanted(11 * kSecond));
}

TEST(PreviewSlot, TheEndOfACaptureDropsTheImageButKeepsTheRequestTime) {
    PreviewSlot never;
    never.clear_image();
    EXPECT_FALSE(never.wanted(0));

    PreviewSlot slot;
    slot.request(1 * kSecond);
    slot.store({"jpeg", "image/jpeg"});
    slot.clear_image();
    EXPECT_TRUE(slot.wanted(4 * kSecond));
    EXPECT_FALSE(slot.request(4 * kSecond).has_value());
    EXPECT_TRUE(slot.wanted(7 * kSecond)) << "the request after the clearing still renews the time";
    slot.store({"next", "image/jpeg"});
    EXPECT_EQ(slot.request(8 * kSecond)->bytes, "next");
}

// The page's loop gets each image once: a request finds the image it has
// not had at once, and otherwise waits for the next store or clearing (an
// hour here: a wait that is not woken hangs the test), or gives the same
// image again when its wait runs out.
TEST(PreviewSlot, TheLoopsRequestGetsEachImageOnceAndWaitsForTheNext) {
    using std::chrono::hours;
    using std::chrono::milliseconds;
    PreviewSlot slot;
    EXPECT_FALSE(slot.request_next(hours(1), 20 * kSecond).has_value()) << "no image: no wait";
    EXPECT_TRUE(slot.wanted(23 * kSecond));
    EXPECT_FALSE(slot.wanted(24 * kSecond));

    slot.store({"one", "image/jpeg"});
    EXPECT_EQ(slot.request_next(hours(1), 21 * kSecond, 640)->bytes, "one");
    EXPECT_EQ(slot.shown_width(), 640u);
    EXPECT_EQ(slot.request_next(milliseconds(0), 22 * kSecond)->bytes, "one") << "the wait ran out: the same image";
    EXPECT_TRUE(slot.wanted(25 * kSecond)) << "each request renews the time";

    auto waiting = std::async(std::launch::async, [&] { return slot.request_next(hours(1), 23 * kSecond); });
    slot.store({"two", "image/bmp"});
    auto two = waiting.get();
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->bytes, "two");
    EXPECT_EQ(two->media_type, "image/bmp");

    waiting = std::async(std::launch::async, [&] { return slot.request_next(hours(1), 24 * kSecond); });
    slot.clear_image();
    EXPECT_FALSE(waiting.get().has_value()) << "the end of a capture answers at once";

    // Another reader's request does not count as the loop's.
    slot.store({"three", "image/jpeg"});
    EXPECT_EQ(slot.request(25 * kSecond)->bytes, "three");
    EXPECT_EQ(slot.request_next(hours(1), 26 * kSecond)->bytes, "three");
}

}  // namespace
}  // namespace tarvo
