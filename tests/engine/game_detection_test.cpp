// Game detection over a described desktop: the configured game's window, the
// focused window's checks (launchers, helpers, library folders, the system's
// game list, size) and the window walk.
#include "engine/game_detection.h"

#include <gtest/gtest.h>

#include "fakes/fake_desktop.h"

namespace tarvo {
namespace {

using test::FakeDesktop;

// 10,000,000 ticks per second, so one tick is 100 ns; tests move `now` in these units.
constexpr int64_t kSecond = 10'000'000;
// An executable under a library's common folder; the detector names its game after the folder,
// "Other Game", not after the file.
constexpr const char* kSteamGame = "/home/u/.local/share/Steam/steamapps/common/Other Game/bin/other";

class GameDetectionTest : public ::testing::Test {
protected:
    FakeDesktop desk;
    int64_t now = 0;
    // Declared after desk and now so both exist when det is built; the fake serves all three
    // interfaces, and the lambda reads now on every call.
    GameDetector det{desk, desk, desk, [this] { return now; }};

    // A focused game of another library game, 1920 x 1080.
    void focus_steam_game() {
        desk.add_process(20, kSteamGame);
        desk.add_window(200, 20, 1920, 1080, "Other Game");
        desk.focused = 200;
    }
};

// The configured process matches by file name without letter case, and its window wins even over a
// focused full-size game.
TEST_F(GameDetectionTest, ConfiguredGameWinsOverTheFocusedGameWhateverItsSize) {
    focus_steam_game();
    desk.add_process(10, "/opt/skarnel/Skarnel.x86_64");
    desk.add_window(100, 10, 20, 10);  // tiny and not focused: still the game

    auto game = det.detect_game("SKARNEL");
    ASSERT_TRUE(game);
    // The configured game carries the fixed name checked here, not one taken from its executable
    // or title.
    EXPECT_EQ(game->name, "Skarnel");
    EXPECT_EQ(game->window, 100u);
}

TEST_F(GameDetectionTest, ConfiguredProcessWithoutUsableWindowFallsThroughToTheFocusedWindow) {
    struct Case {
        const char* what;
        void (*spoil)(platform::WindowEntry&);
    };
    // Each case spoils only the configured game's window; 200 belongs to another program, so
    // "owned" makes it a transient of another listed window.
    const Case cases[] = {
        {"hidden", [](platform::WindowEntry& w) { w.visible = false; }},
        {"owned", [](platform::WindowEntry& w) { w.transient_for = 200; }},
        {"empty", [](platform::WindowEntry& w) { w.rect = platform::WindowRect{5, 5, 5, 900}; }},
        {"no geometry", [](platform::WindowEntry& w) { w.rect.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDesktop d;
        d.add_process(10, "/opt/skarnel/skarnel");
        c.spoil(d.add_window(100, 10, 1920, 1080).entry);
        d.add_process(20, kSteamGame);
        d.add_window(200, 20, 1280, 720, "Other Game");
        d.focused = 200;
        GameDetector g(d, d, d, [] { return int64_t{0}; });
        auto game = g.detect_game("skarnel");
        ASSERT_TRUE(game);
        EXPECT_EQ(game->name, "Other Game");
        EXPECT_EQ(game->window, 200u);
    }
}

// Matching takes part of the file name, so skarnel-client and SkarnelServer both count. Window 1
// has 480,000 pixels and window 2 has 500,000; window 3 ties with 2 but comes later, so 2 is kept.
TEST_F(GameDetectionTest, ProcessWindowIsTheLargestOfEveryMatchingProcessAndTheFirstOfEqualOnes) {
    desk.add_process(10, "/opt/a/skarnel-client");
    desk.add_process(11, "/opt/b/SkarnelServer");
    desk.add_process(12, "/usr/bin/editor");
    desk.add_window(1, 10, 800, 600);
    desk.add_window(2, 11, 1000, 500);   // 500,000
    desk.add_window(3, 10, 500, 1000);   // same area, enumerated later
    desk.add_window(4, 12, 3000, 3000);  // another program
    EXPECT_EQ(det.find_process_window("skarnel"), 2u);
    EXPECT_EQ(det.find_process_window("editor"), 4u);
    EXPECT_FALSE(det.find_process_window("absent"));
}

// A window is owned only when transient_for names a different, listed window; an owned window is
// skipped and the next usable one, 101, is chosen.
TEST_F(GameDetectionTest, OnlyATransientOfAnotherListedWindowHasAnOwner) {
    constexpr platform::WindowId kRoot = 0x50d;  // never listed
    struct Case {
        const char* what;
        platform::WindowId transient_for;
        platform::WindowId found;
    };
    const Case cases[] = {
        {"no transient-for", 0, 100},
        {"the root window, as SDL sets it", kRoot, 100},
        {"a window that is not listed", 999, 100},
        {"itself", 100, 100},
        {"another listed window of the game", 101, 101},
        {"a listed window of another program", 300, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDesktop d;
        d.add_process(10, "/usr/bin/ffplay");
        d.add_process(30, "/usr/bin/editor");
        d.add_window(100, 10, 1280, 720, "Jeu").entry.transient_for = c.transient_for;
        d.add_window(101, 10, 200, 100);
        d.add_window(300, 30, 1920, 1080);
        GameDetector g(d, d, d, [] { return int64_t{0}; });
        EXPECT_EQ(g.find_process_window("ffplay"), c.found);
        auto game = g.detect_game("ffplay");
        ASSERT_TRUE(game);
        EXPECT_EQ(game->name, "Skarnel");
        EXPECT_EQ(game->window, c.found);
    }
}

// Names made only of spaces, including a tab and a no-break space, trim to nothing and match no
// process.
TEST_F(GameDetectionTest, BlankNamesMatchNoProcess) {
    focus_steam_game();
    desk.add_process(10, "/usr/bin/editor");
    desk.add_window(100, 10, 3000, 3000);
    for (const char* name : {"", " ", "\t \u00a0"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(det.find_process_window(name));
        EXPECT_FALSE(det.process_running(name));
        auto game = det.detect_game(name);  // the focused game, not the largest window as "Skarnel"
        ASSERT_TRUE(game);
        EXPECT_EQ(game->name, "Other Game");
    }
}

// Letter case is folded for non-ASCII letters too, so É matches é.
TEST_F(GameDetectionTest, ProcessRunningComparesExecutableNamesWithoutLetterCase) {
    desk.add_process(10, "/opt/Écran/ÉCRANGAME.bin");
    desk.add_process(11, "/usr/bin/sleep");
    EXPECT_TRUE(det.process_running("écrangame"));
    EXPECT_TRUE(det.process_running("SLEEP"));
    EXPECT_FALSE(det.process_running("opt"));  // the folder is not the name
    // A failed process listing answers false, and the window search then finds nothing either.
    desk.process_list_fails = true;
    EXPECT_FALSE(det.process_running("sleep"));
    desk.add_window(1, 11, 800, 600);
    EXPECT_FALSE(det.find_process_window("sleep"));
}

// nullptr marks executables and sizes that must not count as a game. 639 x 1080 and 1920 x 359
// fail while 640 x 360 passes, so both minimums are inclusive.
TEST_F(GameDetectionTest, FocusedWindowIsJudgedByItsExecutableAndSize) {
    struct Case {
        const char* path;
        const char* title;
        int64_t width, height;
        const char* expected;  // nullptr: no game
    };
    const Case cases[] = {
        {"/home/u/.local/share/Steam/steamapps/common/Some Game/bin/game", "Launcher", 1920, 1080, "Some Game"},
        {"/mnt/d/SteamLibrary/SteamApps/COMMON/Some Game/game.x86_64", "", 1920, 1080, "Some Game"},
        {"/home/u/.wine/drive_c/Program Files/Epic Games/Title/title.exe", "  Title  ", 1920, 1080, "Title"},
        {"/home/u/.wine/drive_c/Program Files/Epic Games/Title/title.exe", "", 1920, 1080, "title"},
        {"/home/u/Games/Heroic/Hades/Hades.exe", "Hades", 1280, 720, "Hades"},
        {"/usr/games/supertuxkart", "SuperTuxKart", 1280, 720, "SuperTuxKart"},
        {"/home/u/GOG Games/Game/game.bin", "", 1280, 720, "game"},
        {"/home/u/Games/Heroic/Game/CrashReporter.exe", "Oops", 1280, 720, nullptr},
        {"/home/u/Games/Heroic/Game/x_setup.exe", "Setup", 1280, 720, nullptr},
        {"/home/u/.local/share/Steam/steamapps/common/Game/UnityCrashHandler64.exe", "", 1280, 720, nullptr},
        {"/home/u/.local/share/Steam/steamapps/common/Steam/steam.exe", "Steam", 1280, 720, nullptr},
        {"/usr/bin/steam", "Steam", 1280, 720, nullptr},
        {"/home/u/Games/tarvostudio", "Tarvo Studio", 1280, 720, nullptr},
        {"/usr/bin/firefox", "Page", 1920, 1080, nullptr},
        {"/home/u/Games/Game/game", "", 639, 1080, nullptr},
        {"/home/u/Games/Game/game", "", 1920, 359, nullptr},
        {"/home/u/Games/Game/game", "", 640, 360, "game"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        FakeDesktop d;
        d.add_process(20, c.path);
        d.add_window(200, 20, c.width, c.height, std::string(c.title));
        d.focused = 200;
        GameDetector g(d, d, d, [] { return int64_t{0}; });
        auto game = g.detect_game("skarnel");
        if (!c.expected) {
            // gtest builds the streamed name only when the check fails, which happens only when
            // game holds a value.
            EXPECT_FALSE(game) << game->name;
            continue;
        }
        ASSERT_TRUE(game);
        EXPECT_EQ(game->name, c.expected);
        EXPECT_EQ(game->window, 200u);
    }
}

// Each step focuses a window that cannot be judged: none at all, process id 0, a process not
// listed, then no geometry.
TEST_F(GameDetectionTest, FocusedWindowThatCannotBeTracedToAnExecutableIsNoGame) {
    EXPECT_FALSE(det.detect_game("skarnel"));  // nothing focused

    desk.add_window(200, 0, 1920, 1080);  // names no process
    desk.focused = 200;
    EXPECT_FALSE(det.detect_game("skarnel"));

    desk.add_window(201, 77, 1920, 1080);  // process gone
    desk.focused = 201;
    EXPECT_FALSE(det.detect_game("skarnel"));

    desk.add_process(20, kSteamGame);
    desk.add_window(202, 20, 1920, 1080).entry.rect.reset();  // geometry unreadable
    desk.focused = 202;
    EXPECT_FALSE(det.detect_game("skarnel"));
}

// /opt/MyGame is in no library folder and is not a launcher, so only the system game list can make
// it a game; game_list_reads counts every read.
TEST_F(GameDetectionTest, SystemGameListIsReadOncePer300SecondsAndOnlyWhenNeeded) {
    desk.add_process(20, "/opt/MyGame/Game.bin");
    desk.add_window(200, 20, 1920, 1080, "My Game");
    desk.focused = 200;

    EXPECT_FALSE(det.detect_game("skarnel"));
    EXPECT_EQ(desk.game_list_reads, 1);

    desk.game_list = {"/opt/mygame/GAME.BIN"};  // recorded in another letter case
    now = 299 * kSecond + kSecond - 1;          // 299 whole seconds later: the old list stands
    EXPECT_FALSE(det.detect_game("skarnel"));
    EXPECT_EQ(desk.game_list_reads, 1);

    // Exactly 300 s after the first read the list is read again, and its entry matches despite the
    // letter case.
    now = 300 * kSecond;
    auto game = det.detect_game("skarnel");
    ASSERT_TRUE(game);
    EXPECT_EQ(game->name, "My Game");
    EXPECT_EQ(desk.game_list_reads, 2);

    // Library folders and launchers are decided without the list.
    FakeDesktop d;
    d.add_process(20, kSteamGame);
    d.add_process(21, "/opt/steam/steam");
    d.add_window(200, 20, 1920, 1080);
    d.add_window(201, 21, 1920, 1080);
    GameDetector g(d, d, d, [] { return int64_t{0}; });
    d.focused = 200;
    EXPECT_TRUE(g.detect_game("skarnel"));
    d.focused = 201;
    EXPECT_FALSE(g.detect_game("skarnel"));
    // Zero reads show that neither verdict looked at the list.
    EXPECT_EQ(d.game_list_reads, 0);
}

// 300 two-byte é characters become 255, 510 bytes, so the cut counts characters. The stray 0xff
// byte becomes U+FFFD, and an untitled or unknown window gives an empty title.
TEST_F(GameDetectionTest, WindowTitleIsRepairedAndCutTo255Characters) {
    std::string long_title;
    for (int i = 0; i < 300; ++i) long_title += "é";
    desk.add_window(1, 10, 10, 10, long_title);
    desk.add_window(2, 10, 10, 10, std::string("Jeu \xff fin"));
    desk.add_window(3, 10, 10, 10);

    std::string expected;
    for (int i = 0; i < 255; ++i) expected += "é";
    EXPECT_EQ(det.window_title(1), expected);
    EXPECT_EQ(det.window_title(2), "Jeu \uFFFD fin");
    EXPECT_EQ(det.window_title(3), "");
    EXPECT_EQ(det.window_title(99), "");
}

}  // namespace
}  // namespace tarvo
