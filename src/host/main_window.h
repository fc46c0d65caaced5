// The main window ("Mes clips"): a window filled by the web view that shows
// the embedded page. Made when asked for, it stays in the event loop's
// main-window slot until the user closes it; closing destroys it with its
// web view, and the next request makes a new one that loads the page anew.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/page_reload_backoff.h"
#include "host/web_view_handlers.h"
#include "platform/web_window.h"

namespace tarvo {

// What the window reports to its owner, and what it needs from it.
struct MainWindowHooks {
    // A message the page posted (PagePosted), unparsed.
    std::function<void(std::string text)> on_page_message;
    // The user asked to close the window; the owner drops the record.
    std::function<void()> on_closed;
    // The window was minimised (false) or restored (true); sent only when
    // the record's shown flag changes.
    std::function<void(bool on)> on_shown;
    // Opens a web address in the browser.
    OpenUrl open_url;
    // Base of the players' clip addresses ("http://127.0.0.1:{port}/{secret}/").
    std::string media_base;
    // Answers the page's scheme; serve_page_request when empty.
    PageServer page_server;
    // The address the web view starts at.
    std::string start_address = std::string(kPageStart);
};

class MainWindow {
public:
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // True while the window is not minimised.
    bool shown() const { return shown_; }
    WebWindow& web() { return *web_; }

private:
    friend std::unique_ptr<MainWindow> create_main_window(MainWindowHooks hooks, std::string& error);
    MainWindow() = default;
    void visibility_changed(bool on);
    void page_lost();
    void page_loaded();

    std::function<void(bool)> on_shown_;
    bool shown_ = true;
    PageReloadBackoff reload_backoff_;
    bool reloading_ = false;  // the title says that the page is being loaded again
    std::unique_ptr<WebWindow> web_;
};

// The window's title, and its title while its page is being loaded again
// after its web process was lost.
inline constexpr const char* kMainWindowTitle = "Tarvo Studio";
inline constexpr const char* kMainWindowReloadingTitle = "Tarvo Studio — rechargement de la page…";

// Creates the window "Tarvo Studio" (1180×760, at least 600×460, the logo as
// icon, background #05090f) with its web view, data folder "webview" in the
// data folder, the page bridge, the media base and autoplay with sound. A
// page whose web process is lost is loaded again, spaced out by
// PageReloadBackoff, the title saying so meanwhile.
// nullptr and the toolkit's error text on failure, after the log line
// "Fenêtre Mes clips : {}".
std::unique_ptr<MainWindow> create_main_window(MainWindowHooks hooks, std::string& error);

// The text of the toast when the window cannot be opened.
std::string main_window_failure_text(const std::string& error);

// Brings the open window forward, or creates it into the empty slot; on
// failure the slot stays empty and `notify` gets main_window_failure_text.
void show_main_window(std::unique_ptr<MainWindow>& slot, const MainWindowHooks& hooks,
                      const std::function<void(const std::string&)>& notify);

// Runs page_push_script(message) in the window's page; nothing is queued.
void push_to_page(MainWindow& window, const nlohmann::json& message);

}  // namespace tarvo
