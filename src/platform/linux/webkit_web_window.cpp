// GTK 3 window with a WebKitGTK 4.1 web view.
#include "platform/web_window.h"

#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <unistd.h>
#include <cerrno>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <optional>
#include <utility>
#include <vector>
#include <sys/random.h>

#include "platform/linux/gpu_devices.h"

namespace tarvo {

namespace {

// 32 random hexadecimal digits from the kernel's generator.
std::string random_mark() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    // getrandom may return fewer bytes than asked, or -1 when interrupted. The loop keeps going
    // until all 16 bytes are filled.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string mark;
    // Each byte becomes two digits, the high half first; 0x3f gives "3f".
    for (unsigned char b : bytes) {
        mark += digits[b >> 4];
        mark += digits[b & 15];
    }
    return mark;
}

// Finishes one scheme request on the UI thread, whatever thread answers.
class WebKitResponder final : public SchemeResponder {
public:
    // Takes its own reference on the request, so it stays valid after WebKit's callback returns.
    // finish releases that reference.
    explicit WebKitResponder(WebKitURISchemeRequest* request) : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}

    ~WebKitResponder() override {
        // A responder dropped without an answer fails the request, so the page is not left
        // waiting.
        if (request_) post(nullptr);  // never answered: fail the request
    }

    void respond(SchemeResponse response) override {
        // Only the first answer counts. After post, request_ is null.
        if (!request_) return;
        post(new SchemeResponse(std::move(response)));
    }

private:
    struct Pending {
        WebKitURISchemeRequest* request;
        SchemeResponse* response;  // nullptr: fail
    };

    // The request reference and the response pass to Pending, which finish frees. Clearing
    // request_ makes post happen at most once.
    void post(SchemeResponse* response) {
        auto* pending = new Pending{request_, response};
        request_ = nullptr;
        // An idle source of the default context is dispatched by the thread
        // running the UI loop, never by the caller's thread.
        g_idle_add_full(G_PRIORITY_DEFAULT, &WebKitResponder::finish, pending, nullptr);
    }

    // Runs once on the UI loop. It finishes the request either with an error or with the answer's
    // status, headers and body.
    static gboolean finish(gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        if (!pending->response) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no answer");
            webkit_uri_scheme_request_finish_error(pending->request, error);
            g_error_free(error);
        } else {
            SchemeResponse& r = *pending->response;
            // The body is copied into the bytes object, so the SchemeResponse can be deleted
            // below.
            GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
            webkit_uri_scheme_response_set_status(response, r.status, nullptr);
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            for (const auto& [name, value] : r.headers) {
                // The content type is matched without regard to case. It is set on the response
                // and also kept among the headers.
                if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0)
                    webkit_uri_scheme_response_set_content_type(response, value.c_str());
                soup_message_headers_append(headers, name.c_str(), value.c_str());
            }
            webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
            webkit_uri_scheme_request_finish_with_response(pending->request, response);
            // These drop this function's own references once the request is finished.
            g_object_unref(response);
            g_object_unref(stream);
            g_bytes_unref(bytes);
            delete pending->response;
        }
        g_object_unref(pending->request);
        delete pending;
        return G_SOURCE_REMOVE;
    }

    WebKitURISchemeRequest* request_;
};

// Wraps text in single quotes, putting a backslash before each quote and backslash. For example,
// a'b becomes 'a\'b'.
std::string js_string_literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "'";
}

class WebKitWindow final : public WebWindow {
public:
    explicit WebKitWindow(WebWindowSpec wanted) : spec_(std::move(wanted)) {}

    // A pending reload timer is removed first, since its callback uses this object. Signal
    // handlers that carry this are disconnected before the widgets are destroyed, so no callback
    // reaches a freed window.
    ~WebKitWindow() override {
        if (reload_source_) g_source_remove(reload_source_);
        if (manager_) g_signal_handlers_disconnect_by_data(manager_, this);
        if (view_) g_signal_handlers_disconnect_by_data(view_, this);
        if (window_) {
            g_signal_handlers_disconnect_by_data(window_, this);
            gtk_widget_destroy(window_);
        }
        if (manager_) g_object_unref(manager_);
        if (context_) g_object_unref(context_);
    }

