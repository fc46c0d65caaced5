#include "studio/preview_slot.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

constexpr int64_t kSecond = 10'000'000;

TEST(PreviewSlot, WantedForFourWholeSecondsAfterEachRequest) {
    PreviewSlot slot;
    EXPECT_FALSE(slot.wanted(0));
    EXPECT_FALSE(slot.request(100 * kSecond).has_value());
    EXPECT_TRUE(slot.wanted(100 * kSecond));
    EXPECT_TRUE(slot.wanted(104 * kSecond - 1));
    EXPECT_FALSE(slot.wanted(104 * kSecond));
    slot.request(110 * kSecond);
    EXPECT_TRUE(slot.wanted(113 * kSecond));
}

TEST(PreviewSlot, RequestCopiesTheLatestImage) {
    PreviewSlot slot;
    slot.store({"one", "image/jpeg"});
    slot.store({"two", "image/png"});
    auto image = slot.request(0);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->bytes, "two");
    EXPECT_EQ(image->media_type, "image/png");
}

}  // namespace
}  // namespace tarvo
