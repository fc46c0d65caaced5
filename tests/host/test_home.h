// One temporary home for a whole test program: the clips folder of the
// process is resolved once, on first use, so every test of the program
// shares it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/paths.h"
#include "testkit/testkit.h"

namespace tarvo::test {

inline const std::filesystem::path& shared_home() {
    static TempDir dir;
    static const std::filesystem::path home = [] {
        const auto h = dir.path() / "home";
        std::filesystem::create_directories(h / "Videos");
        setenv("HOME", h.c_str(), 1);
        setenv("TARVO_STUDIO_DATA_DIR", (dir.path() / "data" / "TarvoStudio").c_str(), 1);
        unsetenv("APPDATA");
        unsetenv("USERPROFILE");
        setenv("XDG_CONFIG_HOME", (h / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (h / ".local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (h / ".cache").c_str(), 1);
        unsetenv("XDG_VIDEOS_DIR");
        std::filesystem::create_directories(clips_folder());
        return h;
    }();
    return home;
}

// The clips folder under the shared home.
inline std::filesystem::path shared_clips() {
    shared_home();
    return clips_folder();
}


}  // namespace tarvo::test
