// Global hot keys through passive key grabs on the X root window, on a
// connection of the manager's own. Each key is grabbed four times (alone,
// with Caps Lock, with Num Lock, with both) so that the locks do not hide it.
// A thread reads the connection and reports presses and releases.
#include "platform/global_hotkey.h"

#include <atomic>
#include <cerrno>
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

#include "platform/linux/x11_session.h"

namespace tarvo::platform {

namespace {

using x11::Reply;
using x11::Session;

// The keysym whose keycode locates the modifier bit that Num Lock sets.
constexpr uint32_t kKeysymNumLock = 0xff7f;

uint32_t keysym_of(FunctionKey key) {
    switch (key) {
        case FunctionKey::F8: return 0xffc5;
        case FunctionKey::F9: return 0xffc6;
        case FunctionKey::F10: return 0xffc7;
        case FunctionKey::F11: return 0xffc8;
    }
    // Reached only for a value outside the enum; it gives the same keysym as F9.
    return 0xffc6;
}

// The first keycode whose first keysym is the given one; 0 when none.
xcb_keycode_t keycode_of(const Session& x, uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(x.c());
    uint8_t first = setup->min_keycode;
    // The span of keycodes the server uses; with 8 and 255 as its bounds, 248 keycodes are asked
    // for.
    uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto reply = x.reply(xcb_get_keyboard_mapping_reply, xcb_get_keyboard_mapping(x.c(), first, count));
    if (!reply) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    int per = reply->keysyms_per_keycode;
    // The reply holds `per` keysyms for each keycode in turn, and only the first, unshifted one is
    // compared; per > 0 keeps the loop from reading an empty table.
    for (int k = 0; k < count && per > 0; ++k) {
        if (syms[k * per] == keysym) return static_cast<xcb_keycode_t>(first + k);
    }
    return 0;
}

uint16_t num_lock_mask(const Session& x) {
    xcb_keycode_t num = keycode_of(x, kKeysymNumLock);
    // Mod2 is kept when Num Lock has no keycode, the mapping cannot be read, or no modifier holds
    // that key.
    uint16_t mask = XCB_MOD_MASK_2;
    auto reply = x.reply(xcb_get_modifier_mapping_reply, xcb_get_modifier_mapping(x.c()));
    if (!reply || num == 0) return mask;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
    int per = reply->keycodes_per_modifier;
    // Row m of the modifier table gives bit 1 << m, so a match in row 4 gives 0x10, the Mod2 mask.
    for (int m = 0; m < 8; ++m) {
        for (int k = 0; k < per; ++k) {
            if (codes[m * per + k] == num) return static_cast<uint16_t>(1u << m);
        }
    }
    return mask;
}

class XcbHotKeyManager final : public HotKeyManager {
public:
    XcbHotKeyManager(Session x, int wake_read, int wake_write)
        : x_(std::move(x)), wake_read_(wake_read), wake_write_(wake_write) {
        uint16_t num = num_lock_mask(x_);
        // Grabs need an exact modifier state, so these four cover Caps Lock and Num Lock on or
        // off; a key held with Shift or Control matches none of them.
        lock_variants_ = {0, XCB_MOD_MASK_LOCK, num, static_cast<uint16_t>(XCB_MOD_MASK_LOCK | num)};
        // Started last, once x_ and lock_variants_ are ready for the reader.
        reader_ = std::thread([this] { read_events(); });
    }

