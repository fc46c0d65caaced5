// A top-level window filled by a web view: the page's own address scheme
// answered asynchronously, a page-to-host message channel, script runs in the
// page, navigation and new-window decisions, and the window's close and
// minimise events. Everything runs on the UI thread except the responders.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace tarvo {

struct SchemeRequest {
    std::string target;                // the address's path and query ("/clip?f=a")
    std::optional<std::string> range;  // the Range header's value
};

struct SchemeResponse {
    uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The one answer to one scheme request; callable from any thread, exactly
// once. Dropped without an answer, the request fails.
class SchemeResponder {
public:
    virtual ~SchemeResponder() = default;
    virtual void respond(SchemeResponse response) = 0;
};

struct WebWindowSpec {
    std::string title;
    int width = 800, height = 600;          // inner size, logical units
    int min_width = 0, min_height = 0;      // smallest inner size
    std::string icon_png;                   // window icon, PNG bytes
    std::array<uint8_t, 4> background{};    // RGBA shown until the page paints
    std::filesystem::path data_folder;      // the web view's stored data
    std::string scheme;                     // served by on_scheme_request
    std::string start_uri;
    std::string bridge_name;                // window.{bridge_name}.postMessage(text) → on_message
    std::vector<std::string> start_scripts; // run in the top frame before the page's own scripts
    bool autoplay = false;                  // media may play with sound without a gesture
    // The page's languages, first preferred ("fr-FR"): what it formats dates,
    // times and numbers in, and what its date and time fields show,
    // whatever the system's locale. Empty: the system's.
    std::vector<std::string> languages;

    std::function<void(SchemeRequest, std::unique_ptr<SchemeResponder>)> on_scheme_request;
    // The web view's current address when the message came, and its text.
    std::function<void(const std::string& page_uri, std::string text)> on_message;
    // Asked before each navigation; false cancels it.
    std::function<bool(const std::string& uri)> on_navigation;
    // A request for a new window (always refused afterwards).
    std::function<void(const std::string& uri)> on_new_window;
    // The user asked to close the window; the owner drops the WebWindow
    // (it may do so inside the call).
    std::function<void()> on_close_requested;
    // The window was minimised (false) or restored (true).
    std::function<void(bool)> on_visibility;
    // The page's process ended unasked (a crash, the memory limit, a kill):
    // the view shows nothing until the owner calls reload_page().
    std::function<void()> on_page_lost;
    // A load of the page ended (the first one and each reload).
    std::function<void()> on_page_loaded;
};

class WebWindow {
public:
    // Shows the new window with its web view loading start_uri; the error
    // when it cannot be made.
    static platform::Result<std::unique_ptr<WebWindow>> create(WebWindowSpec spec);

    // Destroys the web view and the window; the page's web processes end
    // with them.
    virtual ~WebWindow() = default;

    // Runs a script in the page; its result and failures are ignored.
    virtual void run_script(const std::string& script) = 0;
    // Restores the window when minimised, shows it and brings it forward.
    virtual void present() = 0;
    // The launcher's activation token (startup notification id) used when
    // the window is next shown or brought forward.
    virtual void set_activation_token(const std::string& token) = 0;
    virtual std::string current_uri() const = 0;
    // Loads start_uri again once `delay` has passed (at once for zero), in a
    // new process when the last one was lost. A later call replaces a reload
    // still waiting.
    virtual void reload_page(std::chrono::milliseconds delay) = 0;
    virtual void set_title(const std::string& title) = 0;
};

// Starts the windowing toolkit on the calling (UI) thread; the error text
// when there is no display.
std::optional<std::string> init_window_toolkit();

// Calls `lost` once, with the cause in French, when the connection to the
// display breaks (the X server ended), from whichever thread saw it. The
// toolkit cannot go on without its display: that thread (and any other that
// meets the loss) then waits there for good, so `lost` has the program
// ended. Set after init_window_toolkit.
void on_display_lost(std::function<void(const std::string& why)> lost);

// One turn of the UI thread's loop; true when something was dispatched.
bool iterate_window_toolkit(bool may_block);

}  // namespace tarvo
