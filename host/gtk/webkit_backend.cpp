/*
 * Drives a WebKitGTK view as the engine behind a web view: loading and history calls go to the
 * engine, its signals become client calls, and its widget sits in the window's fixed container. A
 * navigation passes onDecidePolicy, where the client may refuse it, then onLoadChanged and
 * onLoadFailed, which share failed_ so that a failed load is not also reported as finished.
 * Scripts and snapshots are asynchronous in the engine; waitFor makes them synchronous by turning
 * the main context until a heap record is marked done or a deadline passes.
 */
#include "host/gtk/webkit_backend.h"

#include <webkit2/webkit2.h>

#include <cstring>

namespace {

// The number of waitFor calls now on the stack, which RunLoopSource reads to hold back its passes.
// It is a count because a callback run during one wait can start another: after 1, 2 and back to
// 1, the outer wait still holds the run loop off.
int g_waiting = 0;

UIWebViewNavigationType navigation_type(WebKitNavigationType type) {
    switch (type) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
            return UIWebViewNavigationTypeLinkClicked;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
            return UIWebViewNavigationTypeFormSubmitted;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
            return UIWebViewNavigationTypeBackForward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD:
            return UIWebViewNavigationTypeReload;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
            return UIWebViewNavigationTypeFormResubmitted;
        default:
            return UIWebViewNavigationTypeOther;
    }
}

// The URL loading system's code for an engine error.
long url_error_code(const GError* error) {
    if (error == nullptr) return NSURLErrorUnknown;
    // Error codes are unique only within their domain, so the domain is compared before the code
    // is looked at.
    if (error->domain == WEBKIT_NETWORK_ERROR) {
        switch (error->code) {
            case WEBKIT_NETWORK_ERROR_CANCELLED:
                return NSURLErrorCancelled;
            case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
                return NSURLErrorUnsupportedURL;
            case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
                return NSURLErrorResourceUnavailable;
            default:
                return NSURLErrorUnknown;
        }
    }
    // A response the engine will not show (a file to download) stops the
    // load as the phone's engine does.
    if (error->domain == WEBKIT_POLICY_ERROR) return WebKitErrorFrameLoadInterruptedByPolicyChange;
    if (error->domain == G_RESOLVER_ERROR) return NSURLErrorCannotFindHost;
    if (error->domain == G_TLS_ERROR) return NSURLErrorServerCertificateUntrusted;
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_CONNECTION_REFUSED:
            case G_IO_ERROR_HOST_UNREACHABLE:
                return NSURLErrorCannotConnectToHost;
            case G_IO_ERROR_NETWORK_UNREACHABLE:
                return NSURLErrorNotConnectedToInternet;
            case G_IO_ERROR_TIMED_OUT:
                return NSURLErrorTimedOut;
            case G_IO_ERROR_CANCELLED:
                return NSURLErrorCancelled;
            case G_IO_ERROR_CONNECTION_CLOSED:
                return NSURLErrorNetworkConnectionLost;
            default:
                return NSURLErrorUnknown;
        }
    }
    return NSURLErrorUnknown;
}

// The engine reports a navigation that a decision refused as a failed load;
// the view never started it, so nothing is reported.
bool refused_by_policy(const GError* error) {
    // Both domain and code must match: other policy errors are still reported to the client,
    // through url_error_code.
    return error != nullptr && error->domain == WEBKIT_POLICY_ERROR &&
           error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE;
}

}  // namespace

int WebKitBackend::waitingDepth() { return g_waiting; }

// A scale of zero or less becomes 1, so that place never collapses the view to nothing.
WebKitBackend::WebKitBackend(GtkFixed* parent, double scale) : parent_(parent), scale_(scale > 0 ? scale : 1) {
    // the window may go first: then parent_ becomes null
    if (parent_ != nullptr) g_object_add_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
    makeView(false);
}

// Builds the engine's view, replacing one that exists. The old view's handlers go first, so that
// nothing it emits while being removed reaches this object; then the container's reference and
// ours are dropped.
void WebKitBackend::makeView(bool ephemeral) {
    if (view_ != nullptr) {
        g_signal_handlers_disconnect_by_data(view_, this);
        if (parent_ != nullptr) gtk_container_remove(GTK_CONTAINER(parent_), GTK_WIDGET(view_));
        g_object_unref(view_);
    }
    view_ = ephemeral ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "is-ephemeral", TRUE, nullptr))
                      : WEBKIT_WEB_VIEW(webkit_web_view_new());
    // A new widget's reference is floating. Sinking it makes it ours, so the view outlives its
    // removal from the container or the end of the window.
    g_object_ref_sink(view_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    if (parent_ != nullptr) {
        gtk_fixed_put(parent_, GTK_WIDGET(view_), 0, 0);
        // Hidden until place gives it a frame and asks for it to be visible.
        gtk_widget_hide(GTK_WIDGET(view_));
    }
}

// Whether a view is ephemeral is fixed when it is created, so switching means a new view. The
// page, history, zoom and placement of the old one are lost; call this before loading or placing.
// Later calls change nothing.
void WebKitBackend::useOwnCookieStore() {
    if (ownStore_) return;
    ownStore_ = true;
    makeView(true);
}