    // Builds the context, content manager, view and window, then loads the start address. On
    // failure it returns false with text in error; whatever was already made is released by the
    // destructor.
    bool build(std::string& error) {
        // Icon first: nothing is shown when it cannot be made.
        GdkPixbuf* icon = nullptr;
        if (!spec_.icon_png.empty()) {
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
            GError* gerr = nullptr;
            if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(spec_.icon_png.data()),
                                        spec_.icon_png.size(), &gerr) &&
                gdk_pixbuf_loader_close(loader, &gerr)) {
                // The loader owns its pixbuf and is released below, so the icon takes its own
                // reference.
                icon = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
            } else {
                // Closes the loader after a failed write; a failed close keeps its error in gerr.
                gdk_pixbuf_loader_close(loader, nullptr);
                error = std::string("icône : ") + (gerr ? gerr->message : "?");
            }
            if (gerr) g_error_free(gerr);
            g_object_unref(loader);
            if (!icon) return false;
        }

        // The web and network processes belong to this window's own context
        // and data manager, which end with the window: closing it gives back
        // what its page held. Nothing is kept for a later page (no process
        // cache, no page cache); the stored data stay in the data folder.
        const std::string data = spec_.data_folder.string();
        const std::string cache = (spec_.data_folder / "cache").string();
        WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(data_manager);
        // The context holds its own reference to the data manager, so this one is dropped.
        g_object_unref(data_manager);
        webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        if (!spec_.languages.empty()) {
            std::vector<const gchar*> names;
            for (const auto& l : spec_.languages) names.push_back(l.c_str());
            names.push_back(nullptr);
            webkit_web_context_set_preferred_languages(context_, names.data());
        }
        if (!spec_.scheme.empty()) {
            // The handler lives as long as the context, which may outlive this window.
            using Handler = decltype(spec_.on_scheme_request);
            // The handler is copied to the heap. The destroy notify deletes the copy when the
            // context lets the scheme go.
            webkit_web_context_register_uri_scheme(context_, spec_.scheme.c_str(), &WebKitWindow::on_scheme,
                                                   new Handler(spec_.on_scheme_request),
                                                   [](gpointer p) { delete static_cast<Handler*>(p); });
            webkit_security_manager_register_uri_scheme_as_cors_enabled(
                webkit_web_context_get_security_manager(context_), spec_.scheme.c_str());
        }

        manager_ = webkit_user_content_manager_new();
        if (!spec_.bridge_name.empty()) {
            // The signal's detail is the bridge name, so only messages for this handler arrive.
            const std::string signal = "script-message-received::" + spec_.bridge_name;
            g_signal_connect(manager_, signal.c_str(), G_CALLBACK(&WebKitWindow::on_script_message), this);
            webkit_user_content_manager_register_script_message_handler(manager_, spec_.bridge_name.c_str());
            // WebKit offers the handler to every frame of the page, of any
            // origin, and says nothing of the sender. The bridge exists in the
            // top frame only and marks its messages with a secret of this
            // window; anything posted to the handler without it is dropped.
            bridge_mark_ = random_mark();
            const std::string name = js_string_literal(spec_.bridge_name);
            // Defines a window property that cannot be reassigned, holding a frozen object. Its
            // postMessage adds the mark in front of the text, with non-strings sent as JSON. The
            // script runs at document start and captures the handler and the mark before page
            // scripts run. {a:1} arrives as the mark followed by {"a":1}.
            add_start_script("Object.defineProperty(window, " + name + ", { value: Object.freeze({ postMessage: ((h, m) => s => "
                             "h.postMessage(m + (typeof s === 'string' ? s : JSON.stringify(s))))(window.webkit.messageHandlers[" +
                             name + "], " + js_string_literal(bridge_mark_) + ") }) });");
        }
        // The owner's scripts are added after the bridge, so at document start they already find
        // it.
        for (const auto& script : spec_.start_scripts) add_start_script(script);

        WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
            "autoplay", spec_.autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
        view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager_,
                                        "website-policies", policies, nullptr));
        g_object_unref(policies);
        if (!view_) {
            error = "WebKitGTK : vue web impossible à créer (installer libwebkit2gtk-4.1-0)";
            if (icon) g_object_unref(icon);
            return false;
        }
        // Without a GPU the web view's compositing mode draws every layer with
        // Mesa's software rasteriser, several times the cost of drawing the
        // page straight into the window (about 0.8 against 0.2 of a core with
        // the studio's preview running): the page is drawn straight then.
        if (!platform::gpu_device_present())
            webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_)),
                                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        const auto& bg = spec_.background;
        // Components from 0 to 255 are scaled to 0 to 1; 32 becomes 0.125.
        GdkRGBA rgba{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &rgba);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitWindow::on_decide_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(&WebKitWindow::on_create), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebKitWindow::on_web_process_terminated), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitWindow::on_load_changed), this);

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), spec_.width, spec_.height);
        GdkGeometry hints{};
        hints.min_width = spec_.min_width;
        hints.min_height = spec_.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
        if (icon) {
            gtk_window_set_icon(GTK_WINDOW(window_), icon);
            g_object_unref(icon);
        }
        GtkCssProvider* css = gtk_css_provider_new();
        char css_text[96];
        // With components from 0 to 255, the longest text is 53 characters, well within the
        // 96-byte buffer.
        g_snprintf(css_text, sizeof css_text, "window { background-color: rgba(%d,%d,%d,%.3f); }", bg[0], bg[1], bg[2],
                   bg[3] / 255.0);
        gtk_css_provider_load_from_data(css, css_text, -1, nullptr);
        // The window itself gets the same background colour as the web view.
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        gtk_container_add(GTK_CONTAINER(window_), view_);
        // on_delete always returns TRUE, so the close button only reports the request and the
        // owner decides.
        g_signal_connect(window_, "delete-event", G_CALLBACK(&WebKitWindow::on_delete), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(&WebKitWindow::on_window_state), this);

        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), spec_.start_uri.c_str());
        gtk_widget_show_all(window_);
        gtk_window_present(GTK_WINDOW(window_));
        gtk_widget_grab_focus(view_);
        return true;
    }

    void run_script(const std::string& script) override {
        // Fire and forget: no callback, so the script's result and errors are not seen.
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void present() override {
        // The window is restored from the minimised state and shown again, in case it was hidden.
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_widget_show_all(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }

    void set_activation_token(const std::string& token) override {
        // An empty token leaves the startup id unchanged.
        if (!token.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), token.c_str());
    }

    void reload_page(std::chrono::milliseconds delay) override {
        // A new request replaces any reload still waiting.
        if (reload_source_) g_source_remove(reload_source_);
        reload_source_ = 0;
        if (delay.count() <= 0) {
            webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), spec_.start_uri.c_str());
            return;
        }
        // A delay of 500 ms schedules one load of the start address after that time.
        reload_source_ = g_timeout_add(static_cast<guint>(delay.count()), &WebKitWindow::on_reload_due, this);
    }

    void set_title(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

    std::string current_uri() const override {
        const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
        // An empty string when the view has no address yet.
        return uri ? uri : "";
    }

private:
    void add_start_script(const std::string& source) {
        // Injected into the top frame only, before any page script runs. The manager keeps its own
        // reference, so this one is dropped.
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager_, script);
        webkit_user_script_unref(script);
    }

    static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
        const auto& handler = *static_cast<const decltype(WebWindowSpec::on_scheme_request)*>(data);
        SchemeRequest req;
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr)) {
            req.target = g_uri_get_path(parsed);
            if (const char* query = g_uri_get_query(parsed)) req.target += std::string("?") + query;
            g_uri_unref(parsed);
        } else {
            // If parsing fails, the request's own path is used, without any query.
            req.target = webkit_uri_scheme_request_get_path(request);
        }
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
            if (const char* range = soup_message_headers_get_one(headers, "Range")) req.range = range;
        // Made even when no handler is set. Dropping it unanswered then fails the request.
        auto responder = std::make_unique<WebKitResponder>(request);
        if (handler) handler(std::move(req), std::move(responder));
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // Only string messages are read, which is what the bridge's postMessage sends.
        if (!jsc_value_is_string(value)) return;
        char* text = jsc_value_to_string(value);
        std::string body = text ? text : "";
        g_free(text);
        const std::string& mark = self->bridge_mark_;
        // A message without the mark at its start is dropped; one with it reaches on_message with
        // the mark removed.
        if (mark.empty() || body.compare(0, mark.size(), mark) != 0) return;  // not from the page's own bridge
        body.erase(0, mark.size());
        if (self->spec_.on_message) {
            // The handler is copied before the call, as in on_delete, so the call runs on its own
            // copy even if it ends this window.
            auto handler = self->spec_.on_message;
            handler(self->current_uri(), std::move(body));
        }
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        // Other decision kinds, such as responses, are left to WebKit's default.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string address = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // New windows are never opened here. Their address goes to on_new_window instead.
            webkit_policy_decision_ignore(decision);
            if (self->spec_.on_new_window) self->spec_.on_new_window(address);
            return TRUE;
        }
        // With no on_navigation set, every navigation is allowed.
        const bool allow = !self->spec_.on_navigation || self->spec_.on_navigation(address);
        if (allow)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // Returning no view means a page's request for a new window opens nothing.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // The web process is gone and the view shows nothing until the owner
    // asks for the page again.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        // Termination requested through the API does not count as a lost page.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // ended on purpose
        if (self->spec_.on_page_lost) {
            auto handler = self->spec_.on_page_lost;
            handler();
        }
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        // Only finished loads are reported; the start and other stages are not.
        if (event != WEBKIT_LOAD_FINISHED || !self->spec_.on_page_loaded) return;
        auto handler = self->spec_.on_page_loaded;
        handler();
    }

    static gboolean on_reload_due(gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        // Cleared before the load, so the destructor or reload_page never removes a source that is
        // already ending by returning G_SOURCE_REMOVE.
        self->reload_source_ = 0;
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(self->view_), self->spec_.start_uri.c_str());
        return G_SOURCE_REMOVE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        if (self->spec_.on_close_requested) {
            auto handler = self->spec_.on_close_requested;  // the owner may destroy this window
            handler();
        }
        // TRUE stops GTK from destroying the window itself.
        return TRUE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && self->spec_.on_visibility)
            self->spec_.on_visibility(!(event->new_window_state & GDK_WINDOW_STATE_ICONIFIED));
        // FALSE lets other handlers see the state change too.
        return FALSE;
    }

    // The owner's spec, including the callbacks every signal handler reads.
    WebWindowSpec spec_;
    guint reload_source_ = 0;                        // a reload waiting for its time
    std::string bridge_mark_;  // prefix of every message the top frame's bridge posts
    // Released last in the destructor, after the widgets that use it.
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* manager_ = nullptr;
    GtkWidget* view_ = nullptr;
    GtkWidget* window_ = nullptr;
};

}  // namespace

