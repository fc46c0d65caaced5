// X11 backend of the screen grabber: MIT-SHM images of the root window (the
// monitor at (0, 0)) or of a window's Composite pixmap; X Damage tells when
// a new picture arrived. X errors come back as values of their requests,
// never fatal.
#include "platform/screen_grabber.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include "platform/linux/x11_session.h"

namespace tarvo::platform {

namespace {

using x11::Reply;
using x11::Session;
using x11::x_error;

constexpr uint32_t kIconicState = 3;  // WM_STATE value of an iconified window

// Packs the errno value as the error code and appends strerror's text after the label and a " : "
// separator.
PlatformError errno_error(int code, const char* what) {
    return PlatformError{static_cast<uint32_t>(code), std::string(what) + " : " + std::strerror(code)};
}

// Monotonic time in the 100 ns units that min_interval_ and last_grab_ are compared in; a steady
// clock keeps wall-clock changes from making the gap negative or huge.
int64_t now_100ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

// Bytes per row of a 32-bit BGRA picture of that visual and depth on this
// server; nothing when the server would hand the pixels in another layout.
std::optional<int> bgra_stride(const Session& x, xcb_visualid_t visual, uint8_t depth, int width) {
    // A server that sends pixels most-significant byte first would not lay them out as BGRA in
    // memory, so no stride is offered.
    const xcb_setup_t* setup = xcb_get_setup(x.c());
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return std::nullopt;
    const xcb_visualtype_t* type = nullptr;
    // Walks every depth's visual list until the visual is found; the inner break only leaves the
    // visual loop, and the outer condition stops once type is set.
    for (auto d = xcb_screen_allowed_depths_iterator(&x.screen()); d.rem && !type; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == visual) {
                type = v.data;
                break;
            }
        }
    }
    // With LSB-first order these masks put blue in the first byte, then green, then red, which is
    // the BGRA layout; any other mask layout is refused rather than converted.
    if (!type || type->red_mask != 0xFF0000 || type->green_mask != 0xFF00 || type->blue_mask != 0xFF) {
        return std::nullopt;
    }
    // The first pixmap format with this depth decides; a depth stored in anything but 32 bits per
    // pixel is refused.
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        if (f.data->depth != depth) continue;
        if (f.data->bits_per_pixel != 32) return std::nullopt;
        // Rounds the row's bit length up to the scanline pad, which is taken as at least 8 bits,
        // then converts to bytes: width 3 with a 64-bit pad gives 96 bits, rounded to 128, which
        // is 16 bytes instead of 12.
        const int pad = std::max<int>(f.data->scanline_pad, 8);
        return (width * 32 + pad - 1) / pad * pad / 8;
    }
    return std::nullopt;
}

// --- shared-memory image --------------------------------------------------

class ShmImage {
public:
    ShmImage() = default;
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;
    ~ShmImage() { release(); }

