// X11 backend of the screen grabber: MIT-SHM images of the root window (the
// monitor at (0, 0)) or of a window's Composite pixmap; X Damage tells when
// a new picture arrived. X errors are recorded per display, never fatal.
#include "platform/screen_grabber.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>

namespace tarvo::platform {

namespace {

// --- X errors: recorded for our own displays, passed on for the others ----

std::mutex g_error_mutex;
std::map<Display*, int> g_last_error;  // our displays → last error code (0: none)
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(g_error_mutex);
        auto it = g_last_error.find(display);
        if (it != g_last_error.end()) {
            it->second = event->error_code;
            return 0;
        }
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

void watch_errors(Display* display) {
    std::lock_guard lock(g_error_mutex);
    g_last_error[display] = 0;
    // Someone (a toolkit) may have put its own handler in since: keep it as
    // the one that handles the displays that are not ours.
    XErrorHandler old = XSetErrorHandler(on_x_error);
    if (old != on_x_error) g_previous_handler = old;
}

void unwatch_errors(Display* display) {
    std::lock_guard lock(g_error_mutex);
    g_last_error.erase(display);
}

// Clears the display's error slot; finish() waits for the server and
// returns the first error code since (0: none).
class ErrorTrap {
public:
    explicit ErrorTrap(Display* d) : d_(d) { set(0); }
    int finish() {
        XSync(d_, False);
        std::lock_guard lock(g_error_mutex);
        return g_last_error[d_];
    }

private:
    void set(int v) {
        std::lock_guard lock(g_error_mutex);
        g_last_error[d_] = v;
    }
    Display* d_;
};

PlatformError x_error(Display* d, int code, const char* what) {
    char text[160] = {};
    XGetErrorText(d, code, text, sizeof text - 1);
    return PlatformError{static_cast<uint32_t>(code), std::string(what) + " : " + text};
}

PlatformError errno_error(int code, const char* what) {
    return PlatformError{static_cast<uint32_t>(code), std::string(what) + " : " + std::strerror(code)};
}

int64_t now_100ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

// --- shared-memory image --------------------------------------------------

class ShmImage {
public:
    ShmImage() = default;
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;
    ~ShmImage() { release(); }

    Result<void> create(Display* d, Visual* visual, int depth, int width, int height) {
        release();
        d_ = d;
        image_ = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!image_) return PlatformError{0, "image partagée impossible"};
        if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst || image_->red_mask != 0xFF0000 ||
            image_->green_mask != 0xFF00 || image_->blue_mask != 0xFF) {
            release();
            return PlatformError{static_cast<uint32_t>(depth), "format de pixels non pris en charge"};
        }
        shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
        if (shm_.shmid < 0) {
            int err = errno;
            release();
            return errno_error(err, "mémoire partagée");
        }
        void* addr = shmat(shm_.shmid, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            int err = errno;
            shmctl(shm_.shmid, IPC_RMID, nullptr);
            shm_.shmid = -1;
            release();
            return errno_error(err, "mémoire partagée");
        }
        // Its pages are made and mapped now, not at the first frame's reading
        // (2,000 page faults at 1080p, which made that frame late).
        std::memset(addr, 0, size_t(image_->bytes_per_line) * image_->height);
        shm_.shmaddr = image_->data = static_cast<char*>(addr);
        shm_.readOnly = False;
        ErrorTrap trap(d);
        Bool attached = XShmAttach(d, &shm_);
        int code = trap.finish();
        // Removed once both sides have detached.
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        if (!attached || code) {
            release();
            return x_error(d, code ? code : BadAccess, "MIT-SHM");
        }
        attached_ = true;
        return {};
    }

    void release() {
        if (attached_) {
            XShmDetach(d_, &shm_);
            XSync(d_, False);
            attached_ = false;
        }
        if (image_) {
            if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
            image_->data = nullptr;
            XDestroyImage(image_);
            image_ = nullptr;
        }
        shm_ = {};
        shm_.shmid = -1;
    }

    // The display is gone: only our side of the memory is let go.
    void abandon() {
        attached_ = false;
        release();
    }

    void swap(ShmImage& other) noexcept {
        std::swap(d_, other.d_);
        std::swap(image_, other.image_);
        std::swap(shm_, other.shm_);
        std::swap(attached_, other.attached_);
    }

