#include "studio/preview_slot.h"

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

}  // namespace
}  // namespace tarvo