void WebKitBackend::clearOwnCookies() {
    if (!ownStore_) return;  // never the store other views share
    // A time span of 0 covers cookies of any age. The clearing is asynchronous and has no
    // callback, so it may still be running when this returns.
    webkit_website_data_manager_clear(webkit_web_view_get_website_data_manager(view_), WEBKIT_WEBSITE_DATA_COOKIES, 0,
                                      nullptr, nullptr, nullptr);
}

WebKitBackend::~WebKitBackend() {
    client_ = nullptr;
    // Handlers go before the load is stopped, because stopping can make the engine report a
    // cancelled load to an object that is being destroyed.
    g_signal_handlers_disconnect_by_data(view_, this);
    webkit_web_view_stop_loading(view_);
    if (parent_ != nullptr) {
        // Without this, GTK would write null into the freed parent_ field when the container goes
        // later.
        g_object_remove_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
        gtk_container_remove(GTK_CONTAINER(parent_), GTK_WIDGET(view_));
    }
    g_object_unref(view_);
}

void WebKitBackend::loadURL(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

void WebKitBackend::loadHTMLString(const std::string& html, const std::string& baseURL) {
    // With no base address the engine gets null, not an empty string, and uses its blank page as
    // the base.
    webkit_web_view_load_html(view_, html.c_str(), baseURL.empty() ? nullptr : baseURL.c_str());
}

void WebKitBackend::stopLoading() { webkit_web_view_stop_loading(view_); }
void WebKitBackend::reload() { webkit_web_view_reload(view_); }
void WebKitBackend::goBack() { webkit_web_view_go_back(view_); }
void WebKitBackend::goForward() { webkit_web_view_go_forward(view_); }
bool WebKitBackend::canGoBack() const { return webkit_web_view_can_go_back(view_) != FALSE; }
bool WebKitBackend::canGoForward() const { return webkit_web_view_can_go_forward(view_) != FALSE; }
bool WebKitBackend::isLoading() const { return webkit_web_view_is_loading(view_) != FALSE; }

std::string WebKitBackend::currentURL() const {
    const gchar* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr ? uri : "";
}

// Turns the main context until done is set by a callback or kWaitMs milliseconds have passed; the
// caller tells the two apart by reading done again. Other sources, such as input and drawing, are
// still dispatched meanwhile, so their handlers can run inside this call.
void WebKitBackend::waitFor(const bool& done) {
    ++g_waiting;
    // The monotonic clock counts microseconds, hence the factor 1000, and is not moved by changes
    // to the wall clock.
    const gint64 end = g_get_monotonic_time() + gint64(kWaitMs) * 1000;
    // A timer wakes the context so that the deadline is seen even when the
    // engine stays silent.
    const guint tick = g_timeout_add(
        50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    --g_waiting;
}

namespace {

// Shared by evaluateJavaScript and its callback, and on the heap because the callback may come
// after the caller has given up. The caller frees it if done was set in time; once abandoned is
// set, the callback does.
struct ScriptWait {
    bool done = false;
    bool abandoned = false;
    std::string text;
};

void on_script_done(GObject* object, GAsyncResult* result, gpointer data) {
    auto* wait = static_cast<ScriptWait*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (wait->abandoned) {
        // the caller gave up waiting: the record is ours to free
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        delete wait;
        return;
    }
    if (value != nullptr) {
        // Undefined, null and a failed script all leave the text empty; a result of 42 becomes
        // "42".
        if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
            gchar* text = jsc_value_to_string(value);
            if (text != nullptr) wait->text = text;
            g_free(text);
        }
        g_object_unref(value);
    }
    if (error != nullptr) g_error_free(error);
    // Set after an error too, so that a failing script ends the wait at once instead of at the
    // deadline.
    wait->done = true;
}

// Follows the same ownership rule as ScriptWait; the surface passes to the caller along with the
// record.
struct SnapshotWait {
    bool done = false;
    bool abandoned = false;
    cairo_surface_t* surface = nullptr;
};

void on_snapshot_done(GObject* object, GAsyncResult* result, gpointer data) {
    auto* wait = static_cast<SnapshotWait*>(data);
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
    if (wait->abandoned) {
        if (surface != nullptr) cairo_surface_destroy(surface);
        delete wait;
        return;
    }
    wait->surface = surface;
    wait->done = true;
}

}  // namespace

std::string WebKitBackend::evaluateJavaScript(const std::string& script) {
    auto* wait = new ScriptWait();
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_script_done, wait);
    waitFor(wait->done);
    if (!wait->done) {
        // The engine still holds the pointer, so the record must not be deleted here.
        wait->abandoned = true;
        return "";
    }
    std::string text = std::move(wait->text);
    delete wait;
    return text;
}

