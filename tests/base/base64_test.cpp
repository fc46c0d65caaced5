/*
 * Checks the base64 encoder and decoder against fixed pairs in both directions, including bytes
 * 0xFF and 0x00, and checks that the decoder returns a false value for text outside the strict
 * padded form.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(Base64, KnownVectorsBothWays) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(base64_encode(raw), text);
        EXPECT_EQ(base64_decode(text), raw) << text;
    }
}

TEST(Base64, RejectsAnythingButTheStrictForm) {
    // Missing or extra padding, nonzero leftover bits before padding ("Zh==", "Zm9="), spaces,
    // newlines, the URL-safe letters and padding in the middle are each refused.
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm 9v", "Zm9v\n", "Zm-_", "=Zm9", "Zg==Zg==", "tok-secret"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace tarvo
