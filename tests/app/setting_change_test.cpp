/*
 * Tests apply_setting, which takes one setting key and a JSON value, updates the shared Config,
 * writes config.json off the calling thread and runs side effects through the AppContext: tray
 * marks, the hot-key manager, the autostart entry, the test banner and a relaunch. The fixture
 * wires recording fakes into the context so each test can read back what a call touched. Its
 * services also note whether the settings mutex was held when they ran. Each apply waits for the
 * previous save and deletes config.json first, so saved() proves the call wrote the file again.
 */
#include "app/setting_change.h"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/autostart.h"
#include "core/paths.h"
#include "fakes/fake_hotkeys.h"
#include "fakes/recording_desktop.h"
#include "fakes/recording_proxy.h"
#include "fakes/recording_tray.h"
#include "host/app_context.h"
#include "host/loop_fixture.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using json = nlohmann::json;
using platform::FunctionKey;

// One banner shown through ctx.services.banner; config_locked is true when the settings mutex
// could not be taken at that moment.
struct BannerCall {
    std::string title, subtitle;
    BannerKind kind;
    bool config_locked;
};

class SettingChangeTest : public test::TempHomeTest {
protected:
    // The tray and the test share one TrayLog, and hotkeys keeps a non-owning pointer to the
    // manager that ctx owns, so both stay readable after ownership moves into ctx.
    SettingChangeTest() {
        ctx.proxy = std::make_shared<test::RecordingProxy>();
        ctx.config = config;
        ctx.stream = std::make_shared<StreamState>();
        ctx.tray = std::make_unique<test::RecordingTray>(tray);
        auto manager = std::make_unique<test::FakeHotKeys>();
        hotkeys = manager.get();
        ctx.hotkeys = std::move(manager);
        ctx.hotkey = FunctionKey::F9;
        // F9 is registered as the start-up key, then the call log is cleared so tests see only the
        // calls made by apply_setting.
        ctx.hotkey_id = hotkeys->register_key(FunctionKey::F9).value();
        hotkeys->calls.clear();
        ctx.services.banner = [this](std::string_view t, std::string_view s, BannerKind k) {
            banners.push_back({std::string(t), std::string(s), k, !locked_elsewhere_possible()});
        };
        // Records, at the moment of the relaunch, whether the settings mutex was held and whether
        // config.json already existed, so tests can check that the save comes before the relaunch.
        ctx.services.relaunch = [this](bool show_window) {
            ++relaunches;
            relaunch_saw_lock = !locked_elsewhere_possible();
            relaunch_shows.push_back(show_window);
            relaunch_found_file = std::filesystem::exists(data() / "config.json");
        };
    }

    // False while apply_setting holds the settings lock.
    bool locked_elsewhere_possible() {
        // try_lock fails while another holder has the mutex; a successful try is released at once
        // so the probe leaves the lock as it found it.
        if (!config->mutex().try_lock()) return false;
        config->mutex().unlock();
        return true;
    }

    bool apply(const std::string& key, const json& value) {
        // Waiting for the earlier save first keeps its late write from recreating the file deleted
        // below, which would let saved() pass without a new write.
        EXPECT_TRUE(wait_config_saved(*config, std::chrono::seconds(20)));
        std::filesystem::remove(data() / "config.json");
        return apply_setting(ctx, key, value);
    }

    // The record as written to config.json by the last call.
    Config saved() {
        // The save runs off the calling thread.
        EXPECT_TRUE(wait_config_saved(*config, std::chrono::seconds(20)));
        // apply removed the file, so its presence here shows this call saved, even when the record
        // did not change.
        EXPECT_TRUE(std::filesystem::exists(data() / "config.json")) << "the record is saved";
        return load_config();
    }

    SharedConfigPtr config = std::make_shared<SharedConfig>(default_config());
    std::shared_ptr<test::TrayLog> tray = std::make_shared<test::TrayLog>();
    test::FakeHotKeys* hotkeys = nullptr;
    AppContext ctx;
    test::RecordingNotifier notifier;
    std::vector<BannerCall> banners;
    int relaunches = 0;
    bool relaunch_saw_lock = false;
    bool relaunch_found_file = false;
    std::vector<bool> relaunch_shows;
};