    ~XcbHotKeyManager() override {
        // Stop flag first, then a byte on the pipe to wake poll; keys are ungrabbed only after the
        // reader has been joined.
        stopping_ = true;
        char b = 1;
        (void)!write(wake_write_, &b, 1);
        reader_.join();
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, code] : keys_) ungrab(code);
        }
        close(wake_read_);
        close(wake_write_);
    }

    Result<uint32_t> register_key(FunctionKey key) override {
        xcb_keycode_t code = keycode_of(x_, keysym_of(key));
        if (code == 0) return PlatformError::plain("touche absente du clavier");
        std::lock_guard lock(mutex_);
        // One keycode is held under only one id.
        for (const auto& [id, held] : keys_) {
            if (held == code) return PlatformError::plain("touche déjà enregistrée", ErrorKind::KeyTaken);
        }
        std::vector<uint16_t> grabbed;
        for (uint16_t mods : lock_variants_) {
            // Each grab is checked at once, so a refusal is tied to its own variant.
            auto cookie = xcb_grab_key_checked(x_.c(), 1, x_.root(), mods, code, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC);
            if (uint8_t error = x_.check(cookie)) {
                // Variants already grabbed are released, so a failure leaves no partial grab
                // behind.
                for (uint16_t m : grabbed) x_.ignore(xcb_ungrab_key_checked(x_.c(), code, x_.root(), m));
                xcb_flush(x_.c());
                // XCB_ACCESS means another client already holds the key.
                if (error == XCB_ACCESS) {
                    return PlatformError{error, "touche déjà prise par une autre application", ErrorKind::KeyTaken};
                }
                return PlatformError{error, "saisie de la touche refusée"};
            }
            grabbed.push_back(mods);
        }
        // Ids count up from 1.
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
        x_.sync();
        return true;
    }

    void set_handler(Handler handler) override {
        std::lock_guard lock(handler_mutex_);
        handler_ = std::move(handler);
    }

private:
    void ungrab(xcb_keycode_t code) {
        for (uint16_t mods : lock_variants_) x_.ignore(xcb_ungrab_key_checked(x_.c(), code, x_.root(), mods));
        xcb_flush(x_.c());
    }

    void read_events() {
        pollfd fds[2] = {{xcb_get_file_descriptor(x_.c()), POLLIN, 0}, {wake_read_, POLLIN, 0}};
        while (!stopping_) {
            while (Reply<xcb_generic_event_t> ev{xcb_poll_for_event(x_.c())}) handle(ev.get());
            if (x_.broken()) return;
            // EINTR only goes round the loop again; any other poll error ends the reader.
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
        }
    }

    void handle(xcb_generic_event_t* ev) {
        // The high bit marks an event sent by another client; masking it keeps such key events
        // too.
        uint8_t type = ev->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
        std::optional<uint32_t> id;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [k, code] : keys_) {
                // Only the keycode is compared, whatever modifiers came with it.
                if (code == key->detail) id = k;
            }
        }
        if (!id) return;
        Handler handler;
        {
            std::lock_guard lock(handler_mutex_);
            // The handler is copied and called outside both locks, so it may call set_handler or
            // unregister without a deadlock.
            handler = handler_;
        }
        if (handler) handler(HotKeyEvent{*id, type == XCB_KEY_PRESS ? KeyState::Pressed : KeyState::Released});
    }

    Session x_;
    int wake_read_, wake_write_;
    std::vector<uint16_t> lock_variants_;
    // A lock kept apart from this one, so setting the handler never waits on X requests.
    std::mutex mutex_;  // keys_ and requests that must not interleave
    std::map<uint32_t, xcb_keycode_t> keys_;
    uint32_t next_id_ = 1;
    std::mutex handler_mutex_;
    Handler handler_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<HotKeyManager>> HotKeyManager::create() {
    auto session = Session::open();
    if (!session) {
        // The error names the DISPLAY value that failed, or says it is unset.
        const char* d = std::getenv("DISPLAY");
        return PlatformError{session.error().code,
                             std::string("pas d'affichage X11 : ") + (d && *d ? d : "DISPLAY absent"),
                             ErrorKind::NoDisplay};
    }
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return PlatformError::plain("tube interne impossible");
    // The pipe lets the destructor wake the reader out of poll.
    return std::unique_ptr<HotKeyManager>(new XcbHotKeyManager(std::move(*session), pipefd[0], pipefd[1]));
}

void beep() {
    // A short-lived connection of its own; without a display the bell is silently skipped.
    auto session = Session::open();
    if (!session) return;
    session->ignore(xcb_bell_checked(session->c(), 0));
    // A round trip so that the bell is sent before the connection closes.
    session->sync();
}

}  // namespace tarvo::platform
