/*
 * Tests the AMF0 encoder and decoder against hand-built byte sequences. Encoding must produce
 * exact bytes, and strings longer than the two-byte length allows must throw AmfTooLong. Decoding
 * must stop on truncated input, on markers it does not read, and on nesting past kAmfMaxDepth.
 * Booleans come back as AmfIgnored, invalid UTF-8 becomes the replacement character, and
 * amf_object_get returns the last of any repeated keys.
 */
#include "live/amf0.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live_bytes.h"

namespace tarvo {
namespace {

using namespace test_bytes;

TEST(AmfEncode, ValuesGiveTheirExactBytes) {
    struct Case {
        const char* name;
        AmfValue value;
        Bytes expected;
    };
    // The empty string still writes its marker and a zero length, so it takes three bytes rather
    // than one.
    const Case cases[] = {
        {"string", AmfValue("connect"), bytes({0x02, 0x00, 0x07}) + text("connect")},
        {"number", AmfValue(1.0), bytes({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {"true", AmfValue(true), bytes({0x01, 0x01})},
        {"false", AmfValue(false), bytes({0x01, 0x00})},
        {"null", AmfValue(AmfNull{}), bytes({0x05})},
        {"object", AmfValue(AmfObject{{{"app", AmfValue("live")}}}),
         bytes({0x03, 0x00, 0x03}) + text("app") + bytes({0x02, 0x00, 0x04}) + text("live") + bytes({0, 0, 9})},
        {"empty string", AmfValue(""), bytes({0x02, 0x00, 0x00})},
    };
    for (const Case& c : cases) {
        Bytes out;
        amf_encode_value(out, c.value);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(AmfEncode, EcmaArrayCarriesItsCountAndEndMarker) {
    AmfEntries entries;
    std::vector<std::string> keys;
    // Eleven one-letter keys, 'a' to 'k', so the header's count must read 0x0B and each entry has
    // a one-byte key.
    for (int i = 0; i < 11; ++i) keys.push_back(std::string(1, static_cast<char>('a' + i)));
    for (const auto& k : keys) entries.emplace_back(k, AmfValue(1.0));
    Bytes out;
    amf_encode_value(out, AmfValue(AmfEcmaArray{entries}));
    ASSERT_GE(out.size(), 8u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), bytes({0x08, 0, 0, 0, 0x0B}));
    EXPECT_EQ(Bytes(out.end() - 3, out.end()), bytes({0, 0, 9}));
    // Each entry: 2 length bytes, 1 key byte, 9 number bytes.
    EXPECT_EQ(out.size(), 5u + 11u * 12u + 3u);
}

TEST(AmfEncode, CommandIsNameTransactionNullArgument) {
    // The command is written as its name, the transaction number 2.0, a null, then the argument
    // string, back to back with no framing.
    Bytes expected = bytes({0x02, 0x00, 0x0D}) + text("releaseStream") + bytes({0x00, 0x40, 0, 0, 0, 0, 0, 0, 0}) +
                     bytes({0x05, 0x02, 0x00, 0x03}) + text("key");
    EXPECT_EQ(amf_command("releaseStream", 2.0, "key"), expected);
}

TEST(AmfEncode, StringBeyondTwoByteLengthIsRefusedNotTruncated) {
    // The longest accepted string fills the two-byte length with 0xFF 0xFF, so it encodes in 3 +
    // kAmfMaxString bytes.
    const std::string longest(kAmfMaxString, 'a');
    Bytes out;
    amf_encode_value(out, AmfValue(std::string_view(longest)));
    EXPECT_EQ(out.size(), 3u + kAmfMaxString);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), bytes({0x02, 0xFF, 0xFF}));

    const std::string too_long(kAmfMaxString + 1, 'a');
    EXPECT_THROW(amf_encode_values({AmfValue(std::string_view(too_long))}), AmfTooLong);
    // The limit also applies to object keys, not only to string values.
    EXPECT_THROW(amf_encode_values({AmfValue(AmfObject{{{std::string_view(too_long), AmfValue(1.0)}}})}), AmfTooLong);
}

TEST(AmfDecode, StringAndTruncatedValues) {
    {
        Bytes p = bytes({0x02, 0x00, 0x03}) + text("abc");
        size_t pos = 0;
        auto v = amf_decode_value(p, pos);
        ASSERT_TRUE(v && v->string());
        EXPECT_EQ(*v->string(), "abc");
        // A successful decode moves pos past the whole value, here six bytes.
        EXPECT_EQ(pos, p.size());
    }
    // Truncated values of every kind, and the markers that are not read, stop.
    const Bytes stops[] = {
        bytes({0x02, 0x00, 0x05}) + text("abc"),
        bytes({0x00, 0x3F, 0xF0}),
        bytes({0x03, 0x00, 0x04}) + text("code") + bytes({0x02, 0x00, 0x02}) + text("ok"),
        bytes({0x08, 0x00, 0x00}),
        bytes({0x03, 0x00}),
        bytes({0x04}),
        bytes({0x07, 0x00, 0x01}),
        bytes({0x0C, 0, 0, 0, 1, 'a'}),
        bytes({0x0A, 0, 0, 0, 0}),
        bytes({}),
    };
    // Each case must give an empty result. Where pos ends up after a failure is not checked.
    for (const Bytes& p : stops) {
        size_t pos = 0;
        EXPECT_FALSE(amf_decode_value(p, pos)) << p.size();
    }
}

TEST(AmfDecode, ObjectKeepsPropertiesAndMarksIgnoredOnes) {
    // Holds the keys code, on, n and code again, so the test can check duplicates, a boolean and a
    // null in one object.
    Bytes p = bytes({0x03, 0x00, 0x04}) + text("code") + bytes({0x02, 0x00, 0x02}) + text("ok") + bytes({0x00, 0x02}) +
              text("on") + bytes({0x01, 0x01}) + bytes({0x00, 0x01}) + text("n") + bytes({0x05}) + bytes({0x00, 0x04}) +
              text("code") + bytes({0x02, 0x00, 0x03}) + text("two") + bytes({0, 0, 9});
    auto values = amf_decode_all(p);
    ASSERT_EQ(values.size(), 1u);
    const AmfDecoded* code = amf_object_get(values[0], "code");
    ASSERT_TRUE(code && code->string());
    EXPECT_EQ(*code->string(), "two");  // the later of two equal keys
    const AmfDecoded* on = amf_object_get(values[0], "on");
    ASSERT_TRUE(on);
    // Booleans are kept as present but AmfIgnored, so a lookup finds the key without a usable
    // value.
    EXPECT_TRUE(std::holds_alternative<AmfIgnored>(on->v));
    // A null property still counts as present.
    ASSERT_TRUE(amf_object_get(values[0], "n"));
    EXPECT_FALSE(amf_object_get(values[0], "missing"));

    // Lookups on anything but an object return null rather than failing.
    AmfDecoded s{std::string("code")};
    EXPECT_FALSE(amf_object_get(s, "code"));
    EXPECT_FALSE(amf_object_get(AmfDecoded{AmfIgnored{}}, "code"));
}

TEST(AmfDecode, EcmaArrayReadsAsObjectWithoutTrustingItsCount) {
    // The count claims 0xFFFFFFFF entries but only one follows. The decoder must stop at the end
    // marker instead of looping on the count.
    Bytes p = bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01}) + text("w") +
              bytes({0x00, 0x40, 0x9E, 0, 0, 0, 0, 0, 0}) + bytes({0, 0, 9});
    auto values = amf_decode_all(p);
    ASSERT_EQ(values.size(), 1u);
    const AmfDecoded* w = amf_object_get(values[0], "w");
    ASSERT_TRUE(w && w->number());
    EXPECT_EQ(*w->number(), 1920.0);
}

TEST(AmfDecode, AllStopsAtTheFirstValueItCannotRead) {
    // The 0x0C marker is one the decoder does not read. The "after" string behind it is valid but
    // must be dropped, leaving exactly three values.
    Bytes p = amf_encode_values({AmfValue("_result"), AmfValue(1.0), AmfValue(AmfNull{})}) +
              bytes({0x0C, 0, 0, 0, 2, 'h', 'i'}) + amf_encode_values({AmfValue("after")});
    auto values = amf_decode_all(p);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(*values[0].string(), "_result");
    EXPECT_EQ(*values[1].number(), 1.0);
    EXPECT_TRUE(std::holds_alternative<AmfIgnored>(values[2].v));
}

TEST(AmfDecode, InvalidUtf8BecomesReplacementCharacter) {
    Bytes p = bytes({0x02, 0x00, 0x03, 'a', 0xFF, 'b'});
    auto values = amf_decode_all(p);
    ASSERT_EQ(values.size(), 1u);
    // The 0xFF byte becomes the three-byte UTF-8 replacement character, so "a", 0xFF, "b" reads
    // back as five bytes.
    EXPECT_EQ(*values[0].string(), "a\xEF\xBF\xBD" "b");
}

// Objects nested deeper than the limit stop decoding instead of exhausting the stack.
TEST(AmfDecode, NestingIsBounded) {
    // Builds depth objects, each holding one key "a", with a number as the innermost value, then
    // closes all of them with end markers.
    auto nested = [](int depth) {
        Bytes p;
        for (int i = 0; i < depth; ++i) p = p + bytes({0x03, 0x00, 0x01, 'a'});
        p = p + bytes({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
        for (int i = 0; i < depth; ++i) p = p + bytes({0, 0, 9});
        return p;
    };
    EXPECT_EQ(amf_decode_all(nested(kAmfMaxDepth)).size(), 1u);
    // One level past the limit makes the whole value fail, so nothing is returned rather than a
    // partial object.
    EXPECT_EQ(amf_decode_all(nested(kAmfMaxDepth + 1)).size(), 0u);
    // A hostile payload: a million objects opening one inside the other.
    Bytes deep;
    // One million openings of four bytes each, never closed.
    deep.reserve(4'000'000);
    for (int i = 0; i < 1'000'000; ++i) deep.insert(deep.end(), {0x03, 0x00, 0x01, 'a'});
    // Must return no values; since the test completes, decoding must halt before recursing a
    // million levels deep.
    EXPECT_EQ(amf_decode_all(deep).size(), 0u);
}

TEST(AmfRoundTrip, EncodedStatusDecodesBack) {
    Bytes p = amf_encode_values({AmfValue("onStatus"), AmfValue(0.0), AmfValue(AmfNull{}),
                                 AmfValue(AmfObject{{{"level", AmfValue("status")},
                                                     {"code", AmfValue("NetStream.Publish.Start")},
                                                     {"flag", AmfValue(true)}}})});
    auto values = amf_decode_all(p);
    ASSERT_EQ(values.size(), 4u);
    // The object is the fourth value, after the name, the number and the null.
    const AmfDecoded* code = amf_object_get(values[3], "code");
    ASSERT_TRUE(code && code->string());
    EXPECT_EQ(*code->string(), "NetStream.Publish.Start");
}

}  // namespace
}  // namespace tarvo