TEST_F(SettingChangeTest, EachKeyTakesOnlyItsKindOfValueAndAlwaysSaves) {
    struct Case {
        const char* key;
        json value;
        std::function<void(Config&)> change;  // the expected change, none when refused
        std::optional<bool> check;            // the tray item's mark afterwards
    };
    auto none = [](Config&) {};
    // Boolean keys turn any value that is not a JSON bool into false; perf and stream_quality keep
    // only exact known names; numbers must be non-negative integers, so 12.5, 60.0, "30" and
    // 4294967296 change nothing, and accepted ones are clamped, e.g. stream_delay 1000 becomes 300
    // and clip_seconds 5 becomes 10. Unknown or differently cased keys change nothing.
    const Case cases[] = {
        {"mic", true, [](Config& c) { c.mic = true; }, true},
        {"mic", "true", [](Config& c) { c.mic = false; }, false},
        {"mic", 1, [](Config& c) { c.mic = false; }, false},
        {"mic", nullptr, [](Config& c) { c.mic = false; }, false},
        {"overlay", false, [](Config& c) { c.overlay = false; }, false},
        {"auto_kill", json::object(), [](Config& c) { c.auto_kill = false; }, false},
        {"auto_upload", json::array({true}), [](Config& c) { c.auto_upload = false; }, false},
        {"reminders", false, [](Config& c) { c.reminders = false; }, std::nullopt},
        {"share_sessions", true, [](Config& c) { c.share_sessions = true; }, std::nullopt},
        {"perf", "light", [](Config& c) { c.perf = "light"; }, std::nullopt},
        {"perf", "balanced", [](Config& c) { c.perf = "balanced"; }, std::nullopt},
        {"perf", "turbo", none, std::nullopt},
        {"perf", "Light", none, std::nullopt},
        {"stream_quality", "1080p60", [](Config& c) { c.stream_quality = "1080p60"; }, std::nullopt},
        {"stream_quality", "1080p30", none, std::nullopt},
        {"stream_quality", 720, none, std::nullopt},
        {"stream_delay", 1000, [](Config& c) { c.stream_delay = 300; }, std::nullopt},
        {"stream_delay", 0, [](Config& c) { c.stream_delay = 0; }, std::nullopt},
        {"stream_delay", 120, [](Config& c) { c.stream_delay = 120; }, std::nullopt},
        {"stream_delay", -5, none, std::nullopt},
        {"stream_delay", 12.5, none, std::nullopt},
        {"stream_delay", "30", none, std::nullopt},
        {"clip_seconds", 5, [](Config& c) { c.clip_seconds = 10; }, std::nullopt},
        {"clip_seconds", 301, [](Config& c) { c.clip_seconds = 300; }, std::nullopt},
        {"clip_seconds", 45, [](Config& c) { c.clip_seconds = 45; }, std::nullopt},
        {"clip_seconds", -1, none, std::nullopt},
        {"clip_seconds", 30.5, none, std::nullopt},
        {"clip_seconds", 60.0, none, std::nullopt},
        {"clip_seconds", "30", none, std::nullopt},
        {"clip_seconds", 4294967296ull, none, std::nullopt},
        {"volume", 3, none, std::nullopt},
        {"", nullptr, none, std::nullopt},
        {"MIC", false, none, std::nullopt},
    };
    for (const auto& c : cases) {
        Config start = default_config();
        // These start values differ from every value the cases write, so a refused value shows as
        // no change and a clamp as a move to the bound.
        start.stream_delay = 60;
        start.clip_seconds = 20;
        start.share_sessions = false;
        {
            std::lock_guard lock(config->mutex());
            config->locked() = start;
        }
        tray->setting_checks.clear();
        Config expected = start;
        c.change(expected);

        // apply_setting returns false for every case here; in this file only the engine switch
        // expects true.
        EXPECT_FALSE(apply(c.key, c.value)) << c.key << " " << c.value;
        EXPECT_EQ(config->snapshot(), expected) << c.key << " " << c.value;
        // Refused values and unknown keys still lead to a save, which saved() shows by finding the
        // file again.
        EXPECT_EQ(saved(), expected) << c.key << " " << c.value;
        if (c.check) {
            // Only the mic, overlay, auto_kill and auto_upload cases expect a tray mark, and it
            // matches the stored value.
            ASSERT_EQ(tray->setting_checks.count(c.key), 1u) << c.key;
            EXPECT_EQ(tray->setting_checks[c.key], *c.check) << c.key << " " << c.value;
        } else {
            EXPECT_TRUE(tray->setting_checks.empty()) << c.key << " " << c.value;
        }
    }
    // No case here turns the overlay on, so no banner; none touches the hot key or engine, so no
    // notice, manager call or relaunch.
    EXPECT_TRUE(banners.empty());
    EXPECT_TRUE(notifier.texts().empty());
    EXPECT_TRUE(hotkeys->calls.empty()) << "only the hot key touches the manager";
    EXPECT_EQ(relaunches, 0);
}

