/*
 * Applies the web view's boundary rules. Scheme requests are served on detached threads, and
 * navigations and new-window requests are sorted by their scheme. Host messages become a script
 * that calls the page's receive function.
 */
#include "host/web_view_handlers.h"

#include <thread>

namespace tarvo {

namespace {

// Only the text is lowered, so the prefix must already be lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool own_address(std::string_view uri) {
    return uri.size() > kPageScheme.size() && uri.starts_with(kPageScheme) && uri[kPageScheme.size()] == ':';
}

SchemeResponse to_scheme_response(PageResponse page) {
    return SchemeResponse{page.status, std::move(page.headers), std::move(page.body)};
}

}  // namespace

void dispatch_page_request(SchemeRequest request, std::unique_ptr<SchemeResponder> responder, PageServer server) {
    // The thread owns the request, the responder and the server, so the caller's copies may go
    // away while it runs.
    std::thread([request = std::move(request), responder = std::move(responder), server = std::move(server)] {
        // The view points into the request held by the lambda, so it stays valid through the
        // server call.
        const auto range = request.range ? std::optional<std::string_view>(*request.range) : std::nullopt;
        responder->respond(to_scheme_response(server(request.target, range)));
    }).detach();
}

bool is_web_address(std::string_view uri) {
    return starts_with_ignoring_case(uri, "http://") || starts_with_ignoring_case(uri, "https://");
}

bool filter_navigation(const std::string& uri, const OpenUrl& open_url) {
    if (uri.starts_with(std::string(kPageScheme) + "://")) return true;
    if (is_web_address(uri) && open_url) open_url(uri);
    return false;
}

void open_new_window_externally(const std::string& uri, const OpenUrl& open_url) {
    if (is_web_address(uri) && open_url) open_url(uri);
}

bool page_message_allowed(std::string_view page_uri) { return own_address(page_uri); }

std::string page_push_script(const nlohmann::json& message) {
    // The JSON is written with no indentation and non-ASCII text kept as is; invalid UTF-8 is
    // replaced instead of throwing.
    return page_receive_script(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string page_receive_script(std::string_view json_text) {
    return "window.tarvo && window.tarvo.receive(" + std::string(json_text) + ")";
}

}  // namespace tarvo
