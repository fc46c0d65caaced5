// The main window as the event loop keeps it in its slot: the real window
// with its web view, whose reports (page messages, close request, minimise
// and restore) reach the loop as events, in the order they happened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/event_loop.h"
#include "host/main_window.h"
#include "host/window_slot.h"

namespace tarvo {

// Posts one event into the event loop; false once the loop has ended.
using LoopPoster = std::function<bool(LoopEvent)>;

class MainPageWindow final : public PageWindow {
public:
    // Opens the main window. Every report goes through `post`: a page message
    // as PagePosted, the close request as WindowCloseRequested and a minimise
    // or restore as WindowResized (0 × 0 while minimised) with this window's
    // id; `hooks` gives the rest (browser, media base, page server, start
    // address). nullptr with `error` set when the window cannot be made.
    static std::unique_ptr<MainPageWindow> open(LoopPoster post, MainWindowHooks hooks, std::string& error);

    uint64_t id() const override { return id_; }
    void present() override;
    void set_activation_token(const std::string& token) override;
    void push_to_page(const std::string& json_text) override;

    MainWindow& window() { return *window_; }

private:
    explicit MainPageWindow(uint64_t id) : id_(id) {}

    uint64_t id_;
    std::unique_ptr<MainWindow> window_;
};

}  // namespace tarvo
