/*
 * Opens the XCB session and turns the outcomes of its requests into values. open connects to the
 * display named by DISPLAY and picks the screen it names. Atom names are cached in a map guarded
 * by a mutex, so atom and intern may run on several threads, while replies are awaited without
 * holding the lock. check, reply and sync each wait for the server, and x_error turns an error
 * code into readable text.
 */
#include "platform/linux/x11_session.h"

#include <array>
#include <cerrno>
#include <vector>

namespace tarvo::platform::x11 {

Result<Session> Session::open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        return PlatformError{static_cast<uint32_t>(ENXIO), "aucun affichage X (DISPLAY vide)", ErrorKind::NoDisplay};
    }
    Session s;
    s.display_ = name;
    int screen_number = 0;
    // errno is cleared first and read right after xcb_connect, so only that call's failure is
    // reported. When the call set none, ECONNREFUSED is reported instead.
    errno = 0;
    s.conn_.reset(xcb_connect(name, &screen_number));
    int err = errno ? errno : ECONNREFUSED;
    if (xcb_connection_has_error(s.conn_.get())) {
        return PlatformError{static_cast<uint32_t>(err), "affichage X " + s.display_ + " injoignable",
                             ErrorKind::NoDisplay};
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(s.conn_.get()));
    // xcb_connect wrote the screen number that DISPLAY named, for example 1 for ":0.1". The roots
    // are stepped through that many times, and running out of roots means that screen does not
    // exist.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        return PlatformError{static_cast<uint32_t>(ENXIO), "affichage X " + s.display_ + " injoignable",
                             ErrorKind::NoDisplay};
    }
    s.screen_ = it.data;
    s.atoms_ = std::make_unique<Atoms>();
    return s;
}

xcb_atom_t Session::atom(std::string_view name) const {
    // The round trip happens only for a name not yet cached. A name whose reply failed stays
    // absent, so the lookup then gives XCB_ATOM_NONE.
    intern({name});
    std::lock_guard lock(atoms_->mutex);
    auto it = atoms_->known.find(std::string(name));
    return it == atoms_->known.end() ? xcb_atom_t{XCB_ATOM_NONE} : it->second;
}

void Session::intern(std::initializer_list<std::string_view> names) const {
    std::vector<std::string_view> missing;
    {
        std::lock_guard lock(atoms_->mutex);
        for (std::string_view n : names) {
            if (!atoms_->known.contains(std::string(n))) missing.push_back(n);
        }
    }
    if (missing.empty()) return;
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(missing.size());
    // All requests are sent before any reply is awaited, so all the missing names together cost
    // one round trip.
    for (std::string_view n : missing) {
        cookies.push_back(xcb_intern_atom(c(), 0, static_cast<uint16_t>(n.size()), n.data()));
    }
    for (size_t i = 0; i < missing.size(); ++i) {
        auto r = reply(xcb_intern_atom_reply, cookies[i]);
        if (!r) continue;  // asked again next time
        std::lock_guard lock(atoms_->mutex);
        // If another thread cached the same name meanwhile, emplace keeps the entry already there.
        atoms_->known.emplace(std::string(missing[i]), r->atom);
    }
}

uint8_t Session::check(xcb_void_cookie_t cookie) const {
    // The error, if any, is owned here and freed on return. A null pointer means the request
    // succeeded.
    Reply<xcb_generic_error_t> e(xcb_request_check(c(), cookie));
    return e ? e->error_code : 0;
}

void Session::sync() const {
    // The server answers GetInputFocus only after handling every earlier request, so waiting for
    // this reply is the barrier. The reply itself is freed at once.
    reply(xcb_get_input_focus_reply, xcb_get_input_focus(c()));
}

PlatformError x_error(uint8_t code, std::string_view what) {
    // The core protocol's errors; the extensions' own are given by number.
    static constexpr std::array<const char*, 18> kNames = {
        nullptr,
        "BadRequest (invalid request code or no such operation)",
        "BadValue (integer parameter out of range for operation)",
        "BadWindow (invalid Window parameter)",
        "BadPixmap (invalid Pixmap parameter)",
        "BadAtom (invalid Atom parameter)",
        "BadCursor (invalid Cursor parameter)",
        "BadFont (invalid Font parameter)",
        "BadMatch (invalid parameter attributes)",
        "BadDrawable (invalid Pixmap or Window parameter)",
        "BadAccess (attempt to access private resource denied)",
        "BadAlloc (insufficient resources for operation)",
        "BadColor (invalid Colormap parameter)",
        "BadGC (invalid GC parameter)",
        "BadIDChoice (invalid resource ID chosen for this connection)",
        "BadName (named color or font does not exist)",
        "BadLength (poly request too large or internal Xlib length error)",
        "BadImplementation (server does not implement operation)",
    };
    // Code 3 gives "what : BadWindow (invalid Window parameter)". Code 0, and codes from 18 up
    // such as extension errors, are written as their number.
    std::string text = code < kNames.size() && kNames[code] ? kNames[code] : std::to_string(code);
    return PlatformError{code, std::string(what) + " : " + text};
}

}  // namespace tarvo::platform::x11