TEST_F(SettingChangeTest, OverlayOnShowsTheTestBannerOutsideTheLock) {
    apply("overlay", false);
    EXPECT_TRUE(banners.empty());
    apply("overlay", true);
    ASSERT_EQ(banners.size(), 1u);
    EXPECT_EQ(banners[0].title, "Bandeau Tarvo Studio");
    EXPECT_EQ(banners[0].subtitle, "Il s'affichera ici quand tu clipperas.");
    EXPECT_EQ(banners[0].kind, BannerKind::Done);
    // The banner service probes the settings mutex, so this shows apply_setting released it before
    // showing the banner.
    EXPECT_FALSE(banners[0].config_locked) << "no side effect runs under the settings lock";
    EXPECT_TRUE(saved().overlay);
    EXPECT_TRUE(locked_elsewhere_possible()) << "and are unlocked on return";
}

TEST_F(SettingChangeTest, AutostartWritesTheEntryNotTheRecord) {
    const Config before = config->snapshot();
    apply("autostart", true);
    EXPECT_TRUE(autostart_enabled());
    EXPECT_EQ(tray->setting_checks["autostart"], true);
    // The autostart entry lives outside Config, so the record saved stays equal to the one before.
    EXPECT_EQ(saved(), before);
    // As with the boolean settings, a non-boolean value turns autostart off.
    apply("autostart", "yes");
    EXPECT_FALSE(autostart_enabled());
    EXPECT_EQ(tray->setting_checks["autostart"], false);
    EXPECT_EQ(saved(), before);
}

