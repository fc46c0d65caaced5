// The game watcher's kill feed follows the live flag over the default scene.
#include <gtest/gtest.h>

#include "engine/game_watcher.h"
#include "bus/live_flag.h"

namespace tarvo {
namespace {

TEST(LiveSceneTest, TheWatchersOwnHooksWantTheFeedExactlyWhileLive) {
    GameWatchHooks hooks = system_game_watch_hooks();
    live_flag() = false;
    EXPECT_FALSE(hooks.feed_wanted());
    live_flag() = true;
    EXPECT_TRUE(hooks.feed_wanted());
    live_flag() = false;
    EXPECT_FALSE(hooks.feed_wanted());

    // A caller's own rule wins.
    GameWatchHooks never = system_game_watch_hooks([] { return false; });
    live_flag() = true;
    EXPECT_FALSE(never.feed_wanted());
    live_flag() = false;
}

}  // namespace
}  // namespace tarvo
