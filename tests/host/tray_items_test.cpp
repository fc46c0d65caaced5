/*
 * Tests the tray's table helpers. It checks the stream item's label chosen from a phase string,
 * finding a setting item by the menu id that was clicked, and the index of a hotkey item. It also
 * checks finding a clip in a JSON list by exact path text.
 */
#include "host/tray_items.h"
#include "host/find_clip.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(StreamItem, TextFollowsThePhase) {
    struct Case {
        const char* phase;
        const char* text;
    } cases[] = {
        {"starting", "Stream : connexion… (cliquer pour annuler)"},
        {"live", "Arrêter le stream"},
        {"off", "Activer le stream"},
        {"", "Activer le stream"},
        {"Live", "Activer le stream"},
    };
    // Phases match exactly and case-sensitively: "Live" and the empty phase fall back to the
    // "Activer" label, the same as "off".
    for (const auto& c : cases) EXPECT_EQ(stream_item_text(c.phase), c.text) << c.phase;
}

TEST(TrayLookups, SettingItemByClickedId) {
    const std::vector<SettingItem> items = {
        {"m1", "auto_upload"}, {"m2", "auto_kill"}, {"m3", "mic"}, {"m4", "overlay"}, {"m5", "autostart"}, {"m6", "obs"},
    };
    auto hit = find_setting_item(items, "m4");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->key, "overlay");
    // Ids are compared exactly, so "M4" does not find "m4", and an empty list finds nothing.
    EXPECT_FALSE(find_setting_item(items, "M4"));
    EXPECT_FALSE(find_setting_item(items, "help"));
    EXPECT_FALSE(find_setting_item({}, "m1"));
}

TEST(TrayLookups, HotkeyItemPosition) {
    const std::vector<std::string> ids = {"k8", "k9", "k10", "k11"};
    // The result is the item's position in `ids`, and it tests false when the id is absent or
    // empty.
    EXPECT_EQ(find_hotkey_item(ids, "k8"), 0);
    EXPECT_EQ(find_hotkey_item(ids, "k11"), 3);
    EXPECT_FALSE(find_hotkey_item(ids, "k12"));
    EXPECT_FALSE(find_hotkey_item(ids, ""));
}

TEST(FindClip, ExactTextMatchOnly) {
    std::vector<nlohmann::json> clips = {
        {{"path", "/v/Tarvo Studio/Skarnel 2026-01-01 10-00-00.mp4"}},
        {{"path", 42}},
        nlohmann::json("not an object"),
        {{"name", "no path"}},
    };
    // Only the first clip, an object with a string "path", can match. The number path, the
    // non-object and the object without "path" are skipped rather than raising an error.
    EXPECT_TRUE(find_clip_by_path(clips, "/v/Tarvo Studio/Skarnel 2026-01-01 10-00-00.mp4"));
    EXPECT_FALSE(find_clip_by_path(clips, "/v/tarvo studio/skarnel 2026-01-01 10-00-00.mp4"));  // case differs
    EXPECT_FALSE(find_clip_by_path(clips, "/v/Tarvo Studio/Skarnel 2026-01-01 10-00-00.mp4 "));
    // The number 42 stored as a path is not turned into the text "42".
    EXPECT_FALSE(find_clip_by_path(clips, "42"));
    EXPECT_FALSE(find_clip_by_path({}, ""));
}

}  // namespace
}  // namespace tarvo
