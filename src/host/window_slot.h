// What the event loop needs of the main window: its id for the window
// events, the page push and the shown flag. The window with its web view
// implements it; the loop owns it while the window is open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarvo {

class PageWindow {
public:
    virtual ~PageWindow() = default;
    virtual uint64_t id() const = 0;
    // Restores, shows and focuses the open window.
    virtual void present() = 0;
    // The launcher's activation token for the next present(), so the
    // desktop lets the window take the focus. Empty: none.
    virtual void set_activation_token(const std::string& token) { (void)token; }
    // Hands one message's JSON text to the page's receive function.
    virtual void push_to_page(const std::string& json_text) = 0;

    // False while the window's client area is empty (minimised); true when
    // the window is created.
    bool shown = true;
};

using PageWindowPtr = std::unique_ptr<PageWindow>;

}  // namespace tarvo
