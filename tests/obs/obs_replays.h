// Replays as OBS writes them, made once per test program with ffmpeg in a
// folder of their own that stands for OBS's recording folder: H.264 and AAC
// in Matroska (OBS's default), and one in MP4.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testkit/test_clip.h"
#include "testkit/testkit.h"

namespace tarvo::test {

struct ObsReplays {
    std::filesystem::path folder;
    std::filesystem::path mkv(int n) const { return folder / ("Replay 2026-12-15 18-00-0" + std::to_string(n) + ".mkv"); }
    std::filesystem::path mp4() const { return folder / "Replay 2026-12-15 18-00-00.mp4"; }
    std::string error;  // what ffmpeg said when it could not make them
};

inline const ObsReplays& obs_replays() {
    static TempDir dir;
    static const ObsReplays replays = [] {
        ObsReplays r;
        r.folder = dir.path() / "Vidéos OBS";
        std::filesystem::create_directories(r.folder);
        TestClipSpec spec;
        spec.seconds = "1";
        spec.pattern = "testsrc2=size=320x180:rate=30";
        if (auto e = make_test_clip(r.mkv(1), spec)) r.error = *e;
        else if (auto e2 = make_test_clip(r.mp4(), spec)) r.error = *e2;
        for (int n = 2; n <= 5 && r.error.empty(); ++n) std::filesystem::copy_file(r.mkv(1), r.mkv(n));
        return r;
    }();
    return replays;
}

}  // namespace tarvo::test
