/*
 * Builds and parses the "show" request lines that later launches send, and serves them on a
 * detached thread. Each valid request is posted to the UI loop as Show, carrying a receipt. The
 * thread then blocks until the receipt's verdict or the program's end, and answers the launch only
 * when the request was taken and the gate is still open. The serving thread, each receipt and the
 * gate's end hook share one ShowWait through a shared_ptr, so it lives as long as the last of
 * them.
 */
#include "app/show_listener.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvo {

namespace {

constexpr std::string_view kShow = "show";
// The longest token accepted; a longer one is dropped from the line or makes it unparseable.
constexpr size_t kTokenMax = 250;

bool valid_token(std::string_view token) {
    if (token.empty() || token.size() > kTokenMax) return false;
    for (char c : token) {
        // Bytes 0x21..0x7E only, so a space never occurs in a token and the single separating
        // space stays unambiguous. Bytes of 0x80 and up fail whether char is signed or not.
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

// What became of the request being served. One request is served at a
// time, and its receipt is settled once, so a verdict is always its own.
struct ShowWait {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> taken;  // the UI thread's verdict on it
    bool ended = false;         // the program's end has begun
};

}  // namespace

std::string show_request_line(const std::optional<std::string>& token) {
    std::string line(kShow);
    if (token && valid_token(*token)) line += " " + *token;
    return line;
}

std::optional<ShowRequest> parse_show_request(std::string_view line) {
    if (line == kShow) return ShowRequest{};
    // At least one character must follow the space: "show " and "shows" both give nothing.
    if (line.size() > kShow.size() + 1 && line.substr(0, kShow.size()) == kShow && line[kShow.size()] == ' ') {
        std::string_view token = line.substr(kShow.size() + 1);
        if (valid_token(token)) return ShowRequest{std::string(token)};
    }
    return std::nullopt;
}

void serve_show_requests(std::shared_ptr<platform::ShowSocket> socket, EventProxy& proxy, WorkGate& gate) {
    auto wait = std::make_shared<ShowWait>();
    // The end hook stops the socket, which ends the request loop, and wakes a wait in progress so
    // the thread is not left blocked.
    gate.on_end([socket, wait] {
        socket->stop();
        {
            std::lock_guard lock(wait->mutex);
            wait->ended = true;
        }
        wait->changed.notify_all();
    });
    while (std::unique_ptr<platform::ShowCaller> caller = socket->next_request()) {
        auto request = parse_show_request(caller->line());
        // A malformed line is dropped and its caller closed unanswered.
        if (!request) continue;
        {
            std::lock_guard lock(wait->mutex);
            // The previous request's verdict is cleared before the new receipt exists, so the wait
            // below cannot read a stale one.
            wait->taken.reset();
        }
        auto receipt = std::make_shared<ShowReceipt>([wait](bool taken) {
            {
                std::lock_guard lock(wait->mutex);
                wait->taken = taken;
            }
            wait->changed.notify_all();
        });
        // A post that fails (the loop has ended) drops the receipt, and the request with it.
        (void)proxy.post(ev::Show{std::move(request->token), std::move(receipt)});
        bool taken = false;
        {
            std::unique_lock lock(wait->mutex);
            wait->changed.wait(lock, [&] { return wait->taken.has_value() || wait->ended; });
            // An end that has begun wins over a taken verdict, so no launch is answered once the
            // end is under way.
            taken = wait->taken.value_or(false) && !wait->ended;
        }
        // before_end runs the answer only while the gate is still open; its result is ignored.
        if (taken) (void)gate.before_end([&] { caller->answer(); });
    }
}

void show_event_thread(EventProxyPtr proxy, std::shared_ptr<platform::ShowSocket> socket) {
    serve_show_requests(std::move(socket), *proxy, work_gate());
}

std::unique_ptr<platform::ShowSocket> open_show_socket(const platform::InstanceLock* held) {
    auto made = platform::ShowSocket::listen(held);
    return made ? std::move(made).value() : nullptr;
}

void show_listener(EventProxyPtr proxy, std::unique_ptr<platform::ShowSocket> socket) {
    if (!socket) return;
    // Made shared because the gate's end hook also holds the socket; the thread is detached and
    // ends on its own when the loop returns.
    std::thread(show_event_thread, std::move(proxy), std::shared_ptr<platform::ShowSocket>(std::move(socket))).detach();
}

}  // namespace tarvo
