// The upload worker: one thread that takes upload jobs in the order they were
// queued and, for each, registers the clip with the site, sends the file to
// the storage address the site hands back, completes the upload and stores
// the site's id, title and address in the clip's library entry.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/sleeper.h"
#include "core/config.h"
#include "bus/engine_event.h"
#include "bus/event_proxy.h"
#include "site/api_client.h"

namespace tarvo {

struct UploadJob {
    std::string path;              // the clip file
    std::string trigger;           // "hotkey" or "kill", as it goes to the site
    std::vector<KillEvent> kills;  // the kills of a kill clip, unchanged; else empty
};

using UploadJobSender = Sender<UploadJob>;
using UploadJobReceiver = Receiver<UploadJob>;

// The clip as the site knows it after a successful attempt.
struct UploadedClip {
    int64_t id = 0;
    std::string title;
    std::string url;
};

using UploadOutcome = std::variant<UploadedClip, ApiError>;

// Starts the worker on a detached thread; it ends once every sender of the
// channel is gone. The sleeper times the waits (the real one outside tests).
void spawn_upload_worker(UploadJobReceiver jobs, EventProxyPtr proxy, SharedConfigPtr config,
                         SleeperPtr sleeper = real_sleeper());

// The thread body: owns what it is given and runs upload_worker.
void upload_thread(UploadJobReceiver jobs, EventProxyPtr proxy, SharedConfigPtr config, SleeperPtr sleeper);

// Handles jobs one at a time, in queue order, until the channel is closed.
void upload_worker(UploadJobReceiver& jobs, EventProxy& proxy, SharedConfig& config, Sleeper& sleeper);

// One job, from the token check to its UploadFinished: UploadStarted, up to
// four attempts (transport failures are tried again after 5, 10 and 15 s),
// the library entry on success.
void upload_job(const UploadJob& job, EventProxy& proxy, SharedConfig& config, Sleeper& sleeper);

// One attempt: registration, storage PUT streamed from the file, completion.
UploadOutcome upload_attempt(const UploadJob& job, const std::string& token);

}  // namespace tarvo
