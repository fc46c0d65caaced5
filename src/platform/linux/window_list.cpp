// Windows of the X11 session through XCB: one connection kept for the
// process behind a lock (made again when it broke or DISPLAY changed), and an
// X error is a failed answer, never the end of the process. Top-level windows are the window manager's _NET_CLIENT_LIST; a
// session without such a manager has none, and then the root window's mapped
// children stand in for it. The owner process is _NET_WM_PID, else what the
// server's X-Resource extension knows of the local client that made the
// window (Xt programs such as xmessage set no _NET_WM_PID); the window named
// by WM_TRANSIENT_FOR is reported as it stands; the title is _NET_WM_NAME or
// else WM_NAME.
#include "platform/window_list.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/linux/x11_session.h"

namespace tarvo::platform {

namespace {

using x11::Reply;
using x11::Session;

constexpr std::string_view kNetClientList = "_NET_CLIENT_LIST", kNetActiveWindow = "_NET_ACTIVE_WINDOW",
                           kNetWmPid = "_NET_WM_PID", kNetWmState = "_NET_WM_STATE",
                           kNetWmStateHidden = "_NET_WM_STATE_HIDDEN", kWmState = "WM_STATE",
                           kNetWmName = "_NET_WM_NAME", kUtf8String = "UTF8_STRING";

constexpr uint32_t kIconicState = 3;  // WM_STATE value of an iconified window

class Connection {
public:
    explicit Connection(Session x) : x_(std::move(x)) {
        // Made when missing: the connection lives on while clients and window
        // managers come and set them.
        x_.intern({kNetClientList, kNetActiveWindow, kNetWmPid, kNetWmState, kNetWmStateHidden, kWmState,
                   kNetWmName, kUtf8String});
        // Client ids with process ids came with version 1.2 of X-Resource.
        const xcb_query_extension_reply_t* res = xcb_get_extension_data(c(), &xcb_res_id);
        if (res && res->present) {
            auto version = x_.reply(xcb_res_query_version_reply, xcb_res_query_version(c(), 1, 2));
            client_pids_ = version && (version->server_major > 1 ||
                                       (version->server_major == 1 && version->server_minor >= 2));
        }
    }

    const Session& x() const { return x_; }
    xcb_connection_t* c() const { return x_.c(); }
    xcb_window_t root() const { return x_.root(); }
    xcb_atom_t atom(std::string_view name) const { return x_.atom(name); }

    xcb_get_property_cookie_t ask_property(xcb_window_t w, xcb_atom_t property, uint32_t max_units = 1024) const {
        return xcb_get_property(c(), 0, w, property, XCB_ATOM_ANY, 0, max_units);
    }
    // The property's reply; nothing when the property is absent or the window is gone.
    Reply<xcb_get_property_reply_t> property(xcb_get_property_cookie_t cookie) const {
        auto r = x_.reply(xcb_get_property_reply, cookie);
        if (!r || r->type == XCB_ATOM_NONE) return nullptr;
        return r;
    }

    // Asks the server for the process of the client that made window w;
    // nothing is asked when the server cannot tell.
    std::optional<xcb_res_query_client_ids_cookie_t> ask_client_pid(xcb_window_t w) const {
        if (!client_pids_) return std::nullopt;
        xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        return xcb_res_query_client_ids(c(), 1, &spec);
    }
    // That process id; nothing for a remote client or a window gone meanwhile.
    std::optional<uint32_t> client_pid(std::optional<xcb_res_query_client_ids_cookie_t> cookie) const {
        if (!cookie) return std::nullopt;
        auto r = x_.reply(xcb_res_query_client_ids_reply, *cookie);
        if (!r) return std::nullopt;
        for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it)) {
            if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
            if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
            const uint32_t pid = *xcb_res_client_id_value_value(it.data);
            if (pid != 0) return pid;
        }
        return std::nullopt;
    }

private:
    Session x_;
    bool client_pids_ = false;
};

// The 32-bit values of a property of format 32.
std::vector<uint32_t> cardinals(const xcb_get_property_reply_t* r) {
    if (!r || r->format != 32) return {};
    auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
    return std::vector<uint32_t>(v, v + xcb_get_property_value_length(r) / 4);
}

