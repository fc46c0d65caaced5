/*
 * Checks parse_command_line against tables of argument lists. The tables cover which launch mode
 * wins when several options appear, which items after the winning option become its arguments, and
 * when --restart and --show count. They also show that options match only exactly: another letter
 * case, a single dash, an attached value or surrounding spaces leave an argument unrecognized.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

struct Case {
    const char* what;
    std::vector<std::string> args;  // after the program path
    LaunchMode mode;
    // These are the items after the option that decided the mode, kept as given.
    std::vector<std::string> mode_args;
    bool restart;
};

// The scene test wins wherever it stands but needs two items after it, or the result is Quit with
// no items. The self-test beats the stream test and drops --restart. After the deciding option
// every item is kept, a repeat of that option included.
TEST(CommandLineTest, OptionsDecideInTheirOrder) {
    const Case cases[] = {
        {"no argument", {}, LaunchMode::Normal, {}, false},
        {"restart", {"--restart"}, LaunchMode::Normal, {}, true},
        {"restart among others", {"x", "--restart", "y"}, LaunchMode::Normal, {}, true},
        {"self-test alone", {"--selftest"}, LaunchMode::SelfTest, {}, false},
        {"self-test items", {"--selftest", "15", "skarnel"}, LaunchMode::SelfTest, {"15", "skarnel"}, false},
        {"self-test with restart runs without the instance wait",
         {"--restart", "--selftest", "5"}, LaunchMode::SelfTest, {"5"}, false},
        {"self-test wins over stream test", {"--streamtest", "rtmp://a", "--selftest", "3"}, LaunchMode::SelfTest,
         {"3"}, false},
        {"stream test items", {"--streamtest", "rtmp://a/app", "key", "20"}, LaunchMode::StreamTest,
         {"rtmp://a/app", "key", "20"}, false},
        {"scene test anywhere wins", {"--selftest", "--streamtest", "--scenetest", "bg.png", "out"},
         LaunchMode::SceneTest, {"bg.png", "out"}, false},
        {"scene test with more items keeps them", {"--scenetest", "bg.png", "out", "extra"}, LaunchMode::SceneTest,
         {"bg.png", "out", "extra"}, false},
        {"scene test with one item ends at once", {"--scenetest", "bg.png"}, LaunchMode::Quit, {}, false},
        {"scene test with no item ends at once even with self-test before", {"--selftest", "--scenetest"},
         LaunchMode::Quit, {}, false},
        {"first occurrence counts", {"--selftest", "1", "--selftest", "2"}, LaunchMode::SelfTest,
         {"1", "--selftest", "2"}, false},
        {"other letter case", {"--SELFTEST", "--Restart"}, LaunchMode::Normal, {}, false},
        {"attached value", {"--selftest=5", "--restart=1"}, LaunchMode::Normal, {}, false},
        {"single dash and spaces", {"-selftest", " --restart", "--restart "}, LaunchMode::Normal, {}, false},
    };
    for (const Case& c : cases) {
        // The program path comes first, as in a real argv, so each table lists only what follows
        // it.
        std::vector<std::string> argv{"/opt/tarvo/tarvostudio"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const CommandLine got = parse_command_line(argv);
        EXPECT_EQ(got.mode, c.mode) << c.what;
        EXPECT_EQ(got.mode_args, c.mode_args) << c.what;
        EXPECT_EQ(got.restart, c.restart) << c.what;
    }
}

// --show counts together with --restart in either order, but not alone, and not once --selftest
// has dropped the restart.
TEST(CommandLineTest, ShowCountsOnlyWithRestart) {
    struct Case {
        std::vector<std::string> args;
        bool show;
    };
    const Case cases[] = {
        {{"--restart", "--show"}, true},
        {{"--show", "--restart"}, true},
        {{"--show"}, false},
        {{"--restart"}, false},
        {{"--restart", "--show", "--selftest"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{"/opt/tarvo/tarvostudio"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(parse_command_line(argv).show, c.show) << ::testing::PrintToString(c.args);
    }
}

// A list without even the program path still gives a normal launch with no restart.
TEST(CommandLineTest, EmptyListIsTheProgramItself) {
    const CommandLine got = parse_command_line({});
    EXPECT_EQ(got.mode, LaunchMode::Normal);
    EXPECT_FALSE(got.restart);
}

}  // namespace
}  // namespace tarvo