TEST_F(SettingChangeTest, HotKeyChanges) {
    struct Case {
        const char* label;
        json value;
        std::set<FunctionKey> taken;
        std::string key_after;      // the setting and the registered key
        std::optional<std::string> notice;
        bool manager_touched;
    };
    // Each case gives the value sent, keys held by another application, the key expected in both
    // the setting and the manager, the notice expected, and whether the manager was called.
    const Case cases[] = {
        {"a free key", "F10", {}, "F10", std::nullopt, true},
        {"a number selects F9", 42, {}, "F9", std::nullopt, true},
        {"the same key again", "F9", {}, "F9", std::nullopt, true},
        {"not one of the four", "F12", {}, "F9", "La touche F12 est déjà prise par une autre appli.", false},
        {"names are exact", "f8", {}, "F9", "La touche f8 est déjà prise par une autre appli.", false},
        {"held by another application", "F11", {FunctionKey::F11},
         "F9", "La touche F11 est déjà prise par une autre appli.", true},
    };
    for (const auto& c : cases) {
        // Start each case from F9 registered.
        hotkeys->registered.clear();
        ctx.hotkey = FunctionKey::F9;
        ctx.hotkey_id = hotkeys->register_key(FunctionKey::F9).value();
        hotkeys->taken = c.taken;
        hotkeys->calls.clear();
        tray->hotkey_checks.clear();
        tray->clip_keys.clear();
        {
            std::lock_guard lock(config->mutex());
            config->locked().hotkey = "F9";
        }
        // The notifier keeps texts across cases, so only the count added by this call is checked.
        const size_t notices = notifier.texts().size();

        EXPECT_FALSE(apply("hotkey", c.value)) << c.label;

        EXPECT_EQ(saved().hotkey, c.key_after) << c.label;
        EXPECT_EQ(hotkeys->keys(), std::set<std::string>{c.key_after}) << c.label;
        ASSERT_TRUE(ctx.hotkey_id) << c.label;
        EXPECT_EQ(hotkeys->registered.count(*ctx.hotkey_id), 1u) << c.label << ": the record holds the live id";
        EXPECT_EQ(test::FakeHotKeys::name(ctx.hotkey), c.key_after) << c.label;
        // The tray's hot-key mark is set to the resulting key even on refusal, while the clip item
        // is relabelled only on success.
        EXPECT_EQ(tray->hotkey_checks, std::vector<std::string>{c.key_after}) << c.label;
        EXPECT_EQ(!hotkeys->calls.empty(), c.manager_touched) << c.label;
        const auto texts = notifier.texts();
        if (c.notice) {
            ASSERT_EQ(texts.size(), notices + 1) << c.label;
            EXPECT_EQ(texts.back(), *c.notice) << c.label;
            EXPECT_TRUE(tray->clip_keys.empty()) << c.label << ": no relabel";
        } else {
            EXPECT_EQ(texts.size(), notices) << c.label;
            EXPECT_EQ(tray->clip_keys, std::vector<std::string>{c.key_after}) << c.label << ": clip item relabelled";
        }
    }
}

TEST_F(SettingChangeTest, HotKeyWithoutAnEarlierRegistration) {
    // The start-up registration failed: nothing to give back, the new key is taken.
    hotkeys->registered.clear();
    ctx.hotkey_id.reset();
    EXPECT_FALSE(apply("hotkey", "F8"));
    // With no earlier id nothing is unregistered; the only manager call is registering the new
    // key.
    EXPECT_EQ(hotkeys->calls, std::vector<std::string>{"register F8"});
    EXPECT_EQ(saved().hotkey, "F8");
    ASSERT_TRUE(ctx.hotkey_id);
}

TEST_F(SettingChangeTest, EngineSwitchSavesRelaunchesAndEnds) {
    struct Case {
        json value;
        std::string start;
        std::string engine;
    };
    // The engine becomes "obs" for true and "auto" for any other value, including the string
    // "true"; a start already equal to the result, as in the third case, still relaunches.
    const Case cases[] = {{true, "auto", "obs"}, {false, "obs", "auto"}, {true, "obs", "obs"}, {"true", "obs", "auto"}};
    for (const auto& c : cases) {
        {
            std::lock_guard lock(config->mutex());
            config->locked().engine = c.start;
        }
        relaunches = 0;
        EXPECT_TRUE(apply("obs", c.value)) << c.value;
        EXPECT_EQ(relaunches, 1) << "even when the engine keeps its value";
        EXPECT_FALSE(relaunch_saw_lock) << "the new instance is started outside the settings lock";
        EXPECT_TRUE(relaunch_found_file) << "and after the settings are on disk";
        EXPECT_EQ(saved().engine, c.engine) << c.value;
    }
    EXPECT_THAT(relaunch_shows, ::testing::Each(false)) << "asked from the tray, the new instance stays in the tray";

    // Asked from the open window, the new instance shows its window again.
    ctx.window = std::make_unique<test::RecordingWindow>(1, std::make_shared<test::PageLog>());
    relaunch_shows.clear();
    EXPECT_TRUE(apply("obs", true));
    EXPECT_THAT(relaunch_shows, ::testing::ElementsAre(true));
    EXPECT_TRUE(locked_elsewhere_possible());
    // The engine switch sets no tray mark.
    EXPECT_TRUE(tray->setting_checks.empty());
}

}  // namespace
}  // namespace tarvo
