// The folders the page server and the clip listener serve from, set up once
// per process in the scratch folder: one listed clip, one overlay image, a
// link in the clips folder to a file outside it, and that outside file whose
// text must never come out.
#pragma once

#include <cstdlib>

#include "core/paths.h"
#include "studio/overlays.h"
#include "fuzz_support.h"

namespace tarvo::fuzz {

inline constexpr std::string_view kOutsideText = "TEXTE-HORS-DOSSIER";

inline void set_up_served_files() {
    static const bool done = [] {
        namespace fs = std::filesystem;
        const fs::path home = scratch() / "home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("USERPROFILE", home.c_str(), 1);
        ::setenv("APPDATA", (scratch() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        const fs::path clips = clips_folder();
        fs::create_directories(clips);
        write_file(clips / "partie.mp4", std::string(3000, 'v'));
        write_file(home / "dehors.mp4", kOutsideText);
        write_file(home / "dehors.png", kOutsideText);
        std::error_code ec;
        fs::create_symlink(home / "dehors.mp4", clips / "lien.mp4", ec);
        const fs::path overlays = overlays_dir();
        fs::create_directories(overlays);
        write_file(overlays / "logo.png", "\x89PNG\r\n\x1a\n");
        fs::create_symlink(home / "dehors.png", overlays / "lien.png", ec);
        return true;
    }();
    (void)done;
}

inline void check_nothing_outside(std::string_view bytes) {
    check(bytes.find(kOutsideText) == std::string_view::npos, "a file outside the served folders came out");
}

}  // namespace tarvo::fuzz
