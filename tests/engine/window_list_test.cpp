// Windows of a real X server (Xvfb, no window manager) made by a small X
// client whose executable is named "skarnel-test", and by real programs.
#include "platform/window_list.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "testkit/child_process.h"
#include "engine/game_detection.h"
#include "testkit/testkit.h"
#include "third_party_clients.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// The tests that show windows do it on an X server of their own: the focus
// and the windows of tests that run at the same time on the shared display
// are not theirs.

// The window ids that the client prints once its windows are shown.
std::vector<platform::WindowId> ready_windows(test::ChildProcess& client) {
    std::istringstream line(client.read_line());
    std::string word;
    std::vector<platform::WindowId> ids;
    if (!(line >> word) || word != "ready") return ids;
    while (line >> word) ids.push_back(std::stoull(word, nullptr, 16));
    return ids;
}

std::optional<platform::WindowEntry> listed(platform::WindowId id) {
    for (const auto& w : platform::system_windows().top_level_windows()) {
        if (w.id == id) return w;
    }
    return std::nullopt;
}

TEST(WindowListTest, SkarnelClientWindowIsFoundAmongItsOwnedHiddenAndAnonymousWindows) {
    TARVO_REQUIRE_PEER(fs::exists(test::PrivateXServer::kProgram), "Xvfb");
    test::PrivateXServer server;
    ASSERT_TRUE(server.ok());
    test::ChildProcess client(TARVO_SKARNEL_TEST_CLIENT,
                              {"skarnel-test", "800x600,title=Skarnel — partie", "1000x800,transient",
                               "1200x900,unmapped", "400x300,nopid"});
    ASSERT_TRUE(client.started());
    auto ids = ready_windows(client);
    ASSERT_EQ(ids.size(), 4u);

    EXPECT_TRUE(process_running("skarnel"));
    EXPECT_EQ(find_process_window("skarnel"), ids[0]);
    auto game = detect_game("Skarnel");
    ASSERT_TRUE(game);
    EXPECT_EQ(game->name, "Skarnel");
    EXPECT_EQ(game->window, ids[0]);
    EXPECT_EQ(window_title(ids[0]), "Skarnel — partie");

    auto main = listed(ids[0]);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->pid, client.pid());
    EXPECT_TRUE(main->visible);
    EXPECT_EQ(main->transient_for, 0u);
    EXPECT_FALSE(main->minimised);
    ASSERT_TRUE(main->rect);
    EXPECT_EQ(main->rect->right - main->rect->left, 800);
    EXPECT_EQ(main->rect->bottom - main->rect->top, 600);
    EXPECT_EQ(main->rect->left, 10);  // the client places its first window at (10, 10)
    EXPECT_EQ(main->rect->top, 10);

    // The transient of the main window is larger, yet the main window wins.
    auto owned = listed(ids[1]);
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->transient_for, ids[0]);
    auto hidden = listed(ids[2]);
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->visible);
    // A window that does not name its process: the server knows its client.
    auto anonymous = listed(ids[3]);
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->pid, client.pid());
    EXPECT_EQ(platform::system_windows().window_pid(ids[0]), client.pid());
    EXPECT_EQ(platform::system_windows().window_pid(ids[3]), client.pid());
    EXPECT_TRUE(platform::system_windows().window_exists(ids[0]));

    client.stop();
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !platform::system_windows().window_exists(ids[0]);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(listed(ids[0]));
    EXPECT_EQ(window_title(ids[0]), "");
}

TEST(WindowListTest, FocusedWindowOfALibraryGameIsDetectedByItsFolder) {
    TARVO_REQUIRE_PEER(fs::exists(test::PrivateXServer::kProgram), "Xvfb");
    test::PrivateXServer server;
    ASSERT_TRUE(server.ok());
    test::TempDir tmp;
    const fs::path exe = tmp / "steamapps/common/Xvfb Game/game-bin";
    fs::create_directories(exe.parent_path());
    fs::copy_file(TARVO_SKARNEL_TEST_CLIENT, exe);

    test::ChildProcess client(exe.string(), {"game-bin", "1280x720,focus,title=Fenêtre du jeu"});
    ASSERT_TRUE(client.started());
    auto ids = ready_windows(client);
    ASSERT_EQ(ids.size(), 1u);

    EXPECT_EQ(platform::system_windows().foreground_window(), ids[0]);
    auto game = detect_game("tarvo-no-such-program");
    ASSERT_TRUE(game);
    EXPECT_EQ(game->name, "Xvfb Game");
    EXPECT_EQ(game->window, ids[0]);
}

