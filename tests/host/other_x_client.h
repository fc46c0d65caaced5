// Another application on the X display: a connection of its own that can
// hold a key grab on the root window, as a program that took a global key
// first does.
#pragma once

#include <cstdint>
#include <cstdlib>

#include <xcb/xcb.h>

namespace tarvo::test {

inline constexpr uint32_t kKeysymF9 = 0xffc6;
inline constexpr uint32_t kKeysymF10 = 0xffc7;

class OtherXClient {
public:
    OtherXClient() : c_(xcb_connect(nullptr, nullptr)) {
        if (!xcb_connection_has_error(c_)) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~OtherXClient() { disconnect(); }
    OtherXClient(const OtherXClient&) = delete;
    OtherXClient& operator=(const OtherXClient&) = delete;

    bool connected() const { return c_ && !xcb_connection_has_error(c_); }

    // Grabs the key of the keysym without modifiers; false when refused.
    bool grab(uint32_t keysym) {
        if (!connected()) return false;
        xcb_keycode_t code = keycode_of(keysym);
        if (code == 0) return false;
        auto* err = xcb_request_check(
            c_, xcb_grab_key_checked(c_, 1, root_, 0, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        const bool granted = err == nullptr;
        std::free(err);
        return granted;
    }

    // Leaves the display; its grabs go with it.
    void disconnect() {
        if (c_) xcb_disconnect(c_);
        c_ = nullptr;
    }

private:
    xcb_keycode_t keycode_of(uint32_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* map = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr);
        if (!map) return 0;
        xcb_keycode_t found = 0;
        for (int k = 0; k < count; ++k) {
            if (xcb_get_keyboard_mapping_keysyms(map)[k * map->keysyms_per_keycode] == keysym) {
                found = static_cast<xcb_keycode_t>(setup->min_keycode + k);
                break;
            }
        }
        std::free(map);
        return found;
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

}  // namespace tarvo::test
