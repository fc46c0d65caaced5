// Trimming a clip without re-encoding: the compressed samples of a time range
// are copied into a new clip "{stem} (extrait).mp4" in the clips folder, whose
// index is then moved to the front; the new clip joins the library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "bus/event_proxy.h"
#include "bus/work_gate.h"

namespace tarvo {

struct TrimRequest {
    std::filesystem::path path;  // the source clip
    double start = 0;            // seconds
    double end = 0;              // seconds
};

// What a finished trim reports to the UI thread. When the excerpt was made
// (output set): RefreshState, then Select {output}, then Toast {toast, ok},
// ok being false when its library entry could not be saved; on failure only
// the Toast.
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

// Posts the report's events to the event loop, in the order above.
void post_trim_report(EventProxy& proxy, const TrimReport& report);

// What a trim refused by the closed work gate tells the user, with the reason.
inline constexpr const char* kTrimRefused = "Extrait non créé";

// trim_clip into `clips_folder` under the trim's pass of the work gate (one is
// taken when none is given; a closed gate refuses the trim with a toast),
// then its report posted through the proxy.
void run_trim(const TrimRequest& request, const std::filesystem::path& clips_folder, EventProxy& proxy,
              WorkPass pass = {});

// Runs run_trim into the clips folder on a detached thread of its own and
// returns at once.
void spawn_trim_thread(TrimRequest request, EventProxyPtr proxy);

}  // namespace tarvo
