/*
 * Checks that ChannelInfoStore hands out independent copies of its record and replaces the record
 * whole on each set, and that the process-wide set_channel_info and get_channel_info pair gives
 * back what was set.
 */
#include "studio/channel_info.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(ChannelInfoTest, RecordIsReadAsACopyAndReplacedWhole) {
    ChannelInfoStore store;
    auto blank = store.get();
    EXPECT_EQ(blank.name, "");
    EXPECT_TRUE(blank.upcoming.empty());

    store.set({"Nova", {{"Lun. 20:00", "Skarnel"}, {"Mer. 21:30", "Autre jeu"}}});
    auto copy = store.get();
    ASSERT_EQ(copy.upcoming.size(), 2u);
    EXPECT_EQ(copy.name, "Nova");
    EXPECT_EQ(copy.upcoming[1].when, "Mer. 21:30");
    EXPECT_EQ(copy.upcoming[1].game, "Autre jeu");

    // Editing the returned copy must leave the stored record untouched, because get returns a
    // value that the caller owns.
    copy.name = "changed";
    copy.upcoming.clear();
    EXPECT_EQ(store.get().name, "Nova");
    EXPECT_EQ(store.get().upcoming.size(), 2u);

    // Setting an empty schedule clears the earlier two entries, so set does not merge with what
    // was there.
    store.set({"Nova", {}});
    EXPECT_TRUE(store.get().upcoming.empty());
}

TEST(ChannelInfoTest, ProcessRecord) {
    set_channel_info({"Nova", {{"Ven. 18:00", "Skarnel"}}});
    auto info = get_channel_info();
    EXPECT_EQ(info.name, "Nova");
    ASSERT_EQ(info.upcoming.size(), 1u);
    EXPECT_EQ(info.upcoming[0].game, "Skarnel");
}

}  // namespace
}  // namespace tarvo