    XImage* image() const { return image_; }
    int width() const { return image_ ? image_->width : 0; }
    int height() const { return image_ ? image_->height : 0; }

private:
    Display* d_ = nullptr;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    bool attached_ = false;
};

class XCaptureDevice;

// --- one capture target ---------------------------------------------------

class XCaptureSource final : public CaptureSource {
public:
    XCaptureSource(XCaptureDevice& device, Display* d, Window window, int64_t min_interval)
        : device_(device), d_(d), window_(window), min_interval_(min_interval) {}
    ~XCaptureSource() override;

    Result<void> start();
    Result<std::optional<GrabbedPicture>> grab() override;
    Result<void> recreate(int32_t width, int32_t height) override;
    std::pair<int32_t, int32_t> content_size() const override { return {content_w_, content_h_}; }

    void orphan() { orphaned_ = true; }

    // An event of the display that concerns this source.
    void on_event(const XEvent& event, int damage_event_base);

private:
    Result<void> name_pixmap();
    void drop_pixmap() {
        if (pixmap_) XFreePixmap(d_, pixmap_);
        pixmap_ = 0;
        drawable_ = 0;
    }
    bool window_viewable();

    XCaptureDevice& device_;
    Display* d_;
    bool orphaned_ = false;
    Window window_;  // 0: the primary monitor
    int64_t min_interval_;
    int64_t last_grab_ = 0;
    bool grabbed_once_ = false;

    Drawable drawable_ = 0;  // root window or the window's pixmap
    Pixmap pixmap_ = 0;
    Damage damage_ = 0;
    bool redirected_ = false;
    Visual* visual_ = nullptr;
    int depth_ = 0;
    int origin_x_ = 0, origin_y_ = 0;  // where the picture starts in the drawable
    int content_w_ = 0, content_h_ = 0;
    bool damaged_ = true;
    bool viewable_ = true;
    bool gone_ = false;
    ShmImage shm_;
    std::unique_ptr<ShmImage> retired_;  // the previous buffer, while it holds the last picture returned
};

// --- the display connection -----------------------------------------------

class XCaptureDevice final : public CaptureDevice {
public:
    explicit XCaptureDevice(Display* d) : d_(d) {}
    ~XCaptureDevice() override {
        // Sources that outlive their device have nothing left to read.
        for (XCaptureSource* s : sources_) s->orphan();
        unwatch_errors(d_);
        XCloseDisplay(d_);
    }

    Result<void> check_extensions() {
        int major = 0, minor = 0;
        Bool pixmaps = False;
        if (!XShmQueryVersion(d_, &major, &minor, &pixmaps)) return PlatformError{0, "extension MIT-SHM absente"};
        int ev = 0, err = 0;
        if (!XCompositeQueryExtension(d_, &ev, &err)) return PlatformError{0, "extension Composite absente"};
        if (!XDamageQueryExtension(d_, &damage_event_base_, &err)) return PlatformError{0, "extension Damage absente"};
        has_randr_ = XRRQueryExtension(d_, &ev, &err);
        return {};
    }

    std::optional<uint64_t> adapter_id() const override { return std::nullopt; }

    Result<std::unique_ptr<CaptureSource>> open_source(uint64_t target, int64_t min_interval) override {
        auto source = std::make_unique<XCaptureSource>(*this, d_, static_cast<Window>(target), min_interval);
        sources_.push_back(source.get());
        if (auto error = source->start(); !error.ok()) return error.error();
        return std::unique_ptr<CaptureSource>(std::move(source));
    }

    bool window_exists(uint64_t window) override {
        if (window == 0) return false;
        XWindowAttributes attrs;
        ErrorTrap trap(d_);
        Status ok = XGetWindowAttributes(d_, static_cast<Window>(window), &attrs);
        return trap.finish() == 0 && ok;
    }

    bool window_minimised(uint64_t window) override {
        if (!window_exists(window)) return false;
        Window w = static_cast<Window>(window);
        Atom wm_state = XInternAtom(d_, "WM_STATE", False);
        bool iconic = false;
        read_property(w, wm_state, wm_state, [&](const unsigned long* v, unsigned long n) {
            iconic = n >= 1 && v[0] == IconicState;
        });
        if (iconic) return true;
        Atom net_state = XInternAtom(d_, "_NET_WM_STATE", False);
        Atom hidden = XInternAtom(d_, "_NET_WM_STATE_HIDDEN", False);
        bool is_hidden = false;
        read_property(w, net_state, XA_ATOM, [&](const unsigned long* v, unsigned long n) {
            is_hidden = std::find(v, v + n, hidden) != v + n;
        });
        return is_hidden;
    }

