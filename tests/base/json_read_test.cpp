/*
 * Checks the jr helpers that read one member of a parsed JSON value by type: a member of another
 * type, or a missing one, reads as absent, as nullopt or a null pointer. On a value that is not an
 * object every lookup finds nothing, and the _or forms return their fallback.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using nlohmann::json;

TEST(JsonRead, WrongTypeOrMissingReadsAsAbsent) {
    json v = json::parse(R"({"s":"x","b":true,"i":-3,"u":7,"f":1.5,"big":18446744073709551615,
                             "n":null,"o":{},"a":[],"si":"12"})");
    EXPECT_EQ(jr::text(v, "s"), "x");
    EXPECT_EQ(jr::text(v, "i"), std::nullopt);
    EXPECT_EQ(jr::text(v, "n"), std::nullopt);
    EXPECT_EQ(jr::boolean(v, "b"), true);
    EXPECT_EQ(jr::boolean(v, "s"), std::nullopt);
    EXPECT_EQ(jr::integer(v, "i"), -3);
    EXPECT_EQ(jr::integer(v, "f"), std::nullopt);   // a fraction is not an integer
    EXPECT_EQ(jr::integer(v, "si"), std::nullopt);  // digits in a string are text
    EXPECT_EQ(jr::integer(v, "big"), std::nullopt); // beyond int64
    // 18446744073709551615 is the largest uint64; unsigned_integer reads it while integer refuses
    // it.
    EXPECT_EQ(jr::unsigned_integer(v, "big"), 18446744073709551615ull);
    // A negative integer is never read as unsigned.
    EXPECT_EQ(jr::unsigned_integer(v, "i"), std::nullopt);
    EXPECT_EQ(jr::number(v, "f"), 1.5);
    // number accepts an integer member and gives 7 as 7.0.
    EXPECT_EQ(jr::number(v, "u"), 7.0);
    EXPECT_NE(jr::object(v, "o"), nullptr);
    EXPECT_EQ(jr::object(v, "a"), nullptr);
    EXPECT_NE(jr::array(v, "a"), nullptr);
    EXPECT_EQ(jr::text(v, "missing"), std::nullopt);
}

TEST(JsonRead, NonObjectsHaveNoMembersAndFallbacksApply) {
    for (const char* text : {"null", "[1,2]", "\"s\"", "3"}) {
        json v = json::parse(text);
        EXPECT_EQ(jr::member(v, "s"), nullptr) << text;
        EXPECT_EQ(jr::text_or(v, "message", "défaut"), "défaut") << text;
        EXPECT_FALSE(jr::bool_or(v, "b", false)) << text;
        EXPECT_EQ(jr::integer_or(v, "i", 42), 42) << text;
    }
}

}  // namespace
}  // namespace tarvo