std::optional<uint32_t> first_cardinal(const xcb_get_property_reply_t* r) {
    auto v = cardinals(r);
    if (v.empty()) return std::nullopt;
    return v.front();
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    for (unsigned char ch : s) {
        if (ch < 0x80) {
            out += static_cast<char>(ch);
        } else {
            out += static_cast<char>(0xC0 | (ch >> 6));
            out += static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    return out;
}

struct Geometry {
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
};

Geometry ask_geometry(const Connection& x, xcb_window_t w) {
    return {xcb_get_geometry(x.c(), w), xcb_translate_coordinates(x.c(), w, x.root(), 0, 0)};
}

std::optional<WindowRect> geometry_reply(const Connection& x, const Geometry& g) {
    auto geo = x.x().reply(xcb_get_geometry_reply, g.geometry);
    auto origin = x.x().reply(xcb_translate_coordinates_reply, g.origin);
    if (!geo || !origin) return std::nullopt;
    WindowRect r;
    r.left = origin->dst_x;
    r.top = origin->dst_y;
    r.right = r.left + geo->width;
    r.bottom = r.top + geo->height;
    return r;
}

// The root window's children that are ordinary windows, bottom to top.
std::vector<xcb_window_t> root_children(const Connection& x) {
    auto tree = x.x().reply(xcb_query_tree_reply, xcb_query_tree(x.c(), x.root()));
    if (!tree) return {};
    auto* kids = xcb_query_tree_children(tree.get());
    return std::vector<xcb_window_t>(kids, kids + xcb_query_tree_children_length(tree.get()));
}

// The child of the root window that holds w (w itself when it is one).
std::optional<xcb_window_t> top_level_of(const Connection& x, xcb_window_t w) {
    for (int depth = 0; depth < 64; ++depth) {
        auto tree = x.x().reply(xcb_query_tree_reply, xcb_query_tree(x.c(), w));
        if (!tree) return std::nullopt;
        if (tree->parent == x.root()) return w;
        if (tree->parent == XCB_WINDOW_NONE) return std::nullopt;
        w = tree->parent;
    }
    return std::nullopt;
}

// The connection shared by every call; nothing is asked while there is none.
class SharedConnection {
public:
    template <typename F, typename R>
    R use(F f, R none) {
        std::lock_guard lock(mutex_);
        const char* env = std::getenv("DISPLAY");
        std::string display = env ? env : "";
        // A server that went away (and perhaps came back under the same
        // name) shows only once the connection is read: a call that finds
        // the connection broken is made again on a fresh one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!conn_ || display != display_ || conn_->x().broken()) {
                conn_.reset();
                display_ = display;
                auto fresh = Session::open();
                if (!fresh) return none;
                conn_ = std::make_unique<Connection>(std::move(*fresh));
            }
            R result = f(*conn_);
            if (!conn_->x().broken()) return result;
            conn_.reset();
        }
        return none;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<Connection> conn_;
    std::string display_;
};

class X11Windows final : public WindowSource {
public:
    std::vector<WindowEntry> top_level_windows() override {
        return session_.use([](const Connection& x) { return list_windows(x); }, std::vector<WindowEntry>());
    }

    std::optional<WindowId> foreground_window() override {
        return session_.use([](const Connection& x) { return foreground(x); }, std::optional<WindowId>());
    }

    std::optional<int64_t> window_pid(WindowId window) override {
        return session_.use([window](const Connection& x) { return pid_of(x, window); }, std::optional<int64_t>());
    }

    std::optional<WindowRect> window_rect(WindowId window) override {
        return session_.use(
            [window](const Connection& x) {
                return geometry_reply(x, ask_geometry(x, static_cast<xcb_window_t>(window)));
            },
            std::optional<WindowRect>());
    }

    std::optional<std::string> window_title(WindowId window) override {
        return session_.use([window](const Connection& x) { return title_of(x, window); },
                            std::optional<std::string>());
    }

    bool window_exists(WindowId window) override {
        if (window == 0) return false;
        return session_.use(
            [window](const Connection& x) {
                return x.x().reply(xcb_get_window_attributes_reply,
                                   xcb_get_window_attributes(x.c(), static_cast<xcb_window_t>(window))) != nullptr;
            },
            false);
    }

private:
    static std::vector<WindowEntry> list_windows(const Connection& x) {
        std::vector<xcb_window_t> ids;
        bool managed = false;
        if (x.atom(kNetClientList) != XCB_ATOM_NONE) {
            if (auto list = x.property(x.ask_property(x.root(), x.atom(kNetClientList), 1u << 16))) {
                managed = true;
                for (uint32_t w : cardinals(list.get())) ids.push_back(w);
            }
        }
        if (!managed) ids = root_children(x);

        struct Pending {
            xcb_window_t id;
            xcb_get_window_attributes_cookie_t attributes;
            Geometry geometry;
            xcb_get_property_cookie_t pid, transient_for, wm_state, net_state;
            std::optional<xcb_res_query_client_ids_cookie_t> client_pid;
        };
        std::vector<Pending> pending;
        pending.reserve(ids.size());
        for (xcb_window_t w : ids) {
            pending.push_back({w, xcb_get_window_attributes(x.c(), w), ask_geometry(x, w),
                               x.ask_property(w, x.atom(kNetWmPid), 1),
                               x.ask_property(w, XCB_ATOM_WM_TRANSIENT_FOR, 1),
                               x.ask_property(w, x.atom(kWmState), 2),
                               x.ask_property(w, x.atom(kNetWmState), 64), x.ask_client_pid(w)});
        }

        std::vector<WindowEntry> out;
        for (auto& p : pending) {
            auto attrs = x.x().reply(xcb_get_window_attributes_reply, p.attributes);
            auto rect = geometry_reply(x, p.geometry);
            auto pid = x.property(p.pid);
            auto transient = x.property(p.transient_for);
            auto wm_state = x.property(p.wm_state);
            auto net_state = x.property(p.net_state);
            auto client_pid = x.client_pid(p.client_pid);
            if (!attrs) continue;  // gone meanwhile
            // Menus and tooltips of a session without a window manager.
            if (!managed && attrs->override_redirect) continue;

            WindowEntry e;
            e.id = p.id;
            e.pid = first_cardinal(pid.get()).value_or(0);
            if (e.pid == 0) e.pid = client_pid.value_or(0);
            bool iconic = first_cardinal(wm_state.get()) == kIconicState;
            auto states = cardinals(net_state.get());
            bool hidden = x.atom(kNetWmStateHidden) != XCB_ATOM_NONE &&
                          std::find(states.begin(), states.end(), x.atom(kNetWmStateHidden)) != states.end();
            e.minimised = iconic || hidden;
            e.visible = attrs->map_state != XCB_MAP_STATE_UNMAPPED || e.minimised;
            e.transient_for = first_cardinal(transient.get()).value_or(XCB_WINDOW_NONE);
            e.rect = rect;
            out.push_back(e);
        }
        return out;
    }

    static std::optional<WindowId> foreground(const Connection& x) {
        if (x.atom(kNetActiveWindow) != XCB_ATOM_NONE) {
            if (auto active = x.property(x.ask_property(x.root(), x.atom(kNetActiveWindow), 1))) {
                auto w = first_cardinal(active.get()).value_or(XCB_WINDOW_NONE);
                if (w == XCB_WINDOW_NONE) return std::nullopt;
                return w;
            }
        }
        // No window manager keeps an active window: the keyboard focus tells.
        auto focus = x.x().reply(xcb_get_input_focus_reply, xcb_get_input_focus(x.c()));
        if (!focus || focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
            focus->focus == x.root()) {
            return std::nullopt;
        }
        auto top = top_level_of(x, focus->focus);
        if (!top) return std::nullopt;
        return *top;
    }

    static std::optional<int64_t> pid_of(const Connection& x, WindowId window) {
        auto w = static_cast<xcb_window_t>(window);
        auto property_cookie = x.ask_property(w, x.atom(kNetWmPid), 1);
        auto client_cookie = x.ask_client_pid(w);
        auto r = x.property(property_cookie);
        auto client = x.client_pid(client_cookie);
        auto pid = first_cardinal(r.get());
        if (pid && *pid != 0) return static_cast<int64_t>(*pid);
        if (client) return static_cast<int64_t>(*client);
        return std::nullopt;
    }

    static std::optional<std::string> title_of(const Connection& x, WindowId window) {
        auto w = static_cast<xcb_window_t>(window);
        auto net_cookie = x.ask_property(w, x.atom(kNetWmName));
        auto legacy_cookie = x.ask_property(w, XCB_ATOM_WM_NAME);
        auto net = x.property(net_cookie);
        auto legacy = x.property(legacy_cookie);
        auto text = [](const xcb_get_property_reply_t* r) {
            return std::string(static_cast<const char*>(xcb_get_property_value(r)),
                               static_cast<size_t>(xcb_get_property_value_length(r)));
        };
        if (net && net->format == 8) return text(net.get());
        if (legacy && legacy->format == 8) {
            if (legacy->type == x.atom(kUtf8String)) return text(legacy.get());
            return latin1_to_utf8(text(legacy.get()));
        }
        return std::nullopt;
    }

    SharedConnection session_;
};

}  // namespace

WindowSource& system_windows() {
    static X11Windows source;
    return source;
}

}  // namespace tarvo::platform
