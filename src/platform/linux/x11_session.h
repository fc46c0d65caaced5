// A connection to the X server through XCB, shared by the X11 backends: the
// display named by DISPLAY, atoms interned once per connection, and X errors
// that come back as values of the request that caused them (a checked
// request or a reply's error slot), so that no error reaches the event
// queue or ends the program. One session belongs to one owner; XCB itself
// lets several threads use a connection at once.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <xcb/xcb.h>

#include "platform/result.h"

namespace tarvo::platform::x11 {

struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
// A reply, event or error of XCB: the caller frees it with free().
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

class Session {
public:
    // Connects to the display named by DISPLAY. Errors of kind NoDisplay:
    // "aucun affichage X (DISPLAY vide)" (ENXIO) when DISPLAY is empty or
    // unset, "affichage X <name> injoignable" (errno) when it cannot be reached.
    static Result<Session> open();

    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    ~Session() = default;

    xcb_connection_t* c() const { return conn_.get(); }
    const xcb_screen_t& screen() const { return *screen_; }
    xcb_window_t root() const { return screen_->root; }
    // The display the session is connected to, as DISPLAY named it.
    const std::string& display() const { return display_; }
    // The connection broke (the server went away or the stream failed).
    bool broken() const { return xcb_connection_has_error(conn_.get()) != 0; }

    // The atom of that name, made when missing; asked of the server once per
    // session. XCB_ATOM_NONE when the server did not answer.
    xcb_atom_t atom(std::string_view name) const;
    // Interns the names not yet known in one round trip.
    void intern(std::initializer_list<std::string_view> names) const;

    // The reply to a request; nothing when the request failed, and then the
    // X error code is written to *error (0 when the connection broke).
    template <typename ReplyFn, typename Cookie>
    auto reply(ReplyFn fn, Cookie cookie, uint8_t* error = nullptr) const {
        xcb_generic_error_t* e = nullptr;
        using R = std::remove_pointer_t<decltype(fn(c(), cookie, &e))>;
        Reply<R> r(fn(c(), cookie, &e));
        Reply<xcb_generic_error_t> owned(e);
        if (error) *error = owned ? owned->error_code : 0;
        return r;
    }
    // The X error code of a checked request; 0 when it was carried out.
    uint8_t check(xcb_void_cookie_t cookie) const;
    // Drops the outcome of a checked request whose failure changes nothing
    // (freeing what may be gone already), without waiting for it.
    void ignore(xcb_void_cookie_t cookie) const { xcb_discard_reply(c(), cookie.sequence); }
    // Waits until the server has handled every request sent so far.
    void sync() const;

private:
    struct Disconnect {
        void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
    };
    struct Atoms {
        std::mutex mutex;
        std::unordered_map<std::string, xcb_atom_t> known;
    };
    Session() = default;

    std::unique_ptr<xcb_connection_t, Disconnect> conn_;
    const xcb_screen_t* screen_ = nullptr;
    std::string display_;
    std::unique_ptr<Atoms> atoms_;
};

// "what : BadWindow (invalid Window parameter)" with the X error code.
PlatformError x_error(uint8_t code, std::string_view what);

}  // namespace tarvo::platform::x11