platform::Result<std::unique_ptr<WebWindow>> WebWindow::create(WebWindowSpec wanted) {
    auto window = std::make_unique<WebKitWindow>(std::move(wanted));
    std::string error;
    // If build fails, the partly built window is destroyed as the unique_ptr goes out of scope,
    // and only the error text is returned.
    if (!window->build(error)) return platform::PlatformError::plain(std::move(error));
    return std::unique_ptr<WebWindow>(std::move(window));
}

std::optional<std::string> init_window_toolkit() {
    // gtk_init_check returns false when no display can be opened.
    if (!gtk_init_check(nullptr, nullptr)) return std::string("affichage indisponible (DISPLAY)");
    // The page is dark: the toolkit's own pieces that open over it (drop-down
    // lists, menus, dialogs) take the dark variant of the theme too.
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    return std::nullopt;
}

namespace {

std::function<void(const std::string&)>& display_lost_handler() {
    // A function-local static, so the X error handler can reach it at any time.
    static std::function<void(const std::string&)> handler;
    return handler;
}
// The handler that was set before on_display_lost replaced it; it is called when no loss handler
// is set.
XIOErrorHandler g_toolkit_io_handler = nullptr;

// Xlib calls this on any of the process's display connections when the
// server goes away, and ends the process itself if it returns. With a
// handler set, the loss is reported once and the thread that saw it stays
// here while the program ends; without one, the toolkit's own handler ends
// the process.
int display_io_error(Display* display) {
    // Saved first, because the calls below may change errno.
    const int error = errno;
    static std::atomic<bool> told{false};
    if (display_lost_handler()) {
        // exchange lets only the first caller report, even when several threads lose the display
        // at once.
        if (!told.exchange(true)) {
            const char* name = display ? DisplayString(display) : nullptr;
            const std::string cause = error ? platform::PlatformError::from_errno(error).text() : "fermée par le serveur";
            display_lost_handler()("connexion au serveur X " + std::string(name ? name : "") + " perdue (" + cause + ")");
        }
        // Xlib ends the process if this handler returns, so the thread waits here for good while
        // the handler's owner ends the program.
        for (;;) ::pause();
    }
    // Restored so the earlier handler sees the same errno.
    errno = error;  // the toolkit words its own message after it
    if (g_toolkit_io_handler) return g_toolkit_io_handler(display);
    _exit(1);
}

}  // namespace

void on_display_lost(std::function<void(const std::string& why)> lost) {
    display_lost_handler() = std::move(lost);
    XIOErrorHandler previous = XSetIOErrorHandler(display_io_error);
    // Calling this twice would otherwise record display_io_error as the earlier handler and make
    // it call itself.
    if (previous != display_io_error) g_toolkit_io_handler = previous;
}

// Runs one pass of the default main context. With may_block it waits for an event, and it returns
// whether anything was dispatched.
bool iterate_window_toolkit(bool may_block) { return g_main_context_iteration(nullptr, may_block); }

}  // namespace tarvo
