#include "app/show_listener.h"

#include <thread>

namespace tarvo {

namespace {

constexpr std::string_view kShow = "show";
constexpr size_t kTokenMax = 250;

bool valid_token(std::string_view token) {
    if (token.empty() || token.size() > kTokenMax) return false;
    for (char c : token) {
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

}  // namespace

std::string show_request_line(const std::optional<std::string>& token) {
    std::string line(kShow);
    if (token && valid_token(*token)) line += " " + *token;
    return line;
}

std::optional<ShowRequest> parse_show_request(std::string_view line) {
    if (line == kShow) return ShowRequest{};
    if (line.size() > kShow.size() + 1 && line.substr(0, kShow.size()) == kShow && line[kShow.size()] == ' ') {
        std::string_view token = line.substr(kShow.size() + 1);
        if (valid_token(token)) return ShowRequest{std::string(token)};
    }
    return std::nullopt;
}

void serve_show_requests(platform::ShowSocket& socket, EventProxy& proxy) {
    while (auto line = socket.next_request()) {
        if (auto request = parse_show_request(*line)) (void)proxy.post(ev::Show{std::move(request->token)});
    }
}

void show_event_thread(EventProxyPtr proxy, std::unique_ptr<platform::ShowSocket> socket) {
    serve_show_requests(*socket, *proxy);
}

std::unique_ptr<platform::ShowSocket> open_show_socket(const platform::InstanceLock* held) {
    auto made = platform::ShowSocket::listen(held);
    return made ? std::move(made).value() : nullptr;
}

void show_listener(EventProxyPtr proxy, std::unique_ptr<platform::ShowSocket> socket) {
    if (!socket) return;
    std::thread(show_event_thread, std::move(proxy), std::move(socket)).detach();
}

}  // namespace tarvo
