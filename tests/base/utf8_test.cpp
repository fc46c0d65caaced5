/*
 * Checks is_valid_utf8 on well-formed text (empty, accented letters, an emoji, the highest code
 * point) and on byte runs it must refuse: cut-short sequences, overlong forms, a surrogate, a
 * value above U+10FFFF, bytes never used in UTF-8 and a stray continuation byte.
 */
#include "base/utf8_text.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(Utf8, WellFormedTextOnly) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"Créneau à 20:30 🎮", true},
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
        {"\xC3", false},                  // cut short
        {"\xE2\x82", false},              // cut short
        {"\xC0\xAF", false},              // overlong
        {"\xE0\x80\xAF", false},          // overlong
        {"\xED\xA0\x80", false},          // surrogate
        {"\xF4\x90\x80\x80", false},      // above U+10FFFF
        {"\xFF\xFE", false},
        {"ok\x80", false},                // stray continuation byte
    };
    // PrintToString shows the bytes escaped in the failure message.
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
}

}  // namespace
}  // namespace tarvo
