// What happens at the web view's boundary: scheme requests go to the page
// server on threads of their own, page messages to the event loop, outside
// addresses to the browser, and host messages into the page by script.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "library/page_response.h"
#include "platform/web_window.h"

namespace tarvo {

// The answer to one request of the page's scheme (serve_page_request).
using PageServer = std::function<PageResponse(std::string_view target, std::optional<std::string_view> range)>;

// Opens an address with the system's handler; failures are ignored.
using OpenUrl = std::function<void(const std::string& url)>;

// The address scheme of the page and the address the window starts at.
inline constexpr std::string_view kPageScheme = "tarvo";
inline constexpr std::string_view kPageStart = "tarvo://app/";

// Answers the request on a new detached thread with `server` and returns at
// once. Throws std::system_error when no thread can be started.
void dispatch_page_request(SchemeRequest request, std::unique_ptr<SchemeResponder> responder, PageServer server);

// True for "http://" and "https://" addresses (scheme in any case).
bool is_web_address(std::string_view uri);

// Navigation decision: addresses of the page's own scheme stay in the web
// view; a web address goes to `open_url`; everything is else refused.
bool filter_navigation(const std::string& uri, const OpenUrl& open_url);

// A request for a new window: web addresses go to `open_url`; no window opens.
void open_new_window_externally(const std::string& uri, const OpenUrl& open_url);

// True when a page message may be taken: the web view shows a page of the
// page's own scheme.
bool page_message_allowed(std::string_view page_uri);

// "window.tarvo && window.tarvo.receive({json})" with the message as compact
// JSON (invalid UTF-8 replaced).
std::string page_push_script(const nlohmann::json& message);
// The same script around a message already written as compact JSON text.
std::string page_receive_script(std::string_view json_text);

}  // namespace tarvo