    // Replaces any previous segment: it releases it, makes a SysV segment of stride×height bytes,
    // maps and zeroes it, attaches it on the server, and marks it for removal. On any failure
    // release() leaves the object empty, with null data and zero sizes.
    Result<void> create(const Session& x, xcb_visualid_t visual, uint8_t depth, int width, int height) {
        release();
        x_ = &x;
        auto stride = bgra_stride(x, visual, depth, width);
        if (!stride) return PlatformError{static_cast<uint32_t>(depth), "format de pixels non pris en charge"};
        // The size is computed in size_t so stride×height cannot overflow int; mode 0600 limits
        // the segment to this user.
        shmid_ = shmget(IPC_PRIVATE, size_t(*stride) * height, IPC_CREAT | 0600);
        if (shmid_ < 0) {
            int err = errno;
            release();
            return errno_error(err, "mémoire partagée");
        }
        void* addr = shmat(shmid_, nullptr, 0);
        // shmat reports failure as (void*)-1, not null. The segment is removed here because
        // release() only unmaps memory and would leave an unmapped segment alive.
        if (addr == reinterpret_cast<void*>(-1)) {
            int err = errno;
            shmctl(shmid_, IPC_RMID, nullptr);
            release();
            return errno_error(err, "mémoire partagée");
        }
        // Its pages are made and mapped now, not at the first frame's reading
        // (2,000 page faults at 1080p, which made that frame late).
        std::memset(addr, 0, size_t(*stride) * height);
        data_ = static_cast<uint8_t*>(addr);
        width_ = width;
        height_ = height;
        stride_ = *stride;
        // The server attaches the same shmid under this id, so later ShmGetImage requests write
        // straight into data_.
        seg_ = xcb_generate_id(x.c());
        uint8_t code = x.check(xcb_shm_attach_checked(x.c(), seg_, static_cast<uint32_t>(shmid_), 0));
        // Removed once both sides have detached.
        shmctl(shmid_, IPC_RMID, nullptr);
        // A broken connection gives no error code, so it is reported as an access error.
        if (code || x.broken()) {
            release();
            return x_error(code ? code : XCB_ACCESS, "MIT-SHM");
        }
        // Set only after the server confirmed the attach, so release() sends a detach only for
        // segments the server actually holds.
        attached_ = true;
        return {};
    }

    // Repeatable: it detaches on the server if attached, unmaps locally and zeroes the sizes. The
    // destructor and every create() go through it.
    void release() {
        if (attached_) {
            x_->check(xcb_shm_detach_checked(x_->c(), seg_));
            attached_ = false;
        }
        if (data_) shmdt(data_);
        data_ = nullptr;
        shmid_ = -1;
        width_ = height_ = stride_ = 0;
    }

    // The display is gone: only our side of the memory is let go.
    void abandon() {
        // Clearing attached_ first skips the detach request, which would need a display connection
        // that is gone.
        attached_ = false;
        release();
    }

    // Exchanges every field, the attachment state included, so a retired buffer still detaches its
    // own segment when it is destroyed.
    void swap(ShmImage& other) noexcept {
        std::swap(x_, other.x_);
        std::swap(seg_, other.seg_);
        std::swap(shmid_, other.shmid_);
        std::swap(data_, other.data_);
        std::swap(width_, other.width_);
        std::swap(height_, other.height_);
        std::swap(stride_, other.stride_);
        std::swap(attached_, other.attached_);
    }

    xcb_shm_seg_t seg() const { return seg_; }
    const uint8_t* data() const { return data_; }
    int stride() const { return stride_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    // Not owned; set by create() and used by release() for the detach, so the Session must outlive
    // any attached image.
    const Session* x_ = nullptr;
    xcb_shm_seg_t seg_ = 0;
    int shmid_ = -1;
    uint8_t* data_ = nullptr;
    int width_ = 0, height_ = 0, stride_ = 0;
    bool attached_ = false;
};

class XCaptureDevice;

// --- one capture target ---------------------------------------------------

class XCaptureSource final : public CaptureSource {
public:
    // Nothing is requested from the server here; start() must succeed before grab or recreate are
    // used, as open_source arranges.
    XCaptureSource(XCaptureDevice& device, const Session& x, xcb_window_t window, int64_t min_interval)
        : device_(device), x_(x), window_(window), min_interval_(min_interval) {}
    ~XCaptureSource() override;

    Result<void> start();
    Result<std::optional<GrabbedPicture>> grab() override;
    Result<void> recreate(int32_t width, int32_t height) override;
    // The size last learned from start or a ConfigureNotify, which can differ from the buffer size
    // that reads actually use.
    std::pair<int32_t, int32_t> content_size() const override { return {content_w_, content_h_}; }

    // Set by the device's destructor; after it, grab and recreate fail with ENOTCONN and the
    // destructor sends no requests.
    void orphan() { orphaned_ = true; }

