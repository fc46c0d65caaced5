/*
 * Builds the main window around a platform web window and keeps the little state that the web
 * window's callbacks change. create_main_window fills a WebWindowSpec and routes the page's scheme
 * requests, posted messages, navigations, new windows and close requests to the owner's hooks. It
 * points the visibility, page-lost and page-loaded callbacks back at the MainWindow.
 * show_main_window reuses the window in the owner's slot or makes one, and push_to_page runs a
 * script in the page at once.
 */
#include "host/main_window.h"

#include <string>

#include "core/log.h"
#include "core/paths.h"
#include "host/embedded_ui.h"
#include "host/page_server.h"

namespace tarvo {

// Only real changes reach on_shown_, so a repeated report of the same state is dropped; shown_
// starts true, so a first "shown" report does nothing.
void MainWindow::visibility_changed(bool on) {
    if (on == shown_) return;
    shown_ = on;
    if (on_shown_) on_shown_(on);
}

void MainWindow::page_lost() {
    // The wait is in milliseconds, and the log line's whole seconds are truncated: a 1500 ms wait
    // is logged as "1 s". It is 0 for a first loss after a quiet spell, so the page reloads at
    // once.
    const auto wait = reload_backoff_.wait_after_loss(PageReloadBackoff::Clock::now());
    if (wait.count() == 0) {
        write_log("Mes clips : page rechargée (son processus s'est arrêté)");
    } else {
        write_log("Mes clips : page rechargée dans " + std::to_string(wait.count() / 1000) +
                  " s (son processus s'est arrêté)");
    }
    // The flag lets page_loaded put the normal title back only after a reload started here; an
    // ordinary load with the flag clear leaves the title alone.
    reloading_ = true;
    web_->set_title(kMainWindowReloadingTitle);
    web_->reload_page(wait);
}

void MainWindow::page_loaded() {
    if (!reloading_) return;
    reloading_ = false;
    web_->set_title(kMainWindowTitle);
}

std::unique_ptr<MainWindow> create_main_window(MainWindowHooks hooks, std::string& error) {
    std::unique_ptr<MainWindow> window(new MainWindow());
    window->on_shown_ = hooks.on_shown;

    WebWindowSpec wanted;
    wanted.title = kMainWindowTitle;
    wanted.width = 1180;
    wanted.height = 760;
    wanted.min_width = 600;
    wanted.min_height = 460;
    wanted.icon_png = std::string(embedded_logo());
    wanted.background = {5, 9, 15, 255};
    wanted.data_folder = data_dir() / "webview";
    wanted.scheme = std::string(kPageScheme);
    wanted.start_uri = hooks.start_address;
    wanted.bridge_name = "ipc";
    // The base is written through json's dump, so it arrives as a quoted, escaped JavaScript
    // string literal. A property defined with only a value can be neither reassigned nor redefined
    // by the page's scripts.
    if (!hooks.media_base.empty())
        wanted.start_scripts.push_back("Object.defineProperty(window, 'TARVO_MEDIA_BASE', { value: " +
                                     nlohmann::json(hooks.media_base).dump() + " });");
    wanted.autoplay = true;
    // The interface is French: its dates and times are too, whatever the
    // system's locale (C, English…).
    wanted.languages = {"fr-FR", "fr"};

    // An empty page_server falls back to serve_page_request, and the chosen server is copied into
    // the callback.
    PageServer server = hooks.page_server ? hooks.page_server : PageServer(serve_page_request);
    wanted.on_scheme_request = [server](SchemeRequest request, std::unique_ptr<SchemeResponder> responder) {
        dispatch_page_request(std::move(request), std::move(responder), server);
    };
    // A posted message is forwarded only when a hook is set and page_message_allowed accepts the
    // posting page's address; any other message is dropped without notice.
    wanted.on_message = [post = hooks.on_page_message](const std::string& page_uri, std::string text) {
        if (post && page_message_allowed(page_uri)) post(std::move(text));
    };
    wanted.on_navigation = [open = hooks.open_url](const std::string& uri) { return filter_navigation(uri, open); };
    wanted.on_new_window = [open = hooks.open_url](const std::string& uri) { open_new_window_externally(uri, open); };
    wanted.on_close_requested = [closed = hooks.on_closed] {
        if (closed) closed();
    };
    // The callbacks capture the object's address: the heap object keeps that address when the
    // unique_ptr is moved out to the caller, and it owns the web window that calls them.
    MainWindow* raw = window.get();
    wanted.on_visibility = [raw](bool on) { raw->visibility_changed(on); };
    wanted.on_page_lost = [raw] { raw->page_lost(); };
    wanted.on_page_loaded = [raw] { raw->page_loaded(); };

    auto web = WebWindow::create(std::move(wanted));
    if (!web) {
        write_log("Fenêtre Mes clips : " + web.error().text());
        return nullptr;
    }
    window->web_ = std::move(*web);
    return window;
}

std::string main_window_failure_text(const std::string& error) {
    return "Impossible d'ouvrir Mes clips (" + error + "). Installe libwebkit2gtk-4.1-0.";
}

void show_main_window(std::unique_ptr<MainWindow>& slot, const MainWindowHooks& hooks,
                      const std::function<void(const std::string&)>& notify) {
    // An open window is only brought forward; no second window is made.
    if (slot) {
        slot->web().present();
        return;
    }
    std::string error;
    slot = create_main_window(hooks, error);
    if (!slot && notify) notify(main_window_failure_text(error));
}

// The script runs immediately; with the page not yet loaded, the message is not kept for later.
void push_to_page(MainWindow& window, const nlohmann::json& message) { window.web().run_script(page_push_script(message)); }

}  // namespace tarvo
