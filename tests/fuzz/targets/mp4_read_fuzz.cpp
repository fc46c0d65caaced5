// Our MP4 reading: the trim reads any file named as a clip through the MP4
// source, copies a time range into a new clip and rewrites its index first.
// Whatever the file, it ends with a French report, never a crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "library/trim.h"
#include "platform/mp4_source.h"
#include "fuzz_support.h"

using namespace tarvo;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path clips = [] {
        ::setenv("APPDATA", (fuzz::scratch() / "data").c_str(), 1);
        fs::create_directories(fuzz::scratch() / "data");
        fs::create_directories(fuzz::scratch() / "clips");
        return fuzz::scratch() / "clips";
    }();
    if (size < 2) return 0;
    const double start = data[0] / 16.0;
    const double end = start + data[1] / 8.0;
    const auto path = clips / "partie.mp4";
    fuzz::write_file(path, fuzz::as_text(data + 2, size - 2));

    if (auto source = platform::open_mp4_source(path); source.ok() && source.value()) {
        for (auto kind : {platform::MediaTrack::Kind::Video, platform::MediaTrack::Kind::Audio}) {
            if (!source.value()->track(kind)) continue;
            for (int i = 0; i < 200; ++i) {
                auto sample = source.value()->read_sample(kind);
                if (!sample.ok() || !sample.value()) break;
            }
        }
    }
    const TrimReport report = trim_clip({path, start, end}, clips);
    fuzz::check(!report.toast.empty(), "a trim without a report");
    if (report.output) fs::remove(*report.output);
    fs::remove(fuzz::scratch() / "data" / "TarvoStudio" / "library.json");
    return 0;
}