// Another user's game window on the same display, focused and in a game
// library folder: it is neither the configured game's window nor a game.
TEST(WindowListTest, AnotherUsersGameWindowIsNotTheUsersGame) {
    TARVO_REQUIRE_PEER(fs::exists(test::PrivateXServer::kProgram), "Xvfb");
    test::PrivateXServer server;
    ASSERT_TRUE(server.ok());
    TARVO_REQUIRE_PEER(::getuid() == 0 && fs::exists("/usr/bin/setpriv"), "root and setpriv to run as nobody");
    test::TempDir tmp;
    const auto open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
    const std::string name = "skarnel-w" + std::to_string(::getpid());
    const fs::path exe = tmp / ("steamapps/common/Other Game/" + name);
    fs::create_directories(exe.parent_path());
    for (fs::path p = exe.parent_path(); p != tmp.path().parent_path(); p = p.parent_path()) fs::permissions(p, open_to_all);
    fs::copy_file(TARVO_SKARNEL_TEST_CLIENT, exe);
    fs::permissions(exe, open_to_all);

    test::ChildProcess other("/usr/bin/setpriv", {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                  exe.string(), "1280x720,focus,title=Partie d'un autre"});
    ASSERT_TRUE(other.started());
    auto ids = ready_windows(other);
    ASSERT_EQ(ids.size(), 1u) << "the other user's client could not open the display";
    ASSERT_EQ(platform::system_windows().foreground_window(), ids[0]);

    EXPECT_FALSE(process_running(name));
    EXPECT_FALSE(find_process_window(name));
    EXPECT_FALSE(detect_game(name));
    EXPECT_FALSE(detect_game("tarvo-no-such-program"));
}

// A session with a window manager, on an X server of the test's own so that
// the root window's properties touch no other test: the client publishes the
// client list and the active window as a manager would.
TEST(WindowListTest, ManagedSessionFollowsTheClientListAndTheWindowStates) {
    TARVO_REQUIRE_PEER(fs::exists(test::PrivateXServer::kProgram), "Xvfb");
    test::PrivateXServer server;
    ASSERT_TRUE(server.ok());

    test::ChildProcess client(TARVO_SKARNEL_TEST_CLIENT,
                              {"skarnel-test", "--ewmh", "800x600", "600x800", "300x200,iconic", "300x200,hidden",
                               "2000x2000,unlisted", "640x480,active,title=Actif"});
    ASSERT_TRUE(client.started());
    auto ids = ready_windows(client);
    ASSERT_EQ(ids.size(), 6u);

    std::vector<platform::WindowId> order;
    for (const auto& w : platform::system_windows().top_level_windows()) order.push_back(w.id);
    EXPECT_EQ(order, (std::vector<platform::WindowId>{ids[5], ids[3], ids[2], ids[1], ids[0]}));

    auto iconic = listed(ids[2]);
    ASSERT_TRUE(iconic);
    EXPECT_TRUE(iconic->minimised);
    EXPECT_TRUE(iconic->visible);
    auto hidden = listed(ids[3]);
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(hidden->minimised);
    EXPECT_FALSE(listed(ids[0])->minimised);

    // Equal largest areas: the first in the client list.
    EXPECT_EQ(find_process_window("skarnel"), ids[1]);
    EXPECT_EQ(platform::system_windows().foreground_window(), ids[5]);
    EXPECT_EQ(window_title(ids[5]), "Actif");
}