    // An event of the display that concerns this source.
    void on_event(const xcb_generic_event_t& event, int damage_event_base);

private:
    Result<void> name_pixmap();
    void drop_pixmap() {
        if (pixmap_) x_.ignore(xcb_free_pixmap_checked(x_.c(), pixmap_));
        pixmap_ = 0;
        drawable_ = 0;
    }
    bool window_viewable();

    // Not owned; the destructor unregisters through it unless orphaned_ is set, in which case the
    // device may already be destroyed.
    XCaptureDevice& device_;
    const Session& x_;
    bool orphaned_ = false;
    xcb_window_t window_;  // 0: the primary monitor
    // Minimum gap between returned pictures, in now_100ns units; a change that comes sooner is
    // skipped, not queued.
    int64_t min_interval_;
    int64_t last_grab_ = 0;
    // Until the first successful grab, neither missing damage nor the interval can hold a picture
    // back.
    bool grabbed_once_ = false;

    xcb_drawable_t drawable_ = 0;  // root window or the window's pixmap
    xcb_pixmap_t pixmap_ = 0;
    xcb_damage_damage_t damage_ = 0;
    bool redirected_ = false;
    xcb_visualid_t visual_ = 0;
    uint8_t depth_ = 0;
    int origin_x_ = 0, origin_y_ = 0;  // where the picture starts in the drawable
    int content_w_ = 0, content_h_ = 0;
    // Starts true; DamageNotify for this source's damage, configure events and map events set it,
    // and only a successful read clears it.
    bool damaged_ = true;
    bool viewable_ = true;
    // Set once the window is destroyed or its attributes can no longer be read, and never cleared;
    // from then on grab returns no picture.
    bool gone_ = false;
    ShmImage shm_;
    std::unique_ptr<ShmImage> retired_;  // the previous buffer, while it holds the last picture returned
};

// --- the display connection -----------------------------------------------

class XCaptureDevice final : public CaptureDevice {
public:
    // Takes ownership of the Session; every source keeps a reference into it.
    explicit XCaptureDevice(Session x) : x_(std::move(x)) {}
    ~XCaptureDevice() override {
        // Sources that outlive their device have nothing left to read.
        for (XCaptureSource* s : sources_) s->orphan();
    }

    // MIT-SHM, Composite 0.4, XFixes 5.0 and Damage 1.1 must be present and answer their version
    // queries. RandR 1.3 is optional and only serves to find the monitor at (0, 0).
    Result<void> check_extensions() {
        xcb_connection_t* c = x_.c();
        auto present = [c](xcb_extension_t* ext) {
            const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
            return r && r->present ? r : nullptr;
        };
        if (!present(&xcb_shm_id) || !x_.reply(xcb_shm_query_version_reply, xcb_shm_query_version(c))) {
            return PlatformError{0, "extension MIT-SHM absente"};
        }
        if (!present(&xcb_composite_id) ||
            !x_.reply(xcb_composite_query_version_reply, xcb_composite_query_version(c, 0, 4))) {
            return PlatformError{0, "extension Composite absente"};
        }
        const xcb_query_extension_reply_t* damage = present(&xcb_damage_id);
        if (!damage || !present(&xcb_xfixes_id) ||
            !x_.reply(xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c, 5, 0)) ||
            !x_.reply(xcb_damage_query_version_reply, xcb_damage_query_version(c, 1, 1))) {
            return PlatformError{0, "extension Damage absente"};
        }
        // Damage events arrive with types offset by this base, which on_event subtracts to
        // recognise DamageNotify.
        damage_event_base_ = damage->first_event;
        has_randr_ = present(&xcb_randr_id) &&
                     x_.reply(xcb_randr_query_version_reply, xcb_randr_query_version(c, 1, 3)) != nullptr;
        return {};
    }

    std::optional<uint64_t> adapter_id() const override { return std::nullopt; }

