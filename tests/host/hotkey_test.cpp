/*
 * Tests the hotkey name mapping and the X11 HotKeyManager. Names map to function keys only when
 * spelled exactly. On a private X server made for each test, a registered key reports press and
 * release to the handler. A key grabbed by another client, or registered twice, is refused as
 * KeyTaken, and unregistering lets another client grab it.
 */
#include "host/hotkey.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "testkit/host_peers.h"
#include "other_x_client.h"
#include "platform/global_hotkey.h"

namespace tarvo {
namespace {

using platform::FunctionKey;
using platform::HotKeyEvent;
using platform::HotKeyManager;
using platform::KeyState;

// Only "F8" to "F11", spelled exactly, map to their keys. An empty, lower-case or padded name, or
// any other F name, falls back to F9.
TEST(HotkeyCode, ExactNamesOnlyElseF9) {
    struct Case {
        const char* name;
        FunctionKey key;
    } cases[] = {
        {"F8", FunctionKey::F8}, {"F9", FunctionKey::F9},  {"F10", FunctionKey::F10}, {"F11", FunctionKey::F11},
        {"", FunctionKey::F9},   {"F12", FunctionKey::F9}, {"f8", FunctionKey::F9},   {"F8 ", FunctionKey::F9},
        {"F1", FunctionKey::F9},
    };
    for (const auto& c : cases) EXPECT_EQ(hotkey_code(c.name), c.key) << '"' << c.name << '"';
    // hotkey_name and hotkey_code round-trip for every supported key.
    for (auto k : {FunctionKey::F8, FunctionKey::F9, FunctionKey::F10, FunctionKey::F11}) {
        EXPECT_EQ(hotkey_code(hotkey_name(k)), k);
    }
}

// DISPLAY points at display 4095, where no server is expected. Creating the manager then returns a
// NoDisplay error instead of ending the process.
TEST(GlobalHotkey, NoDisplayIsReportedNotFatal) {
    test::ScopedEnv env("DISPLAY", ":4095");
    auto made = HotKeyManager::create();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind, platform::ErrorKind::NoDisplay);
    // rfind from position 0 can only match at the start, so this checks that the text begins with
    // the prefix, display name included.
    EXPECT_EQ(made.error().text().rfind("pas d'affichage X11 : :4095 (0x", 0), 0u) << made.error().text();
    platform::beep();  // does nothing, never crashes
}

// Each test gets its own private X server, checked before the manager is made. The handler guards
// events_ with mutex_ because the test reads them while events may still be arriving. events()
// returns a copy.
class GlobalHotkeyX : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER(x_.ok(), "Xvfb");
        auto made = HotKeyManager::create();
        ASSERT_TRUE(made.ok()) << made.error().text();
        manager_ = std::move(made).value();
        manager_->set_handler([this](const HotKeyEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        });
    }
    // The manager is released here, before x_ is destroyed with the fixture.
    void TearDown() override { manager_.reset(); }

    std::vector<HotKeyEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    static void press(const std::string& keys) {
        // A fatal assertion here returns from press only.
        ASSERT_EQ(std::system(("xdotool key " + keys).c_str()), 0) << "xdotool key " << keys;
    }

    test::PrivateXServer x_;
    std::unique_ptr<HotKeyManager> manager_;
    std::mutex mutex_;
    std::vector<HotKeyEvent> events_;
};

TEST_F(GlobalHotkeyX, PressAndReleaseReachTheHandler) {
    auto reg = manager_->register_key(FunctionKey::F9);
    ASSERT_TRUE(reg.ok()) << reg.error().text();
    uint32_t id = *reg;

    press("F9");
    ASSERT_TRUE(test::wait_until([&] { return events().size() >= 2; }));
    auto got = events();
    EXPECT_EQ(got[0].id, id);
    EXPECT_EQ(got[0].state, KeyState::Pressed);
    EXPECT_EQ(got[1].id, id);
    EXPECT_EQ(got[1].state, KeyState::Released);

    // Another key that is not registered reaches nobody here.
    clear();
    press("F8");
    press("F9");
    ASSERT_TRUE(test::wait_until([&] { return events().size() >= 2; }));
    // F8 was never registered, so every event seen carries F9's id.
    for (const auto& e : events()) EXPECT_EQ(e.id, id);
}

TEST_F(GlobalHotkeyX, WorksWithCapsLockAndNumLockOn) {
    auto reg = manager_->register_key(FunctionKey::F11);
    ASSERT_TRUE(reg.ok()) << reg.error().text();
    // Caps Lock and Num Lock are toggled on before F11 and toggled back at the end.
    press("Caps_Lock Num_Lock");
    press("F11");
    ASSERT_TRUE(test::wait_until([&] { return events().size() >= 2; }));
    EXPECT_EQ(events()[0].state, KeyState::Pressed);
    press("Caps_Lock Num_Lock");
}

TEST_F(GlobalHotkeyX, KeyHeldByAnotherClientIsAlreadyTaken) {
    // Another application grabs F10 first.
    test::OtherXClient other;
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.grab(test::kKeysymF10));

    auto reg = manager_->register_key(FunctionKey::F10);
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error().kind, platform::ErrorKind::KeyTaken);
    EXPECT_EQ(reg.error().text(), "touche déjà prise par une autre application (0x0000000A)");

    // A refused key leaves nothing half-grabbed, and other keys still work.
    auto reg8 = manager_->register_key(FunctionKey::F8);
    ASSERT_TRUE(reg8.ok()) << reg8.error().text();
    other.disconnect();
    // The server lets the grab go once it has read the other client's end,
    // which may come after a request of ours on our own connection.
    EXPECT_TRUE(test::wait_until([&] { return manager_->register_key(FunctionKey::F10).ok(); }))
        << "F10 is free once the other client is gone";
}

TEST_F(GlobalHotkeyX, UnregisterGivesTheKeyBack) {
    auto reg = manager_->register_key(FunctionKey::F9);
    ASSERT_TRUE(reg.ok()) << reg.error().text();
    uint32_t id = *reg;
    // A second registration of a key this manager already holds is also refused as KeyTaken.
    auto twice = manager_->register_key(FunctionKey::F9);
    ASSERT_FALSE(twice.ok()) << "the same key twice";
    EXPECT_EQ(twice.error().kind, platform::ErrorKind::KeyTaken);
    EXPECT_TRUE(manager_->unregister(id));
    EXPECT_FALSE(manager_->unregister(id));
    press("F9");
    // No event is expected, so there is nothing to wait for; the test sleeps a fixed 200 ms before
    // checking.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(events().empty());

    // Another client can take it now, Caps Lock variant included.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    // A separate xcb connection grabs every key (XCB_GRAB_ANY), with no modifier and with Lock. An
    // error would mean one of the manager's grabs was still held.
    for (uint16_t mods : {uint16_t(0), uint16_t(XCB_MOD_MASK_LOCK)}) {
        auto* err = xcb_request_check(other, xcb_grab_key_checked(other, 1, root, mods, XCB_GRAB_ANY,
                                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        EXPECT_EQ(err, nullptr);
        // xcb_request_check returns either an allocated error or null, and free accepts both.
        std::free(err);
    }
    xcb_disconnect(other);
}

}  // namespace
}  // namespace tarvo
