// The running program's window as the user sees it: clicks at fixed spots
// of its first layout, pictures of it kept among the build's test artefacts
// and measured with ImageMagick, and real clips in the clips folder for its
// list.
#pragma once

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "program_fixture.h"

namespace tarvo::test {

// A place in the window (1180 × 760, its first size), in window pixels. The
// page lays itself out the same way on every run.
struct Spot {
    int x, y;
};
constexpr Spot kStudioTab{374, 30};

class WindowProgramTest : public DesktopProgramTest {
protected:
    fs::path clips() const { return home() / "Videos" / "Tarvo Studio"; }
    fs::path shots() const { return fs::absolute(fs::path(TARVO_ARTEFACTS_DIR)); }

    // A 2-s H.264 + AAC clip made by ffmpeg from one of its test patterns.
    bool make_clip(const std::string& name, const std::string& pattern) {
        fs::create_directories(clips());
        const fs::path path = clips() / name;
        const auto r = run_tool("ffmpeg -nostdin -v error -y -f lavfi -i " + pattern +
                                " -f lavfi -i sine=frequency=330:sample_rate=48000:duration=8 -shortest -c:v libx264 -preset ultrafast "
                                "-pix_fmt yuv420p -c:a aac " +
                                shell_quote(path.string()) + " 2>&1");
        return r.exit_code == 0 && fs::exists(path);
    }

    void click(const std::string& window, Spot at) {
        run_tool("xdotool mousemove --window " + window + " " + std::to_string(at.x) + " " + std::to_string(at.y) +
                 " click 1 2>&1");
    }

    // A picture of the window; its path.
    fs::path screenshot(const std::string& window, const std::string& name) {
        fs::create_directories(shots());
        const fs::path shot = shots() / name;
        fs::remove(shot);
        const auto r = run_tool("import -window " + window + " " + shell_quote(shot.string()) + " 2>&1");
        EXPECT_TRUE(fs::exists(shot)) << r.out;
        std::printf("capture : %s\n", shot.c_str());
        return shot;
    }

    // The mean brightness (0 to 1) and its spread of a part of a picture,
    // or -1 when ImageMagick cannot read it.
    static double measure(const fs::path& shot, const std::string& area, const std::string& what) {
        const auto r = run_tool("convert " + shell_quote(shot.string()) + " -crop " + area +
                                " +repage -colorspace Gray -format '%[fx:" + what + "]' info: 2>/dev/null");
        try {
            return r.exit_code == 0 ? std::stod(r.out) : -1;
        } catch (const std::exception&) {
            return -1;
        }
    }

    // Takes pictures until `ok` holds for one (or the time is up); whether it held.
    bool picture_until(const std::string& window, const std::string& name, const std::function<bool(const fs::path&)>& ok,
                       std::chrono::seconds limit = 30s) {
        return wait_until([&] { return ok(screenshot(window, name)); }, limit);
    }
};

}  // namespace tarvo::test
