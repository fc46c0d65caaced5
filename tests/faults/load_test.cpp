// The load run, shortened: a minute of 720p60 recording of the test display
// with a clip every 5 s while the clip list is read as the page polls it.
// Memory stays flat once the ring is full and every clip is whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "testkit/media_probe.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

TEST(LoadTest, AMinuteOfRecordingWithAClipEveryFiveSecondsKeepsMemoryFlatAndEveryClipWhole) {
    const char* display = std::getenv("DISPLAY");
    TARVO_REQUIRE_PEER(display && *display, "serveur X (DISPLAY)");
    TARVO_REQUIRE_PEER(test::tool_available("ffprobe") && test::tool_available("ffplay"), "ffprobe/ffplay");
    test::TempDir dir;
    // Moving pictures on the display for the encoder.
    const std::string mover = "ffplay -v error -noborder -left 0 -top 0 -x 1280 -y 720 -f lavfi "
                              "testsrc2=size=1280x720:rate=60 >/dev/null 2>&1 & echo $!";
    const std::string mover_pid = test::run_tool(mover).out;
    // The memory the sanitizer keeps aside for finding use-after-free would
    // grow for minutes and hide what the program itself holds.
    const auto run = test::run_tool("ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=8 " + std::string(TARVO_LOAD_RUN) +
                                    " 60 720 60 5 " + test::shell_quote((dir / "clips").string()) + " 2>&1");
    test::run_tool("kill " + mover_pid);
    ASSERT_EQ(run.exit_code, 0) << run.out;

    std::map<std::string, std::string> figures;
    std::istringstream in(run.out);
    for (std::string name, value; in >> name && std::getline(in >> std::ws, value);) figures[name] = value;
    const auto kb = [&](const char* name) { return std::stod(figures.at(name)); };
    std::cout << run.out << "heap_ratio " << kb("heap_last_kb") / kb("heap_first_kb") << "\nrss_ratio "
              << kb("rss_last_kb") / kb("rss_first_kb") << "\n";
    // What the program holds stays where it was once the ring was full.
    EXPECT_LE(kb("heap_last_kb"), kb("heap_first_kb") * 1.05)
        << "held memory grew: " << kb("heap_first_kb") << " kB then " << kb("heap_last_kb") << " kB";
    // Resident memory also counts the allocator's cached pages and, in this
    // sanitized build, their shadow, which creep up by several percent over a
    // minute whatever the program holds; the looser bound still catches
    // memory held outside the allocator (mapped images, threads) piling up.
    EXPECT_LE(kb("rss_last_kb"), kb("rss_first_kb") * 1.15)
        << "resident memory grew: " << kb("rss_first_kb") << " kB then " << kb("rss_last_kb") << " kB";
    EXPECT_EQ(figures.at("failed"), "0");
    EXPECT_EQ(figures.at("clips"), "12");
    EXPECT_GT(std::stoi(figures.at("polls")), 60);

    int whole = 0;
    for (const auto& e : fs::directory_iterator(dir / "clips")) {
        const auto f = test::probe(e.path(), "-show_entries format=duration:stream=codec_name");
        const bool ok = f.count("duration") && std::stod(f.at("duration")) > 2.0 && test::index_first(e.path());
        EXPECT_TRUE(ok) << e.path();
        whole += ok;
    }
    EXPECT_EQ(whole, 12);
}

}  // namespace
}  // namespace tarvo