// Real programs on a server of the test's own, found by their plain names:
// ffplay (SDL2) marks its only window as a transient of the root window,
// xmessage (Xt) does not name its process on its window.
TEST(WindowListTest, WindowsOfThirdPartyProgramsAreFoundAsTheConfiguredGame) {
    TARVO_REQUIRE_PEER(fs::exists(test::PrivateXServer::kProgram) && test::ThirdPartyWindow::available(),
                       "Xvfb, ffplay et xmessage");
    test::PrivateXServer server;
    ASSERT_TRUE(server.ok());
    auto sdl = test::ThirdPartyWindow::ffplay("Jeu SDL");
    auto xt = test::ThirdPartyWindow::xmessage("Jeu Xt");
    ASSERT_TRUE(sdl.shown());
    ASSERT_TRUE(xt.shown());

    auto sdl_entry = listed(sdl.window());
    ASSERT_TRUE(sdl_entry);
    EXPECT_NE(sdl_entry->transient_for, 0u) << "ffplay no longer marks its window; this test then shows less";
    EXPECT_FALSE(listed(sdl_entry->transient_for));
    ASSERT_TRUE(sdl_entry->rect);
    EXPECT_EQ(sdl_entry->rect->right - sdl_entry->rect->left, 1280);
    EXPECT_EQ(sdl_entry->rect->bottom - sdl_entry->rect->top, 720);

    struct Case {
        const char* process;
        const test::ThirdPartyWindow& client;
        const char* title;
    };
    const Case cases[] = {{"ffplay", sdl, "Jeu SDL"}, {"XMESSAGE", xt, "Jeu Xt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.process);
        auto entry = listed(c.client.window());
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->pid, c.client.pid());
        EXPECT_TRUE(entry->visible);
        EXPECT_EQ(platform::system_windows().window_pid(c.client.window()), c.client.pid());
        EXPECT_TRUE(process_running(c.process));
        EXPECT_EQ(find_process_window(c.process), c.client.window());
        auto game = detect_game(c.process);
        ASSERT_TRUE(game);
        EXPECT_EQ(game->name, "Skarnel");
        EXPECT_EQ(game->window, c.client.window());
        EXPECT_EQ(window_title(c.client.window()), c.title);
    }

    // Other tests may run ffplay at the same time, on displays of their own.
    sdl.close();
    EXPECT_FALSE(find_process_window("ffplay"));
    EXPECT_EQ(find_process_window("xmessage"), xt.window());
}

// The list keeps its connection between calls: when the server goes away
// and another one comes up under the same name, the next call answers from
// the new one rather than failing on the old connection.
TEST(WindowListTest, AServerReplacedUnderTheSameNameIsAskedAfresh) {
    TARVO_REQUIRE_PEER(fs::exists(test::PrivateXServer::kProgram), "Xvfb");
    std::string number;
    {
        test::PrivateXServer first;
        ASSERT_TRUE(first.ok());
        number = first.display().substr(1);
        (void)platform::system_windows().top_level_windows();
    }
    test::ScopedEnv env("DISPLAY", ":" + number);
    test::ChildProcess second(test::PrivateXServer::kProgram,
                              {"Xvfb", ":" + number, "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten",
                               "tcp", "-noreset"});
    ASSERT_EQ(second.read_line(), number);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_disconnect(c);

    auto rect = platform::system_windows().window_rect(root);
    ASSERT_TRUE(rect) << "the first call after the change already answers";
    EXPECT_EQ(rect->right - rect->left, 640);
    EXPECT_EQ(rect->bottom - rect->top, 480);
}

TEST(WindowListTest, WithoutADisplayThereAreNoWindows) {
    for (const char* display : {static_cast<const char*>(nullptr), ":4242", "not a display"}) {
        SCOPED_TRACE(display ? display : "(unset)");
        test::ScopedEnv env("DISPLAY", display ? std::optional<std::string>(display) : std::nullopt);
        auto& windows = platform::system_windows();
        EXPECT_TRUE(windows.top_level_windows().empty());
        EXPECT_FALSE(windows.foreground_window());
        EXPECT_FALSE(windows.window_rect(0x400001));
        EXPECT_FALSE(windows.window_exists(0x400001));
        EXPECT_FALSE(find_process_window("skarnel"));
        EXPECT_FALSE(detect_game("skarnel"));
        EXPECT_EQ(window_title(0x400001), "");
    }
}

}  // namespace
}  // namespace tarvo