    // The source is registered before start() so that, if start fails, its destructor finds the
    // entry and erases it when the unique_ptr drops it.
    Result<std::unique_ptr<CaptureSource>> open_source(uint64_t target, int64_t min_interval) override {
        auto source = std::make_unique<XCaptureSource>(*this, x_, static_cast<xcb_window_t>(target), min_interval);
        sources_.push_back(source.get());
        if (auto error = source->start(); !error.ok()) return error.error();
        return std::unique_ptr<CaptureSource>(std::move(source));
    }

    // Target 0 stands for the primary monitor, not a window. For other targets, existence is
    // judged by whether the server answers GetWindowAttributes.
    bool window_exists(uint64_t window) override {
        if (window == 0) return false;
        return x_.reply(xcb_get_window_attributes_reply,
                        xcb_get_window_attributes(x_.c(), static_cast<xcb_window_t>(window))) != nullptr;
    }

    // WM_STATE is checked for the iconic value first, then the _NET_WM_STATE atom list for the
    // hidden atom. A window that cannot be found counts as not minimised.
    bool window_minimised(uint64_t window) override {
        if (!window_exists(window)) return false;
        auto w = static_cast<xcb_window_t>(window);
        // The atoms are interned before atom() looks them up by name.
        x_.intern({"WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"});
        xcb_atom_t wm_state = x_.atom("WM_STATE");
        bool iconic = false;
        read_property(w, wm_state, wm_state, [&](const uint32_t* v, size_t n) {
            iconic = n >= 1 && v[0] == kIconicState;
        });
        if (iconic) return true;
        xcb_atom_t hidden = x_.atom("_NET_WM_STATE_HIDDEN");
        bool is_hidden = false;
        read_property(w, x_.atom("_NET_WM_STATE"), XCB_ATOM_ATOM, [&](const uint32_t* v, size_t n) {
            is_hidden = std::find(v, v + n, hidden) != v + n;
        });
        return is_hidden;
    }

    bool has_randr() const { return has_randr_; }
    int damage_event_base() const { return damage_event_base_; }

    // Called from a source's destructor; erase removes every occurrence of the pointer.
    void forget(XCaptureSource* source) { std::erase(sources_, source); }

    // Hands every waiting event to the sources it concerns.
    void pump() {
        // Takes only events already received, without blocking. Each event goes to every source,
        // and each source filters by its own window or damage id.
        while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(x_.c())}) {
            for (XCaptureSource* s : sources_) s->on_event(*event, damage_event_base_);
        }
    }

private:
    template <class F>
    void read_property(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, F&& use) {
        // Asks for at most 64 32-bit units from offset 0. use runs only when the type matches and
        // the format is 32, with n equal to the byte length over 4; otherwise the caller's default
        // stands.
        auto r = x_.reply(xcb_get_property_reply, xcb_get_property(x_.c(), 0, w, property, type, 0, 64));
        if (r && r->type == type && r->format == 32) {
            use(static_cast<const uint32_t*>(xcb_get_property_value(r.get())),
                static_cast<size_t>(xcb_get_property_value_length(r.get())) / 4);
        }
    }

    Session x_;
    int damage_event_base_ = 0;
    bool has_randr_ = false;
    // Not owned; entries are added in open_source and removed by forget.
    std::vector<XCaptureSource*> sources_;
};

// The first error code among requests (0: all carried out).
uint8_t first_error(const Session& x, std::initializer_list<xcb_void_cookie_t> cookies) {
    // Every cookie is checked, even after an error, and the earliest nonzero code wins: codes 0,
    // 3, 8 give 3.
    uint8_t first = 0;
    for (xcb_void_cookie_t cookie : cookies) {
        uint8_t code = x.check(cookie);
        if (!first) first = code;
    }
    return first;
}

