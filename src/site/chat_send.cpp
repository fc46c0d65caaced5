/*
 * Sends every chat line through one background thread, started on first use and fed by an
 * unbounded channel. Lines are posted one at a time in the order they were queued, and the caller
 * never waits on the network.
 */
#include "site/chat_send.h"

#include <mutex>

#include "base/channel.h"
#include "site/api_client.h"
#include "site/site_failure.h"
#include "bus/workers.h"

namespace tarvo {
namespace {

struct ChatLineJob {
    SharedConfigPtr settings;
    std::string message;
    std::string to;
    EventProxyPtr events;
};

// call_once lets only the first caller create the channel and the worker. The worker loops until
// recv yields nothing, and runs each job with the settings and event proxy that job carries.
Sender<ChatLineJob>& chat_sender() {
    static std::once_flag once;
    static Sender<ChatLineJob> sender;
    std::call_once(once, [] {
        auto [tx, rx] = unbounded_channel<ChatLineJob>();
        sender = std::move(tx);
        spawn_detached([rx = std::move(rx)]() mutable {
            while (auto job = rx.recv()) chat_send_thread(job->message, job->to, *job->settings, *job->events);
        });
    });
    return sender;
}

}  // namespace

// The result of send is discarded, so a line that cannot be queued is dropped without notice.
void spawn_chat_send(SharedConfigPtr settings, std::string message, std::string to, EventProxyPtr events) {
    (void)chat_sender().send(ChatLineJob{std::move(settings), std::move(message), std::move(to), std::move(events)});
}

void chat_send_thread(const std::string& message, const std::string& to, SharedConfig& settings, EventProxy& events) {
    // The token is read when the line is sent, not when it was queued.
    const std::string token = copy_token(settings);
    ApiResult r = api_post_json("/stream/chat", token, nlohmann::json{{"message", message}, {"to", to}});
    if (!r.ok()) report_site_failure(events, r.error);
}

}  // namespace tarvo