    bool has_randr() const { return has_randr_; }
    int damage_event_base() const { return damage_event_base_; }

    void forget(XCaptureSource* source) { std::erase(sources_, source); }

    // Hands every waiting event to the sources it concerns.
    void pump() {
        while (XPending(d_) > 0) {
            XEvent event;
            XNextEvent(d_, &event);
            for (XCaptureSource* s : sources_) s->on_event(event, damage_event_base_);
        }
    }

private:
    template <class F>
    void read_property(Window w, Atom property, Atom type, F&& use) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        ErrorTrap trap(d_);
        int status = XGetWindowProperty(d_, w, property, 0, 64, False, type, &actual, &format, &count, &after, &data);
        int code = trap.finish();
        if (status == Success && code == 0 && data && actual == type && format == 32) {
            use(reinterpret_cast<const unsigned long*>(data), count);
        }
        if (data) XFree(data);
    }

    Display* d_;
    int damage_event_base_ = 0;
    bool has_randr_ = false;
    std::vector<XCaptureSource*> sources_;
};

XCaptureSource::~XCaptureSource() {
    if (orphaned_) {
        shm_.abandon();
        return;
    }
    device_.forget(this);
    ErrorTrap trap(d_);
    shm_.release();
    if (damage_) XDamageDestroy(d_, damage_);
    if (pixmap_) XFreePixmap(d_, pixmap_);
    if (redirected_) XCompositeUnredirectWindow(d_, window_, CompositeRedirectAutomatic);
    trap.finish();
}

Result<void> XCaptureSource::start() {
    ErrorTrap trap(d_);
    if (window_ == 0) {
        Window root = DefaultRootWindow(d_);
        int screen = DefaultScreen(d_);
        drawable_ = root;
        visual_ = DefaultVisual(d_, screen);
        depth_ = DefaultDepth(d_, screen);
        content_w_ = DisplayWidth(d_, screen);
        content_h_ = DisplayHeight(d_, screen);
        // The primary monitor is the one that holds the point (0, 0).
        if (device_.has_randr()) {
            if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d_, root)) {
                for (int i = 0; i < res->ncrtc; ++i) {
                    XRRCrtcInfo* crtc = XRRGetCrtcInfo(d_, res, res->crtcs[i]);
                    if (!crtc) continue;
                    bool holds_origin = crtc->mode != None && crtc->width > 0 && crtc->height > 0 && crtc->x <= 0 &&
                                        crtc->y <= 0 && crtc->x + int(crtc->width) > 0 && crtc->y + int(crtc->height) > 0;
                    if (holds_origin) {
                        origin_x_ = crtc->x;
                        origin_y_ = crtc->y;
                        content_w_ = int(crtc->width);
                        content_h_ = int(crtc->height);
                    }
                    XRRFreeCrtcInfo(crtc);
                    if (holds_origin) break;
                }
                XRRFreeScreenResources(res);
            }
        }
        damage_ = XDamageCreate(d_, root, XDamageReportNonEmpty);
    } else {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(d_, window_, &attrs)) {
            int code = trap.finish();
            return x_error(d_, code ? code : BadWindow, "fenêtre introuvable");
        }
        visual_ = attrs.visual;
        depth_ = attrs.depth;
        content_w_ = attrs.width;
        content_h_ = attrs.height;
        origin_x_ = origin_y_ = attrs.border_width;
        viewable_ = attrs.map_state == IsViewable;
        XSelectInput(d_, window_, StructureNotifyMask);
        XCompositeRedirectWindow(d_, window_, CompositeRedirectAutomatic);
        redirected_ = true;
        damage_ = XDamageCreate(d_, window_, XDamageReportNonEmpty);
    }
    if (int code = trap.finish()) return x_error(d_, code, window_ ? "capture de la fenêtre" : "capture de l'écran");
    if (window_ && viewable_) {
        if (auto error = name_pixmap(); !error.ok()) return error.error();
    }
    return shm_.create(d_, visual_, depth_, std::max(content_w_, 1), std::max(content_h_, 1));
}

