// Trimming a clip without re-encoding: the compressed samples of a time range
// are copied into a new clip "{stem} (extrait).mp4" in the clips folder, whose
// index is then moved to the front; the new clip joins the library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarvo {

struct TrimRequest {
    std::filesystem::path path;  // the source clip
    double start = 0;            // seconds
    double end = 0;              // seconds
};

// What a finished trim reports to the UI thread. On success: RefreshState,
// then Select {output}, then Toast {toast, ok}; on failure only the Toast.
struct TrimReport {
    std::optional<std::filesystem::path> output;  // set on success
    std::string toast;
    bool ok = false;
};

// A position in 100-ns units from seconds: NaN gives 0; beyond the 64-bit
// range gives its maximum; truncated toward zero. For the start, anything not
// above 0 gives 0.
int64_t trim_start_position(double seconds);
int64_t trim_end_position(double seconds);

// "{stem} (extrait).mp4", then "{stem} (extrait {n}).mp4" with n = 2, 3, …
std::filesystem::path excerpt_path(const std::filesystem::path& folder, const std::string& stem, int n);

// Runs the whole trim into `clips_folder`: the new file, the library entry,
// the log line. Never throws.
TrimReport trim_clip(const TrimRequest& request, const std::filesystem::path& clips_folder);

// Runs trim_clip on a detached thread of its own and hands its report to
// `report` from that thread.
void spawn_trim_thread(TrimRequest request, std::function<void(const TrimReport&)> report);

}  // namespace tarvo
