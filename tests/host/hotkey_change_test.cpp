// A clip key change refused because another X client holds the new key.
#include <mutex>

#include <gtest/gtest.h>

#include "app/setting_change.h"
#include "fakes/recording_desktop.h"
#include "fakes/recording_proxy.h"
#include "fakes/recording_tray.h"
#include "host/app_context.h"
#include "host/tray_control.h"
#include "testkit/host_peers.h"
#include "other_x_client.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

class HotKeyChangeOnX : public test::TempHomeTest {};

// Uses a private X server and a second X client that grabs F10 first. apply_setting must refuse
// F10, tell the notifier, keep F9 registered under ctx.hotkey_id, and save the config with F9.
TEST_F(HotKeyChangeOnX, AKeyHeldElsewhereLeavesTheOldKeyWorkingAndSaved) {
    test::PrivateXServer x;
    TARVO_REQUIRE_PEER(x.ok(), "Xvfb");
    test::RecordingNotifier notifier;
    auto tray = std::make_shared<test::TrayLog>();
    auto proxy = std::make_shared<test::RecordingProxy>();
    AppContext ctx;
    ctx.proxy = proxy;
    ctx.config = std::make_shared<SharedConfig>(default_config());
    ctx.stream = std::make_shared<StreamState>();
    ctx.tray = std::make_unique<test::RecordingTray>(tray);
    ctx.hotkeys = expect_hotkey_manager(platform::HotKeyManager::create());
    // Hotkey events go to the recording proxy, where the test counts them below.
    forward_hotkey_events(*ctx.hotkeys, proxy);
    auto registered = ctx.hotkeys->register_key(platform::FunctionKey::F9);
    ASSERT_TRUE(registered.ok()) << registered.error().text();
    ctx.hotkey_id = *registered;

    test::OtherXClient other;
    ASSERT_TRUE(other.grab(test::kKeysymF10));

    EXPECT_FALSE(apply_setting(ctx, "hotkey", "F10"));
    EXPECT_EQ(notifier.texts(), std::vector<std::string>{"La touche F10 est déjà prise par une autre appli."});
    // A save still happens after the refused change. Waiting up to 20 seconds for it lets
    // load_config read the written file back.
    ASSERT_TRUE(wait_config_saved(*ctx.config, std::chrono::seconds(20)));
    EXPECT_EQ(load_config().hotkey, "F9") << "config.json keeps the old key";
    EXPECT_EQ(tray->hotkey_checks, std::vector<std::string>{"F9"});
    ASSERT_TRUE(ctx.hotkey_id);

    // F9 still reaches the program under the id the record holds.
    ASSERT_EQ(std::system("xdotool key F9"), 0);
    // xdotool key presses and then releases, so two events arrive: pressed, then released.
    ASSERT_TRUE(proxy->wait_for(2));
    const auto keys = proxy->of<ev::HotKey>();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].id, *ctx.hotkey_id);
    EXPECT_TRUE(keys[0].pressed);
    EXPECT_EQ(keys[1].id, *ctx.hotkey_id);
    EXPECT_FALSE(keys[1].pressed);
    ctx.hotkeys.reset();
}

}  // namespace
}  // namespace tarvo