bool WebKitBackend::snapshot(WebSnapshot* out) {
    if (out == nullptr) return false;
    auto* wait = new SnapshotWait();
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot_done, wait);
    waitFor(wait->done);
    if (!wait->done) {
        wait->abandoned = true;
        return false;
    }
    cairo_surface_t* surface = wait->surface;
    delete wait;
    if (surface == nullptr) return false;
    // The engine's picture is an image surface in cairo's native ARGB order.
    cairo_surface_t* image = surface;
    // Any other kind of surface is painted into an ARGB32 image first. Its size comes from the
    // clip extents: from (10, 20) to (330, 500) gives 320 x 480, drawn shifted by (-10, -20).
    if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        cairo_t* probe = cairo_create(surface);
        cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
        cairo_destroy(probe);
        image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(x2 - x1), int(y2 - y1));
        cairo_t* cr = cairo_create(image);
        cairo_set_source_surface(cr, surface, -x1, -y1);
        cairo_paint(cr);
        cairo_destroy(cr);
    }
    // Cairo must finish pending drawing before the pixels are read directly.
    cairo_surface_flush(image);
    const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    out->width = w;
    out->height = h;
    out->rgba.assign(size_t(w) * h * 4, 0);
    for (int y = 0; y < h && data != nullptr; ++y) {
        // Rows are stepped by the stride in bytes, which may be larger than w * 4.
        const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
        uint8_t* o = out->rgba.data() + size_t(y) * w * 4;
        for (int x = 0; x < w; ++x) {
            // Each pixel is one native 32-bit word, alpha highest: 0x80402010 yields the bytes 40,
            // 20, 10, 80. Colours stay premultiplied by alpha, as cairo stores them.
            const uint32_t p = row[x];
            o[x * 4 + 0] = uint8_t(p >> 16);
            o[x * 4 + 1] = uint8_t(p >> 8);
            o[x * 4 + 2] = uint8_t(p);
            o[x * 4 + 3] = uint8_t(p >> 24);
        }
    }
    // Only a converted copy is a second surface; otherwise both names mean the same one, which
    // must be released once.
    if (image != surface) cairo_surface_destroy(image);
    cairo_surface_destroy(surface);
    return w > 0 && h > 0;
}

void WebKitBackend::setScalesPageToFit(bool on) {
    // A page scaled to fit is shown at the zoom that fits a desktop-wide page
    // into the phone-wide view; otherwise at its own size.
    webkit_web_view_set_zoom_level(view_, on ? 320.0 / 980.0 * 2.0 : 1.0);
}

void WebKitBackend::place(double x, double y, double width, double height, bool visible) {
    GtkWidget* w = GTK_WIDGET(view_);
    // Points become pixels, rounded by adding a half: at scale 2, x = 10.3 gives 20.6, then 21.
    if (parent_ != nullptr) gtk_fixed_move(parent_, w, int(x * scale_ + 0.5), int(y * scale_ + 0.5));
    gtk_widget_set_size_request(w, int(width * scale_ + 0.5), int(height * scale_ + 0.5));
    if (visible) {
        gtk_widget_show(w);
    } else {
        gtk_widget_hide(w);
    }
}

gboolean WebKitBackend::onDecidePolicy(WebKitWebView*, void* decision, int type, gpointer self) {
    auto* me = static_cast<WebKitBackend*>(self);
    auto* policy = WEBKIT_POLICY_DECISION(decision);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;  // responses: the engine's own handling
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(policy));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string url = uri != nullptr ? uri : "";
    const UIWebViewNavigationType nav = navigation_type(webkit_navigation_action_get_navigation_type(action));
    // Without a client every navigation is allowed. New-window requests are asked about here too,
    // before they are loaded in place.
    const bool allow = me->client_ == nullptr || me->client_->webBackendShouldStartLoad(url, nav);
    if (!allow) {
        webkit_policy_decision_ignore(policy);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // One view, as on the phone: a page that asks for a new window gets
        // the address loaded in place.
        webkit_policy_decision_ignore(policy);
        webkit_web_view_load_request(me->view_, request);
        return TRUE;
    }
    webkit_policy_decision_use(policy);
    return TRUE;
}

void WebKitBackend::onLoadChanged(WebKitWebView*, int event, gpointer self) {
    auto* me = static_cast<WebKitBackend*>(self);
    if (event == WEBKIT_LOAD_STARTED) {
        me->failed_ = false;
        if (me->client_ != nullptr) me->client_->webBackendDidStartLoad();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        // The engine emits finished after a failure as well; failed_ keeps that from reaching the
        // client as a success.
        if (!me->failed_ && me->client_ != nullptr) me->client_->webBackendDidFinishLoad();
        me->failed_ = false;
    }
}

gboolean WebKitBackend::onLoadFailed(WebKitWebView*, int, gchar* uri, GError* error, gpointer self) {
    auto* me = static_cast<WebKitBackend*>(self);
    // Set before the refusal check, so that a refused navigation is not reported as finished
    // either.
    me->failed_ = true;
    if (refused_by_policy(error)) return TRUE;
    if (me->client_ != nullptr) {
        me->client_->webBackendDidFailLoad(url_error_code(error), error != nullptr ? error->message : "",
                                           uri != nullptr ? uri : "");
    }
    return TRUE;  // no error page: the view's owner shows its own
}