// An orphaned source only unmaps its memory, since the device and its connection may already be
// gone. Otherwise it unregisters, detaches its buffer, frees its damage object and pixmap, undoes
// the redirect, and ends with sync().
XCaptureSource::~XCaptureSource() {
    if (orphaned_) {
        shm_.abandon();
        if (retired_) retired_->abandon();
        return;
    }
    device_.forget(this);
    shm_.release();
    if (damage_) x_.ignore(xcb_damage_destroy_checked(x_.c(), damage_));
    if (pixmap_) x_.ignore(xcb_free_pixmap_checked(x_.c(), pixmap_));
    if (redirected_) {
        x_.ignore(xcb_composite_unredirect_window_checked(x_.c(), window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    }
    x_.sync();
}

// For target 0 it reads the root window, narrowed to the monitor holding (0, 0). For a window it
// selects structure events, redirects the window through Composite, and names its pixmap once it
// is viewable. Both paths watch damage and end by allocating a buffer of the content size, at
// least 1×1.
Result<void> XCaptureSource::start() {
    xcb_connection_t* c = x_.c();
    uint8_t code = 0;
    if (window_ == 0) {
        const xcb_screen_t& screen = x_.screen();
        drawable_ = screen.root;
        visual_ = screen.root_visual;
        depth_ = screen.root_depth;
        content_w_ = screen.width_in_pixels;
        content_h_ = screen.height_in_pixels;
        // The primary monitor is the one that holds the point (0, 0).
        if (device_.has_randr()) {
            if (auto res = x_.reply(xcb_randr_get_screen_resources_current_reply,
                                    xcb_randr_get_screen_resources_current(c, screen.root))) {
                const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
                const int count = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
                for (int i = 0; i < count; ++i) {
                    auto crtc = x_.reply(xcb_randr_get_crtc_info_reply,
                                         xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp));
                    if (!crtc) continue;
                    // A CRTC qualifies when it is active and its rectangle spans (0, 0). For
                    // example, x = -1920 with width 1920 ends at 0 and is rejected, while x = 0
                    // with width 1920 is taken. If none matches, the whole root size stays.
                    bool holds_origin = crtc->mode != XCB_NONE && crtc->width > 0 && crtc->height > 0 &&
                                        crtc->x <= 0 && crtc->y <= 0 && crtc->x + int(crtc->width) > 0 &&
                                        crtc->y + int(crtc->height) > 0;
                    if (holds_origin) {
                        origin_x_ = crtc->x;
                        origin_y_ = crtc->y;
                        content_w_ = int(crtc->width);
                        content_h_ = int(crtc->height);
                        break;
                    }
                }
            }
        }
        damage_ = xcb_generate_id(c);
        // Damage watches the whole root even when only one monitor is read, so changes on other
        // monitors also mark the source damaged.
        code = x_.check(xcb_damage_create_checked(c, damage_, screen.root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
    } else {
        uint8_t attrs_error = 0, geometry_error = 0;
        // Both requests are sent before either reply is awaited, which saves a round trip.
        auto attrs_cookie = xcb_get_window_attributes(c, window_);
        auto geometry_cookie = xcb_get_geometry(c, window_);
        auto attrs = x_.reply(xcb_get_window_attributes_reply, attrs_cookie, &attrs_error);
        auto geometry = x_.reply(xcb_get_geometry_reply, geometry_cookie, &geometry_error);
        if (!attrs || !geometry) {
            // The attributes error takes precedence; when neither request has a code, the failure
            // is reported as a window error.
            code = attrs_error ? attrs_error : geometry_error;
            return x_error(code ? code : XCB_WINDOW, "fenêtre introuvable");
        }
        visual_ = attrs->visual;
        depth_ = geometry->depth;
        content_w_ = geometry->width;
        content_h_ = geometry->height;
        // The border is skipped so the picture starts at the window's inner corner.
        origin_x_ = origin_y_ = geometry->border_width;
        viewable_ = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        auto select = xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask);
        auto redirect = xcb_composite_redirect_window_checked(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        // Set before the outcome is known, so the destructor sends the unredirect whenever the
        // redirect was requested.
        redirected_ = true;
        damage_ = xcb_generate_id(c);
        auto damage = xcb_damage_create_checked(c, damage_, window_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        code = first_error(x_, {select, redirect, damage});
    }
    if (code) return x_error(code, window_ ? "capture de la fenêtre" : "capture de l'écran");
    // An unmapped window has no pixmap; grab names one once a map event makes it viewable.
    if (window_ && viewable_) {
        if (auto error = name_pixmap(); !error.ok()) return error.error();
    }
    return shm_.create(x_, visual_, depth_, std::max(content_w_, 1), std::max(content_h_, 1));
}

Result<void> XCaptureSource::name_pixmap() {
    // Frees any previous pixmap first; on success drawable_ is the new pixmap. On failure both are
    // zero, and the call still succeeds when the window is merely not viewable, which leaves grab
    // nothing to read.
    drop_pixmap();
    pixmap_ = xcb_generate_id(x_.c());
    if (uint8_t code = x_.check(xcb_composite_name_window_pixmap_checked(x_.c(), window_, pixmap_))) {
        pixmap_ = 0;
        drawable_ = 0;
        // A window that is no longer shown has no pixmap: nothing to grab.
        if (!window_viewable()) return {};
        return x_error(code, "pixmap de la fenêtre");
    }
    drawable_ = pixmap_;
    return {};
}

bool XCaptureSource::window_viewable() {
    auto attrs = x_.reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(x_.c(), window_));
    // An unreadable window is taken as destroyed, which ends capture through gone_.
    if (!attrs) {
        gone_ = true;
        return false;
    }
    viewable_ = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    return viewable_;
}

void XCaptureSource::on_event(const xcb_generic_event_t& event, int damage_event_base) {
    // The top bit marks events sent by another client; masking it handles them like server events.
    const int type = event.response_type & 0x7f;
    if (type == damage_event_base + XCB_DAMAGE_NOTIFY) {
        // Only this source's damage object counts, since pump hands every source's damage events
        // to all sources.
        if (reinterpret_cast<const xcb_damage_notify_event_t&>(event).damage == damage_) damaged_ = true;
        return;
    }
    // The root source reacts only to damage; structure events are selected only for windows.
    if (window_ == 0) return;
    switch (type) {
        case XCB_CONFIGURE_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
            if (e.event != window_) return;
            // Only the content size changes here; the buffer keeps its size until recreate runs or
            // grab names a fresh pixmap.
            content_w_ = e.width;
            content_h_ = e.height;
            origin_x_ = origin_y_ = e.border_width;
            damaged_ = true;
            break;
        }
        case XCB_MAP_NOTIFY:
            if (reinterpret_cast<const xcb_map_notify_event_t&>(event).event != window_) return;
            viewable_ = true;
            damaged_ = true;
            // Composite gives a newly mapped window a new backing pixmap, so the old name is
            // dropped and grab names a fresh one.
            drop_pixmap();
            break;
        case XCB_UNMAP_NOTIFY:
            if (reinterpret_cast<const xcb_unmap_notify_event_t&>(event).event != window_) return;
            viewable_ = false;
            // damaged_ is left alone because nothing is read until the window is mapped again.
            drop_pixmap();
            break;
        case XCB_DESTROY_NOTIFY:
            if (reinterpret_cast<const xcb_destroy_notify_event_t&>(event).event != window_) return;
            gone_ = true;
            break;
        default:
            break;
    }
}

// Fails when orphaned, then pumps events. It returns an empty optional when the window is gone or
// hidden, when nothing changed since the last picture, or when min_interval_ has not passed.
// Otherwise it reads through MIT-SHM and returns a view of the buffer.
Result<std::optional<GrabbedPicture>> XCaptureSource::grab() {
    if (orphaned_) return PlatformError{static_cast<uint32_t>(ENOTCONN), "affichage X fermé"};
    device_.pump();
    if (gone_ || !viewable_) return std::optional<GrabbedPicture>();
    int64_t now = now_100ns();
    // With min_interval_ 166666 (about 60 per second), a damaged frame 100000 units after the last
    // one yields nothing; damaged_ stays set, so a later call reads it.
    if (grabbed_once_ && (!damaged_ || now - last_grab_ < min_interval_)) return std::optional<GrabbedPicture>();
    if (window_ && !pixmap_) {
        if (auto error = name_pixmap(); !error.ok()) return error.error();
        // Naming succeeds without a pixmap when the window is not viewable.
        if (!pixmap_) return std::optional<GrabbedPicture>();
        // A pixmap named afresh has the window's size now: never read past it.
        if (content_w_ < shm_.width() || content_h_ < shm_.height()) {
            // The last picture returned stays readable until another one is.
            retired_ = std::make_unique<ShmImage>();
            // The buffer only shrinks here; a window that grew is still read at the older, smaller
            // buffer size.
            retired_->swap(shm_);
            auto made = shm_.create(x_, visual_, depth_, std::max(content_w_, 1), std::max(content_h_, 1));
            if (!made.ok()) return made.error();
        }
    }
    xcb_connection_t* c = x_.c();
    // Empties the damage region before reading, so changes made during the read raise a new
    // DamageNotify.
    auto subtract = xcb_damage_subtract_checked(c, damage_, XCB_NONE, XCB_NONE);
    uint8_t code = 0;
    // Reads all planes into the segment from offset 0, at the buffer's size rather than the
    // content size.
    auto image = x_.reply(xcb_shm_get_image_reply,
                          xcb_shm_get_image(c, drawable_, static_cast<int16_t>(origin_x_),
                                            static_cast<int16_t>(origin_y_), static_cast<uint16_t>(shm_.width()),
                                            static_cast<uint16_t>(shm_.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                            shm_.seg(), 0),
                          &code);
    // Answered before the image, so this waits for nothing.
    if (uint8_t subtract_code = x_.check(subtract); !code) code = subtract_code;
    if (code || !image) {
        // The window went away or out of sight while we read it.
        if (window_ && !window_viewable()) return std::optional<GrabbedPicture>();
        return x_error(code ? code : XCB_MATCH, "lecture de l'image");
    }
    // Damage, timestamp and the retired buffer change only after success; the caller now holds a
    // view of the current buffer, so the retired one can go.
    damaged_ = false;
    grabbed_once_ = true;
    last_grab_ = now;
    retired_.reset();
    GrabbedPicture picture;
    // The view points into the shared segment without copying, and a later read overwrites it.
    picture.image = BgraView{shm_.data(), static_cast<uint32_t>(shm_.stride()), static_cast<uint32_t>(shm_.width()),
                             static_cast<uint32_t>(shm_.height())};
    picture.content_width = content_w_;
    picture.content_height = content_h_;
    return std::optional<GrabbedPicture>(picture);
}

// Sizes must be at least 1. It renames the window's pixmap when viewable, rebuilds the buffer at
// the caller's size, and sets damage so only the interval can delay the next picture. A failed
// create leaves the buffer empty.
Result<void> XCaptureSource::recreate(int32_t width, int32_t height) {
    if (orphaned_) return PlatformError{static_cast<uint32_t>(ENOTCONN), "affichage X fermé"};
    if (width < 1 || height < 1) return PlatformError{static_cast<uint32_t>(EINVAL), "taille de capture invalide"};
    if (window_) {
        drop_pixmap();
        if (viewable_) {
            if (auto error = name_pixmap(); !error.ok()) return error.error();
        }
    }
    damaged_ = true;
    return shm_.create(x_, visual_, depth_, width, height);
}

}  // namespace

// Connects to the display, then refuses a server that lacks the required extensions; on that
// failure the device is destroyed and its Session with it.
Result<std::unique_ptr<CaptureDevice>> open_capture_device() {
    auto session = Session::open();
    if (!session) return session.error();
    auto device = std::make_unique<XCaptureDevice>(std::move(*session));
    if (auto error = device->check_extensions(); !error.ok()) return error.error();
    return std::unique_ptr<CaptureDevice>(std::move(device));
}

}  // namespace tarvo::platform