Result<void> XCaptureSource::name_pixmap() {
    ErrorTrap trap(d_);
    drop_pixmap();
    pixmap_ = XCompositeNameWindowPixmap(d_, window_);
    if (int code = trap.finish()) {
        pixmap_ = 0;
        drawable_ = 0;
        // A window that is no longer shown has no pixmap: nothing to grab.
        if (!window_viewable()) return {};
        return x_error(d_, code, "pixmap de la fenêtre");
    }
    drawable_ = pixmap_;
    return {};
}

bool XCaptureSource::window_viewable() {
    XWindowAttributes attrs;
    ErrorTrap trap(d_);
    Status ok = XGetWindowAttributes(d_, window_, &attrs);
    if (trap.finish() != 0 || !ok) {
        gone_ = true;
        return false;
    }
    viewable_ = attrs.map_state == IsViewable;
    return viewable_;
}

void XCaptureSource::on_event(const XEvent& event, int damage_event_base) {
    if (event.type == damage_event_base + XDamageNotify) {
        if (reinterpret_cast<const XDamageNotifyEvent&>(event).damage == damage_) damaged_ = true;
        return;
    }
    if (window_ == 0 || event.xany.window != window_) return;
    switch (event.type) {
        case ConfigureNotify:
            content_w_ = event.xconfigure.width;
            content_h_ = event.xconfigure.height;
            origin_x_ = origin_y_ = event.xconfigure.border_width;
            damaged_ = true;
            break;
        case MapNotify:
            viewable_ = true;
            damaged_ = true;
            drop_pixmap();
            break;
        case UnmapNotify:
            viewable_ = false;
            drop_pixmap();
            break;
        case DestroyNotify:
            gone_ = true;
            break;
        default:
            break;
    }
}

Result<std::optional<GrabbedPicture>> XCaptureSource::grab() {
    if (orphaned_) return PlatformError{static_cast<uint32_t>(ENOTCONN), "affichage X fermé"};
    device_.pump();
    if (gone_ || !viewable_) return std::optional<GrabbedPicture>();
    int64_t now = now_100ns();
    if (grabbed_once_ && (!damaged_ || now - last_grab_ < min_interval_)) return std::optional<GrabbedPicture>();
    if (window_ && !pixmap_) {
        if (auto error = name_pixmap(); !error.ok()) return error.error();
        if (!pixmap_) return std::optional<GrabbedPicture>();
        // A pixmap named afresh has the window's size now: never read past it.
        if (content_w_ < shm_.width() || content_h_ < shm_.height()) {
            // The last picture returned stays readable until another one is.
            retired_ = std::make_unique<ShmImage>();
            retired_->swap(shm_);
            auto made = shm_.create(d_, visual_, depth_, std::max(content_w_, 1), std::max(content_h_, 1));
            if (!made.ok()) return made.error();
        }
    }
    ErrorTrap trap(d_);
    XDamageSubtract(d_, damage_, None, None);
    Bool ok = XShmGetImage(d_, drawable_, shm_.image(), origin_x_, origin_y_, AllPlanes);
    if (int code = trap.finish(); code || !ok) {
        // The window went away or out of sight while we read it.
        if (window_ && !window_viewable()) return std::optional<GrabbedPicture>();
        return x_error(d_, code ? code : BadMatch, "lecture de l'image");
    }
    damaged_ = false;
    grabbed_once_ = true;
    last_grab_ = now;
    retired_.reset();
    GrabbedPicture picture;
    XImage* image = shm_.image();
    picture.image = BgraView{reinterpret_cast<const uint8_t*>(image->data), static_cast<uint32_t>(image->bytes_per_line),
                             static_cast<uint32_t>(image->width), static_cast<uint32_t>(image->height)};
    picture.content_width = content_w_;
    picture.content_height = content_h_;
    return std::optional<GrabbedPicture>(picture);
}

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
    return shm_.create(d_, visual_, depth_, width, height);
}

}  // namespace

Result<std::unique_ptr<CaptureDevice>> open_capture_device() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return PlatformError{static_cast<uint32_t>(ENXIO), "aucun affichage X (DISPLAY vide)"};
    errno = 0;
    Display* d = XOpenDisplay(name);
    if (!d) {
        int err = errno ? errno : ECONNREFUSED;
        return PlatformError{static_cast<uint32_t>(err), std::string("affichage X ") + name + " injoignable"};
    }
    watch_errors(d);
    auto device = std::make_unique<XCaptureDevice>(d);
    if (auto error = device->check_extensions(); !error.ok()) return error.error();
    return std::unique_ptr<CaptureDevice>(std::move(device));
}

}  // namespace tarvo::platform
