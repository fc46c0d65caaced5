// The banner window on X11, on an X connection of its own (the banner thread
// is its only user): an override-redirect window raised above the others,
// with an empty input shape so the pointer goes through it, a bounding shape
// for the rounded card, and _NET_WM_WINDOW_OPACITY for the fade (honoured by
// compositing managers). Painted with Cairo and Pango. Errors of the X
// server come back as values on this connection and never end the program.
#include "platform/banner_window.h"

#include <algorithm>
#include <string>

#include <cairo-xcb.h>
#include <pango/pangocairo.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include "base/utf8_text.h"
#include "platform/font_family.h"
#include "platform/linux/x11_session.h"

namespace tarvo::platform {

namespace {

using x11::Session;

// Walks every allowed depth of the screen and every visual listed under it, returning the visual
// type whose id matches, or nullptr when none does. init needs the root visual's type because
// cairo_xcb_surface_create takes a visual type, not only its id.
xcb_visualtype_t* find_visual(const xcb_screen_t* screen, xcb_visualid_t id) {
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == id) return v.data;
        }
    }
    return nullptr;
}

// Area of the intersection of two rectangles, zero when they only touch or do not meet. Example:
// {0,0,100,100} and {50,50,150,150} give w = 50, h = 50, so 2500. The product is taken in long
// long.
long long overlap(const ScreenRect& a, const ScreenRect& b) {
    long long w = std::min(a.right, b.right) - std::max(a.left, b.left);
    long long h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

// Chooses the monitor to show the banner on. An empty list gives nothing. Otherwise the fallback
// is the first monitor flagged primary, or the first in the list when none is flagged.
std::optional<ScreenRect> pick_monitor(const std::vector<MonitorInfo>& monitors,
                                       const std::optional<ScreenRect>& focused) {
    if (monitors.empty()) return std::nullopt;
    ScreenRect primary = monitors.front().rect;
    for (const auto& m : monitors) {
        if (m.primary) {
            primary = m.rect;
            break;
        }
    }
    // With no focused window known, the banner goes to the primary monitor.
    if (!focused) return primary;
    std::optional<ScreenRect> best;
    long long best_area = 0;
    // The monitor covering most of the focused window wins; the strict > keeps the earlier monitor
    // on a tie. Example: a window at {1800,0,2400,600} across monitors {0,0,1920,1080} and
    // {1920,0,3840,1080} overlaps them by 120×600 and 480×600, so the second wins.
    for (const auto& m : monitors) {
        long long a = overlap(m.rect, *focused);
        if (a > best_area) {
            best_area = a;
            best = m.rect;
        }
    }
    // A focused window that overlaps no monitor (all areas zero) falls back to the primary.
    return best ? *best : primary;
}

namespace {

// The banner's X11 implementation. c_ and screen_ are borrowed from the session x_, which is
// declared first so it is built before them. create calls init once before any other method, and
// the window's methods assume window_ is set.
class XcbBannerWindow final : public BannerWindow {
public:
    XcbBannerWindow(Session x, Painter painter)
        : x_(std::move(x)), c_(x_.c()), screen_(&x_.screen()), painter_(std::move(painter)) {}

    // window_ is zero when init failed or never created the window, so only a real window is
    // destroyed. The flush sends the request before the session goes.
    ~XcbBannerWindow() override {
        if (window_) x_.ignore(xcb_destroy_window_checked(c_, window_));
        xcb_flush(c_);
    }

    // Returns false when the root visual is missing or the window cannot be created. Later steps
    // (properties, shapes, extension checks) have their errors handed to x_.ignore and do not fail
    // init.
    bool init(std::string_view title, std::string_view class_name) {
        visual_ = find_visual(screen_, screen_->root_visual);
        if (!visual_) return false;
        window_ = xcb_generate_id(c_);
        // Values must follow the ascending bit order of the value mask: background pixmap,
        // override-redirect, then event mask. No background pixmap leaves exposed areas unpainted
        // until paint runs. Override-redirect keeps the window manager from placing or decorating
        // the window. The event mask delivers the Expose and ConfigureNotify events that pump
        // reads.
        const uint32_t values[] = {XCB_BACK_PIXMAP_NONE, 1,
                                   XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        auto cookie = xcb_create_window_checked(
            c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
            screen_->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        // A reported error leaves no window, so window_ goes back to zero and the destructor will
        // not destroy an id the server never created.
        if (x_.check(cookie)) {
            window_ = 0;
            return false;
        }
        // Matches the 10×10 size the window was created with, until place_on_top or a
        // ConfigureNotify changes it.
        width_ = height_ = 10;

        // All atoms used below are interned here, before any x_.atom lookup.
        x_.intern({"_NET_WM_NAME", "UTF8_STRING", "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE",
                   "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE",
                   "_NET_WM_WINDOW_OPACITY", "_NET_ACTIVE_WINDOW"});
        std::string name(title);
        // Title set twice: WM_NAME as STRING for older readers and _NET_WM_NAME as UTF8_STRING.
        // Format 8 makes the count a byte count.
        set_property(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, static_cast<uint32_t>(name.size()), name.data());
        set_property(x_.atom("_NET_WM_NAME"), x_.atom("UTF8_STRING"), 8, static_cast<uint32_t>(name.size()),
                     name.data());
        // WM_CLASS holds the instance name then the class name, each ending in a NUL; both are
        // class_name here. Example: "tarvo" gives "tarvo\0tarvo\0", 12 bytes.
        std::string cls = std::string(class_name) + '\0' + std::string(class_name) + '\0';
        set_property(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, static_cast<uint32_t>(cls.size()), cls.data());
        xcb_atom_t type = x_.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION");
        set_property(x_.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
        xcb_atom_t states[] = {x_.atom("_NET_WM_STATE_ABOVE"), x_.atom("_NET_WM_STATE_SKIP_TASKBAR"),
                               x_.atom("_NET_WM_STATE_SKIP_PAGER")};
        // The count 3 matches the three atoms of states.
        set_property(x_.atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 3, states);
        opacity_atom_ = x_.atom("_NET_WM_WINDOW_OPACITY");
        active_atom_ = x_.atom("_NET_ACTIVE_WINDOW");

        // Clicks go through: an empty input shape.
        const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c_, &xcb_shape_id);
        // Zero rectangles of input shape mean no part of the window takes pointer input. Without
        // the SHAPE extension this step, and set_shape, are skipped.
        has_shape_ = shape && shape->present;
        if (has_shape_) {
            x_.ignore(xcb_shape_rectangles_checked(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                                   XCB_CLIP_ORDERING_UNSORTED, window_, 0, 0, 0, nullptr));
        }
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c_, &xcb_randr_id);
        // RandR presence decides whether foreground_monitor asks the server for monitors.
        has_randr_ = randr && randr->present;
        // Requests sit in XCB's buffer until flushed; each method that changes the window flushes
        // before returning.
        xcb_flush(c_);
        return true;
    }

    // Lists the active RandR monitors (the 1 asks for active ones only). When RandR is absent or
    // returns none, the whole screen stands in as a single primary monitor, unless the connection
    // has broken, which gives nothing.
    std::optional<ScreenRect> foreground_monitor() override {
        std::vector<MonitorInfo> monitors;
        if (has_randr_) {
            if (auto r = x_.reply(xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c_, screen_->root, 1))) {
                for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
                     xcb_randr_monitor_info_next(&it)) {
                    const auto* m = it.data;
                    // X monitors carry origin and size, ScreenRect carries edges. Example: x =
                    // 1920, y = 0, 1280×1024 becomes {1920, 0, 3200, 1024}.
                    monitors.push_back({{m->x, m->y, m->x + m->width, m->y + m->height}, m->primary != 0});
                }
            }
        }
        if (monitors.empty()) {
            if (x_.broken()) return std::nullopt;
            monitors.push_back({{0, 0, screen_->width_in_pixels, screen_->height_in_pixels}, true});
        }
        return pick_monitor(monitors, focused_window_rect());
    }

    // Replaces the bounding shape with the given rectangles, in window coordinates, so only they
    // are drawn on screen. X rectangles carry 16-bit coordinates and sizes.
    void set_shape(const std::vector<PaintRect>& rects) override {
        if (!has_shape_) return;
        std::vector<xcb_rectangle_t> xr;
        for (const auto& r : rects) {
            xr.push_back({static_cast<int16_t>(r.x), static_cast<int16_t>(r.y), static_cast<uint16_t>(r.width),
                          static_cast<uint16_t>(r.height)});
        }
        x_.ignore(xcb_shape_rectangles_checked(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING,
                                               XCB_CLIP_ORDERING_UNSORTED, window_, 0, 0,
                                               static_cast<uint32_t>(xr.size()), xr.data()));
        xcb_flush(c_);
    }

    void place_on_top(int x, int y, int width, int height) override {
        // The size is clamped to at least 1 because X rejects a window of zero width or height.
        width = std::max(1, width);
        height = std::max(1, height);
        // Values follow the mask's bit order: X, Y, width, height, stack mode. ABOVE raises the
        // window over its siblings each time it is placed.
        const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(width),
                                   static_cast<uint32_t>(height), XCB_STACK_MODE_ABOVE};
        x_.ignore(xcb_configure_window_checked(c_, window_,
                                               XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                                   XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                                               values));
        // Mapped after the configure, so it first appears at its new place and size.
        x_.ignore(xcb_map_window_checked(c_, window_));
        // The size is recorded here as well as from ConfigureNotify, so a paint before that event
        // arrives already uses the new size.
        width_ = width;
        height_ = height;
        xcb_flush(c_);
    }

    void invalidate() override {
        dirty_ = true;
        // A zero width and height clear to the window's edges, so the whole area. Exposures are
        // requested (the 1), so the server sends an Expose, which pump turns into a paint.
        x_.ignore(xcb_clear_area_checked(c_, 1, window_, 0, 0, 0, 0));
        xcb_flush(c_);
    }

    void set_alpha(uint8_t alpha) override {
        // _NET_WM_WINDOW_OPACITY is a 32-bit cardinal where all bits set means opaque. Multiplying
        // by 0x01010101 copies the byte into all four: 255 gives 0xFFFFFFFF, 128 gives 0x80808080,
        // 0 gives 0.
        uint32_t opacity = static_cast<uint32_t>(alpha) * 0x01010101u;
        set_property(opacity_atom_, XCB_ATOM_CARDINAL, 32, 1, &opacity);
        xcb_flush(c_);
    }

    void hide() override {
        // Only unmapped: the window and its properties stay for the next place_on_top.
        x_.ignore(xcb_unmap_window_checked(c_, window_));
        xcb_flush(c_);
    }

    // Drains every queued event without blocking. Any number of Expose events lead to a single
    // paint after the loop, at the last size seen.
    void pump() override {
        bool expose = false;
        while (x11::Reply<xcb_generic_event_t> ev{xcb_poll_for_event(c_)}) {
            // The high bit marks an event sent by another client; masking it treats such events
            // like the server's own.
            switch (ev->response_type & 0x7f) {
                case XCB_EXPOSE: expose = true; break;
                case XCB_CONFIGURE_NOTIFY: {
                    auto* cfg = reinterpret_cast<xcb_configure_notify_event_t*>(ev.get());
                    // Only this window's configure events change the painting size.
                    if (cfg->window == window_) {
                        width_ = cfg->width;
                        height_ = cfg->height;
                    }
                    break;
                }
                default: break;
            }
        }
        if (expose) paint();
    }

private:
    // Replace mode overwrites any earlier value of the property; errors go to x_.ignore.
    void set_property(xcb_atom_t property, xcb_atom_t type, uint8_t format, uint32_t count, const void* data) {
        x_.ignore(xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, window_, property, type, format, count,
                                              data));
    }

    // Reads _NET_ACTIVE_WINDOW from the root, asking for one 32-bit item; fewer than 4 bytes
    // counts as no active window.
    std::optional<ScreenRect> focused_window_rect() {
        auto prop = x_.reply(xcb_get_property_reply,
                             xcb_get_property(c_, 0, screen_->root, active_atom_, XCB_ATOM_WINDOW, 0, 1));
        xcb_window_t active = 0;
        if (prop && xcb_get_property_value_length(prop.get()) >= 4) {
            active = *static_cast<xcb_window_t*>(xcb_get_property_value(prop.get()));
        }
        // No active window, or the banner itself, gives no focus rectangle.
        if (active == 0 || active == window_) return std::nullopt;
        auto geo = x_.reply(xcb_get_geometry_reply, xcb_get_geometry(c_, active));
        if (!geo) return std::nullopt;  // the window went away meanwhile
        // Geometry gives the size, but its position is relative to the parent; translating the
        // window's origin to root coordinates gives its place on the screen.
        auto pos = x_.reply(xcb_translate_coordinates_reply,
                            xcb_translate_coordinates(c_, active, screen_->root, 0, 0));
        if (!pos) return std::nullopt;
        // Example: origin translated to (100, 50) with geometry 800×600 gives {100, 50, 900, 650}.
        return ScreenRect{pos->dst_x, pos->dst_y, pos->dst_x + geo->width, pos->dst_y + geo->height};
    }

    void paint() {
        // The painter supplies the steps for the current size. dirty_ is cleared even when there
        // is nothing to draw.
        PaintList steps = painter_ ? painter_(width_, height_) : PaintList{};
        dirty_ = false;
        if (steps.empty()) return;
        // A Cairo surface is made on the window for each paint, so it always has the current size.
        cairo_surface_t* surface = cairo_xcb_surface_create(c_, window_, visual_, width_, height_);
        cairo_t* cr = cairo_create(surface);
        for (const auto& step : steps) {
            if (const auto* fill = std::get_if<FillStep>(&step)) draw_fill(cr, *fill);
            else if (const auto* image = std::get_if<ImageStep>(&step)) draw_image(cr, *image);
            else if (const auto* text = std::get_if<TextStep>(&step)) draw_text(cr, *text);
        }
        // The context is destroyed and the surface flushed before the surface is freed, then the
        // connection is flushed so the drawing reaches the server.
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        cairo_surface_destroy(surface);
        xcb_flush(c_);
    }

    // Colour channels go from 0–255 to Cairo's 0–1.
    static void set_colour(cairo_t* cr, PaintColour c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

    static void draw_fill(cairo_t* cr, const FillStep& f) {
        if (f.rect.width <= 0 || f.rect.height <= 0) return;
        set_colour(cr, f.colour);
        cairo_rectangle(cr, f.rect.x, f.rect.y, f.rect.width, f.rect.height);
        cairo_fill(cr);
    }

    // Copies straight RGBA bytes into a premultiplied ARGB32 surface, then scales it to fill the
    // step's rectangle. Invalid images and empty rectangles draw nothing.
    static void draw_image(cairo_t* cr, const ImageStep& s) {
        const RgbaImage& img = s.image;
        if (!img.valid() || s.rect.width <= 0 || s.rect.height <= 0) return;
        cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, img.width, img.height);
        if (cairo_surface_status(src) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(src);
            return;
        }
        // The flush before writing the pixels directly and mark_dirty after let Cairo know the
        // memory changed outside it.
        cairo_surface_flush(src);
        unsigned char* data = cairo_image_surface_get_data(src);
        int stride = cairo_image_surface_get_stride(src);
        for (int y = 0; y < img.height; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
            for (int x = 0; x < img.width; ++x) {
                const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
                uint32_t a = p[3];
                // Each colour channel is multiplied by alpha with rounding. Example: (200, 100, 0,
                // 128) gives r = (25600 + 127) / 255 = 100, g = 50, b = 0, so 0x80643200.
                uint32_t r = (p[0] * a + 127) / 255, g = (p[1] * a + 127) / 255, b = (p[2] * a + 127) / 255;
                // The pixel is written as a 32-bit word, so its byte order is the host's, which is
                // what CAIRO_FORMAT_ARGB32 expects.
                row[x] = a << 24 | r << 16 | g << 8 | b;  // premultiplied, native order
            }
        }
        cairo_surface_mark_dirty(src);
        cairo_save(cr);
        cairo_rectangle(cr, s.rect.x, s.rect.y, s.rect.width, s.rect.height);
        cairo_clip(cr);
        cairo_translate(cr, s.rect.x, s.rect.y);
        // Example: a 32×32 image in a 64×48 rectangle scales by 2 across and 1.5 down.
        cairo_scale(cr, double(s.rect.width) / img.width, double(s.rect.height) / img.height);
        cairo_set_source_surface(cr, src, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_surface_destroy(src);
    }

    // One line of text, cut with an ellipsis when wider than its rectangle and clipped to it.
    // Empty rectangles or a non-positive pixel height draw nothing.
    static void draw_text(cairo_t* cr, const TextStep& t) {
        if (t.rect.width <= 0 || t.rect.height <= 0 || t.pixel_height <= 0) return;
        PangoLayout* layout = pango_cairo_create_layout(cr);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
        cairo_font_options_destroy(options);
        PangoFontDescription* font = pango_font_description_new();
        pango_font_description_set_family(font, desktop_font_family(t.family).c_str());
        // The size is absolute, in pixels times PANGO_SCALE, so the display resolution plays no
        // part.
        pango_font_description_set_absolute_size(font, double(t.pixel_height) * PANGO_SCALE);
        // The weight is kept within Pango's 100–1000 range before the cast.
        pango_font_description_set_weight(font, static_cast<PangoWeight>(std::clamp(t.weight, 100, 1000)));
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        // In single-paragraph mode line breaks do not start new lines, so the text stays on one
        // line.
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        pango_layout_set_width(layout, t.rect.width * PANGO_SCALE);
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        // Valid UTF-8, read up to a NUL byte (Pango takes no NUL inside its text).
        const std::string text = valid_utf8(t.text);
        pango_layout_set_text(layout, text.c_str(), -1);
        cairo_save(cr);
        cairo_rectangle(cr, t.rect.x, t.rect.y, t.rect.width, t.rect.height);
        cairo_clip(cr);
        set_colour(cr, t.colour);
        // A Pango layout is drawn from its top-left corner, so the current point is the
        // rectangle's corner.
        cairo_move_to(cr, t.rect.x, t.rect.y);
        pango_cairo_show_layout(cr, layout);
        cairo_restore(cr);
        g_object_unref(layout);
    }

    Session x_;
    xcb_connection_t* c_;
    const xcb_screen_t* screen_;
    Painter painter_;
    xcb_visualtype_t* visual_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t opacity_atom_ = XCB_ATOM_NONE;
    xcb_atom_t active_atom_ = XCB_ATOM_NONE;
    bool has_shape_ = false;
    bool has_randr_ = false;
    bool dirty_ = false;
    // The window's size as last set or reported; paint sizes the painter's steps and the Cairo
    // surface by it.
    int width_ = 0, height_ = 0;
};

}  // namespace

std::unique_ptr<BannerWindow> BannerWindow::create(std::string_view title, std::string_view class_name,
                                                   Painter painter) {
    // Without an X connection no banner is made; nullptr is also returned when init fails, and the
    // window and its session are freed.
    auto session = Session::open();
    if (!session) return nullptr;
    auto window = std::make_unique<XcbBannerWindow>(std::move(*session), std::move(painter));
    if (!window->init(title, class_name)) return nullptr;
    return window;
}

}  // namespace tarvo::platform
