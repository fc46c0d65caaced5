// Saves through the program's own code over and over, alternating two
// versions, and calls saved() after each save, until the process is killed.
// Modes:
//   config, library   config.json / library.json of the data folder ($TARVO_STUDIO_DATA_DIR)
//   scene, studio     scene.json / studio.json in `folder` (overlays in folder/overlays)
//   clip              clips cut from the H.264 stream file `input` into `folder`
//   trim              excerpts of the clip `input` into `folder`, recorded in the library
// Returns only when a save fails (1) or the mode is unknown (2).
#pragma once

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "../engine/h264_units.h"
#include "clip_source.h"
#include "engine/clip_naming.h"
#include "library/library.h"
#include "library/trim.h"
#include "save_versions.h"

namespace tarvo::test {

inline int run_saves(const std::string& mode, const std::filesystem::path& folder, const std::filesystem::path& input,
                     const std::function<void()>& saved) {
    namespace fs = std::filesystem;
    if (mode == "config") {
        for (int i = 0;; ++i) {
            save_config(config_version(i % 2));
            saved();
        }
    } else if (mode == "library") {
        for (int i = 0;; ++i) {
            std::lock_guard lock(library_lock());
            if (!save_library(library_version(i % 2)).ok()) return 1;
            saved();
        }
    } else if (mode == "scene") {
        SceneStore store{[&] { return folder; }};
        for (int i = 0;; ++i) {
            store.set(scene_version(i % 2));
            saved();
        }
    } else if (mode == "studio") {
        LayerStore store{[&] { return folder; }, [&] { return folder / "overlays"; }};
        for (int i = 0;; ++i) {
            store.set(layers_version(i % 2));
            saved();
        }
    } else if (mode == "clip") {
        std::ifstream in(input, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const ClipSource source = clip_source_from_units(split_access_units(bytes), 30, 320, 180, 3);
        auto write = [&](const fs::path& path, uint32_t seconds) { return save_clip(source, path, seconds); };
        for (uint64_t at = 1741550000;; at += 1) {
            const SavedClip clip = save_named_clip("Skarnel", "hotkey", folder, at, write);
            if (!clip.ok) {
                std::fprintf(stderr, "%s\n", clip.error.c_str());
                return 1;
            }
            saved();
        }
    } else if (mode == "trim") {
        for (;;) {
            const TrimReport r = trim_clip({input, 1, 4}, folder);
            if (!r.ok) {
                std::fprintf(stderr, "%s\n", r.toast.c_str());
                return 1;
            }
            saved();
        }
    }
    return 2;
}

}  // namespace tarvo::test
