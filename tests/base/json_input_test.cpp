/*
 * Tests read_json and read_json_events, which read exactly one JSON value from text with the
 * nlohmann library. Each table case either reads and dumps back to the expected compact text, or
 * fails with a French reason: a syntax fault with its 1-based line and column, or a depth fault
 * once arrays and objects together nest more than 64 deep. DepthProbe, a SAX handler, shows that
 * the event reader stops before a handler is taken past kJsonDepthLimit, and that a handler's own
 * refusal gets a reason of its own.
 */
#include "base/json_input.h"

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using nlohmann::json;

// `levels` arrays, one inside the other, around `inside`.
std::string nested_arrays(size_t levels, std::string_view inside = "") {
    // nested_arrays(2, "7") gives "[[7]]"; with no inside it gives empty arrays.
    return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
}

// `levels` objects, each the value of the key "a" of the one around it.
std::string nested_objects(size_t levels) {
    std::string text;
    // For 2 levels this builds {"a":{"a":1}}, so each level adds one object.
    for (size_t i = 0; i < levels; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(levels, '}');
    return text;
}

TEST(JsonInput, ReadsOneValueOrSaysWhyNotInFrench) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> value;  // the value's dump when it reads
        std::string fault;                 // else the reason
    };
    // One string holding 100,000 '[' characters; it must read back unchanged, since brackets
    // inside a string add no depth.
    const std::string deep_string = "[\"" + std::string(100'000, '[') + "\"]";
    // Columns count from 1 at the offending character: "{\"a\":" has five characters and fails at
    // column 6, just past its end, and 63 arrays stay under the limit so their x is reported as a
    // syntax fault at column 64.
    const Case cases[] = {
        {"object with white space", " {\"a\":1}\n", R"({"a":1})", {}},
        {"empty text", "", std::nullopt, "JSON invalide (ligne 1, colonne 1)"},
        {"html page", "<html>erreur</html>", std::nullopt, "JSON invalide (ligne 1, colonne 1)"},
        {"cut short", "{\"a\":", std::nullopt, "JSON invalide (ligne 1, colonne 6)"},
        {"cut short after a line break", "[1,\n", std::nullopt, "JSON invalide (ligne 2, colonne 1)"},
        {"bad literal on the third line", "[1,\n 2,\n x]", std::nullopt, "JSON invalide (ligne 3, colonne 2)"},
        {"line break inside a string", "\"ab\ncd\"", std::nullopt, "JSON invalide (ligne 1, colonne 4)"},
        {"number out of range", "1e999", std::nullopt, "JSON invalide (ligne 1, colonne 5)"},
        {"text after the value", "{\"a\":1} x", std::nullopt, "JSON invalide (ligne 1, colonne 9)"},
        {"comment", "/* c */ 1", std::nullopt, "JSON invalide (ligne 1, colonne 1)"},
        // The depth limit: arrays and objects count alike; brackets inside
        // strings are text.
        {"64 arrays", nested_arrays(64, "7"), nested_arrays(64, "7"), {}},
        {"65 arrays", nested_arrays(65, "7"), std::nullopt, "JSON trop imbriqué (plus de 64 niveaux)"},
        {"64 objects", nested_objects(64), nested_objects(64), {}},
        {"65 objects", nested_objects(65), std::nullopt, "JSON trop imbriqué (plus de 64 niveaux)"},
        {"100,000 arrays", nested_arrays(100'000), std::nullopt, "JSON trop imbriqué (plus de 64 niveaux)"},
        {"100,000 objects", nested_objects(100'000), std::nullopt, "JSON trop imbriqué (plus de 64 niveaux)"},
        {"100,000 arrays never closed", std::string(100'000, '['), std::nullopt,
         "JSON trop imbriqué (plus de 64 niveaux)"},
        {"brackets inside a string", deep_string, deep_string, {}},
        {"63 arrays then a fault", std::string(63, '[') + "x", std::nullopt, "JSON invalide (ligne 1, colonne 64)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sentinel shows the reason is left untouched on success and overwritten on failure.
        std::string fault = "unchanged";
        std::optional<json> value = read_json(c.text, &fault);
        if (c.value) {
            ASSERT_TRUE(value) << fault;
            EXPECT_EQ(value->dump(), *c.value);
            EXPECT_EQ(fault, "unchanged");
        } else {
            EXPECT_FALSE(value);
            EXPECT_EQ(fault, c.fault);
            EXPECT_FALSE(read_json(c.text));  // the reason is optional
        }
    }
}

// A handler that records how deep it was taken and can refuse a key.
struct DepthProbe : nlohmann::json_sax<json> {
    // depth is the current nesting of open arrays and objects; deepest is the highest depth
    // reached.
    size_t depth = 0;
    size_t deepest = 0;
    // key() returns false for a key with this name, which stops the parse.
    std::string refused_key;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t& k) override { return k != refused_key; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    // Returning false makes any syntax fault stop the parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool open() {
        // The increment comes first, so the first opening records depth 1.
        deepest = std::max(deepest, ++depth);
        return true;
    }
    bool close() {
        --depth;
        return true;
    }
};

TEST(JsonInput, HandlersNeverSeeMoreThanTheLimit) {
    // Both 100,000-deep texts and 65 arrays, one level past the limit, must fail with the depth
    // reason.
    for (const std::string& text : {nested_arrays(100'000), nested_objects(100'000), nested_arrays(65)}) {
        DepthProbe probe;
        std::string fault;
        EXPECT_FALSE(read_json_events(text, probe, &fault));
        EXPECT_EQ(fault, "JSON trop imbriqué (plus de 64 niveaux)");
        // The opening that would go past the limit never reaches the handler, so deepest ends
        // exactly at the limit.
        EXPECT_EQ(probe.deepest, kJsonDepthLimit);
    }

    DepthProbe probe;
    EXPECT_TRUE(read_json_events(nested_arrays(64), probe));
    EXPECT_EQ(probe.deepest, 64u);
    // Every opening got its closing, so depth is back to 0.
    EXPECT_EQ(probe.depth, 0u);

    // The handler's own refusal has a reason of its own.
    DepthProbe picky;
    picky.refused_key = "b";
    std::string fault;
    // Parsing stops at key "b", and the reason differs from both the depth reason and the syntax
    // reason.
    EXPECT_FALSE(read_json_events(R"({"a":1,"b":2})", picky, &fault));
    EXPECT_EQ(fault, "contenu JSON refusé");
}

}  // namespace
}  // namespace tarvo
