// Global hot keys through passive key grabs on the X root window, on a
// connection of the manager's own. Each key is grabbed four times (alone,
// with Caps Lock, with Num Lock, with both) so that the locks do not hide it.
// A thread reads the connection and reports presses and releases.
#include "platform/global_hotkey.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <xcb/xcb.h>

namespace tarvo::platform {

namespace {

constexpr uint32_t kKeysymNumLock = 0xff7f;
constexpr uint8_t kBadAccess = 10;

uint32_t keysym_of(FunctionKey key) {
    switch (key) {
        case FunctionKey::F8: return 0xffc5;
        case FunctionKey::F9: return 0xffc6;
        case FunctionKey::F10: return 0xffc7;
        case FunctionKey::F11: return 0xffc8;
    }
    return 0xffc6;
}

std::string x_error_text(const char* what, uint8_t code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
    return std::string(what) + " (" + buf + ")";
}

std::string display_name() {
    const char* d = std::getenv("DISPLAY");
    return d && *d ? d : "DISPLAY absent";
}

// The first keycode whose first keysym is the given one; 0 when none.
xcb_keycode_t keycode_of(xcb_connection_t* c, uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    uint8_t first = setup->min_keycode;
    uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* reply = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
    if (!reply) return 0;
    xcb_keycode_t found = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    int per = reply->keysyms_per_keycode;
    for (int k = 0; k < count && per > 0; ++k) {
        if (syms[k * per] == keysym) {
            found = static_cast<xcb_keycode_t>(first + k);
            break;
        }
    }
    std::free(reply);
    return found;
}

uint16_t num_lock_mask(xcb_connection_t* c) {
    xcb_keycode_t num = keycode_of(c, kKeysymNumLock);
    uint16_t mask = XCB_MOD_MASK_2;
    auto* reply = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (!reply) return mask;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    int per = reply->keycodes_per_modifier;
    for (int m = 0; m < 8 && num != 0; ++m) {
        for (int k = 0; k < per; ++k) {
            if (codes[m * per + k] == num) {
                mask = static_cast<uint16_t>(1u << m);
                m = 8;
                break;
            }
        }
    }
    std::free(reply);
    return mask;
}

class XcbHotKeyManager final : public HotKeyManager {
public:
    XcbHotKeyManager(xcb_connection_t* c, xcb_window_t root, int wake_read, int wake_write)
        : c_(c), root_(root), wake_read_(wake_read), wake_write_(wake_write) {
        uint16_t num = num_lock_mask(c_);
        lock_variants_ = {0, XCB_MOD_MASK_LOCK, num, static_cast<uint16_t>(XCB_MOD_MASK_LOCK | num)};
        reader_ = std::thread([this] { read_events(); });
    }

    ~XcbHotKeyManager() override {
        stopping_ = true;
        char b = 1;
        (void)!write(wake_write_, &b, 1);
        reader_.join();
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, code] : keys_) ungrab(code);
        }
        xcb_flush(c_);
        xcb_disconnect(c_);
        close(wake_read_);
        close(wake_write_);
    }

    std::variant<uint32_t, HotKeyError> register_key(FunctionKey key) override {
        xcb_keycode_t code = keycode_of(c_, keysym_of(key));
        if (code == 0) return HotKeyError{HotKeyFailure::Unavailable, "touche absente du clavier"};
        std::lock_guard lock(mutex_);
        for (const auto& [id, held] : keys_) {
            if (held == code) return HotKeyError{HotKeyFailure::AlreadyTaken, "touche déjà enregistrée"};
        }
        std::vector<uint16_t> grabbed;
        for (uint16_t mods : lock_variants_) {
            auto cookie = xcb_grab_key_checked(c_, 1, root_, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            xcb_generic_error_t* err = xcb_request_check(c_, cookie);
            if (err) {
                uint8_t ec = err->error_code;
                std::free(err);
                for (uint16_t m : grabbed) xcb_ungrab_key(c_, code, root_, m);
                xcb_flush(c_);
                if (ec == kBadAccess) {
                    return HotKeyError{HotKeyFailure::AlreadyTaken,
                                       x_error_text("touche déjà prise par une autre application", ec)};
                }
                return HotKeyError{HotKeyFailure::Unavailable, x_error_text("saisie de la touche refusée", ec)};
            }
            grabbed.push_back(mods);
        }
        uint32_t id = next_id_++;
        keys_[id] = code;
        return id;
    }

    bool unregister(uint32_t id) override {
        std::lock_guard lock(mutex_);
        auto it = keys_.find(id);
        if (it == keys_.end()) return false;
        ungrab(it->second);
        keys_.erase(it);
        // A round trip, so the key is free for others when this returns.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        return true;
    }

    void set_handler(Handler handler) override {
        std::lock_guard lock(handler_mutex_);
        handler_ = std::move(handler);
    }

private:
    void ungrab(xcb_keycode_t code) {
        for (uint16_t mods : lock_variants_) xcb_ungrab_key(c_, code, root_, mods);
        xcb_flush(c_);
    }

    void read_events() {
        pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_read_, POLLIN, 0}};
        while (!stopping_) {
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
                handle(ev);
                std::free(ev);
            }
            if (xcb_connection_has_error(c_)) return;
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
        }
    }

    void handle(xcb_generic_event_t* ev) {
        uint8_t type = ev->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
        std::optional<uint32_t> id;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [k, code] : keys_) {
                if (code == key->detail) id = k;
            }
        }
        if (!id) return;
        Handler handler;
        {
            std::lock_guard lock(handler_mutex_);
            handler = handler_;
        }
        if (handler) handler(HotKeyEvent{*id, type == XCB_KEY_PRESS ? KeyState::Pressed : KeyState::Released});
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    int wake_read_, wake_write_;
    std::vector<uint16_t> lock_variants_;
    std::mutex mutex_;  // keys_ and requests that must not interleave
    std::map<uint32_t, xcb_keycode_t> keys_;
    uint32_t next_id_ = 1;
    std::mutex handler_mutex_;
    Handler handler_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

}  // namespace

std::variant<std::unique_ptr<HotKeyManager>, HotKeyError> HotKeyManager::create() {
    int screen_num = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_num);
    if (xcb_connection_has_error(c)) {
        int code = xcb_connection_has_error(c);
        xcb_disconnect(c);
        return HotKeyError{HotKeyFailure::Unavailable,
                           x_error_text(("pas d'affichage X11 : " + display_name()).c_str(), static_cast<uint8_t>(code))};
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
    xcb_window_t root = it.data->root;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        xcb_disconnect(c);
        return HotKeyError{HotKeyFailure::Unavailable, "tube interne impossible"};
    }
    return std::unique_ptr<HotKeyManager>(new XcbHotKeyManager(c, root, pipefd[0], pipefd[1]));
}

void beep() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!xcb_connection_has_error(c)) {
        xcb_bell(c, 0);
        // A round trip so that the bell is sent before the connection closes.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    xcb_disconnect(c);
}

}  // namespace tarvo::platform
