// The running program's window closed as the window manager closes it (its
// close button, Alt+F4): the web view's processes, which the program started
// for the window, end with it; the window opens again, with a page that
// works, from the tray's "Mes clips" and from a later launch.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/child_processes.h"
#include "window_program.h"

// Last: the X headers define macros that clash with other headers' names.
#include "testkit/x_close_request.h"
#undef None
#undef Bool
#undef Status

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ProgramRun;
using test::read_file;

// Where the list's first card shows its clip's picture, below the notice
// that asks an unlinked user to link the account.
constexpr const char* kFirstCardPicture = "130x76+26+204";
// Left of the window, below that card: empty on the clips screen of one
// clip; the studio tab draws its scene controls there.
constexpr const char* kBelowTheCard = "360x300+16+320";

class ProgramWindowClose : public test::WindowProgramTest {
protected:
    // The web view's processes (page and network) among the program's children.
    std::vector<pid_t> web_processes() const { return test::children_named(first_->pid(), "WebKit"); }

    // The program's one window, once it shows; empty when none does in time.
    std::string shown_window() {
        std::string id;
        test::wait_until(
            [&] {
                const auto ids = main_window_ids();
                id = ids.size() == 1 ? ids.front() : "";
                return !id.empty();
            },
            60s);
        return id;
    }

    // The page has loaded and drawn the state it asked for: the clip's card
    // shows its picture.
    void expect_working_page(const std::string& window, const std::string& shot) {
        EXPECT_TRUE(picture_until(
            window, shot, [](const fs::path& s) { return measure(s, kFirstCardPicture, "mean") > 0.1; }, 60s))
            << "the page shows no clip card\n" << log();
    }

    // Asks the window to close as a window manager does; the window goes,
    // the web processes that ran for it end, and the program stays.
    void close_and_expect_web_processes_gone(const std::string& window) {
        ASSERT_FALSE(test::children_named(first_->pid(), "WebKitWebProces").empty()) << "no web process for the window";
        const std::vector<pid_t> running = web_processes();
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        test::request_window_close(display, std::stoul(window));
        XCloseDisplay(display);
        const auto closed = std::chrono::steady_clock::now();
        EXPECT_TRUE(test::wait_until([&] { return main_windows() == 0; }, 10s)) << "the window stays";
        std::vector<pid_t> left;
        const bool ended =
            test::wait_until([&] { return (left = test::still_running(first_->pid(), "WebKit", running)).empty(); }, 20s);
        EXPECT_TRUE(ended) << left.size() << " of the window's " << running.size()
                           << " web processes still run 20 s after its close";
        if (ended) {
            std::printf("processus web finis %lld ms après la fermeture\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - closed)
                                                   .count()));
        }
        EXPECT_FALSE(first_->wait_exit(0ms)) << "the program stays in the tray\n" << read_file(output("first"));
    }

    // A later launch, which asks the running program to show its window.
    void launch_again(const std::string& name) {
        ProgramRun later({}, output(name));
        ASSERT_EQ(later.wait_exit(60s), 0) << read_file(output(name));
    }
};

TEST_F(ProgramWindowClose, ClosingEndsTheWebProcessesAndTheWindowOpensAgain) {
    TARVO_REQUIRE_PEER(test::tool_available("ffmpeg") && test::tool_available("xdotool") &&
                           test::tool_available("import"),
                       "ffmpeg, xdotool, imagemagick");
    ASSERT_TRUE(make_clip("Skarnel 2024-06-03 21-14-00.mp4", "testsrc2=size=1280x720:rate=30:duration=8"));
    ASSERT_NO_FATAL_FAILURE(start_first());
    // Until its window first opens, the program runs no web process.
    EXPECT_EQ(web_processes(), std::vector<pid_t>{});

    // Opened by a later launch and closed on the studio tab, its preview running.
    ASSERT_NO_FATAL_FAILURE(launch_again("second"));
    std::string window = shown_window();
    ASSERT_FALSE(window.empty()) << log();
    expect_working_page(window, "window_close_opened.png");
    click(window, test::kStudioTab);
    EXPECT_TRUE(picture_until(window, "window_close_studio.png",
                              [](const fs::path& s) { return measure(s, kBelowTheCard, "standard_deviation") > 0.06; }))
        << "the studio tab is not drawn";
    ASSERT_NO_FATAL_FAILURE(close_and_expect_web_processes_gone(window));

    // "Mes clips" in the tray menu opens it again, with a new page.
    ASSERT_NO_FATAL_FAILURE(click_tray_item(first_->pid(), "Mes clips"));
    window = shown_window();
    ASSERT_FALSE(window.empty()) << log();
    expect_working_page(window, "window_close_tray_reopened.png");
    ASSERT_NO_FATAL_FAILURE(close_and_expect_web_processes_gone(window));

    // And so does a later launch.
    ASSERT_NO_FATAL_FAILURE(launch_again("third"));
    window = shown_window();
    ASSERT_FALSE(window.empty()) << log();
    expect_working_page(window, "window_close_launch_reopened.png");
}

}  // namespace
}  // namespace tarvo
