#include "host/page_window.h"

#include <atomic>

namespace tarvo {

namespace {

// Each window gets an id of its own, so that a report of a closed window
// still waiting in the loop never acts on the next one.
uint64_t next_window_id() {
    static std::atomic<uint64_t> next{1};
    return next++;
}

}  // namespace

std::unique_ptr<MainPageWindow> MainPageWindow::open(LoopPoster post, MainWindowHooks hooks, std::string& error) {
    const uint64_t id = next_window_id();
    hooks.on_page_message = [post](std::string text) { (void)post(AppEvent{ev::PagePosted{std::move(text)}}); };
    hooks.on_closed = [post, id] { (void)post(loop_ev::WindowCloseRequested{id}); };
    // The window layer reports only whether the client area is empty; the
    // loop needs no more of the size than that.
    hooks.on_shown = [post, id](bool on) {
        const int side = on ? 1 : 0;
        (void)post(loop_ev::WindowResized{id, side, side});
    };
    std::unique_ptr<MainPageWindow> page(new MainPageWindow(id));
    page->window_ = create_main_window(std::move(hooks), error);
    if (!page->window_) return nullptr;
    return page;
}

void MainPageWindow::present() { window_->web().present(); }

void MainPageWindow::set_activation_token(const std::string& token) { window_->web().set_activation_token(token); }

void MainPageWindow::push_to_page(const std::string& json_text) {
    window_->web().run_script(page_receive_script(json_text));
}

}  // namespace tarvo
