/*
 * Checks percent_decode row by row against a table: a plus turns into a space, hex escapes decode
 * in either case, broken or cut-short escapes stay as written, and byte runs that are not valid
 * UTF-8 give one fixed replacement.
 */
#include "host/percent_decode.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnes) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"a+b%20c", "a b c"},
        {"%C3%A9", "\xC3\xA9"},
        {"%2B", "+"},
        {"%2b", "+"},
        {"%zz", "%zz"},
        {"%4", "%4"},
        {"%", "%"},
        {"%%41", "%A"},
        {"%41%", "A%"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%E2%82", "\xEF\xBF\xBD"},
        {"/home/a%2Fb", "/home/a/b"},
        {"%00", std::string(1, '\0')},
        {"", ""},
    };
    // Streaming the input into the message names the failing row.
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarvo
