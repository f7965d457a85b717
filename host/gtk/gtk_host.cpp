/*
 * Runs the UI in one GTK window: a drawing area shows the frames the UI presents, and GTK's mouse,
 * wheel and key events are turned into touches and typed text. openMainWindow sets up the run loop
 * and screen, builds the window and then installs the host. Output passes through frame_: present
 * copies pixels into it and queues a redraw, and onDraw paints it later. Input positions are
 * divided by scale_, since the window is measured in pixels and the UI in points.
 */
#include "host/gtk/gtk_host.h"

#include <cstring>

#include "host/gtk/run_loop_source.h"
#include "host/gtk/webkit_backend.h"
#include "platform/run_loop.h"
#include "ui/UIImage.h"
#include "ui/UIKeyboard.h"
#include "ui/UIScreen.h"
#include "ui/UITouchInput.h"
#include "ui/UIWebView.h"

namespace {

// Points the wheel scrolls by per notch.
constexpr double kWheelStep = 40;

}  // namespace

// Reads the main screen's size and scale, so the screen must be configured first. A 320 x 480
// point screen at scale 2 gives a 640 x 960 pixel area; adding 0.5 rounds to the nearest pixel
// instead of cutting off.
GtkHost::GtkHost(const std::string& title) {
    const auto screen = UIScreen::mainScreen();
    scale_ = screen->scale();
    const CGRect bounds = screen->bounds();
    const int w = int(bounds.size.width * scale_ + 0.5), h = int(bounds.size.height * scale_ + 0.5);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    fixed_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window_), fixed_);
    area_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(area_, w, h);
    gtk_widget_set_can_focus(area_, TRUE);
    // Motion is asked for only while button 1 is down, as a touch has no hover.
    gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK |
                                     GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                     GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
    gtk_fixed_put(GTK_FIXED(fixed_), area_, 0, 0);
    g_signal_connect(area_, "draw", G_CALLBACK(onDraw), this);
    g_signal_connect(area_, "button-press-event", G_CALLBACK(onButton), this);
    g_signal_connect(area_, "button-release-event", G_CALLBACK(onButton), this);
    g_signal_connect(area_, "motion-notify-event", G_CALLBACK(onMotion), this);
    g_signal_connect(area_, "scroll-event", G_CALLBACK(onScroll), this);
    g_signal_connect(area_, "key-press-event", G_CALLBACK(onKey), this);
    g_signal_connect(area_, "key-release-event", G_CALLBACK(onKey), this);
    im_ = gtk_im_multicontext_new();
    g_signal_connect(im_, "commit", G_CALLBACK(onCommit), this);
    // Connected swapped, so the handler's first argument is im_ and not the widget. These two
    // handlers therefore carry im_ as their data, and the destructor has to disconnect them by im_
    // separately.
    g_signal_connect_swapped(area_, "focus-in-event", G_CALLBACK(gtk_im_context_focus_in), im_);
    g_signal_connect_swapped(area_, "focus-out-event", G_CALLBACK(gtk_im_context_focus_out), im_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         RunLoop::main().stop();
                         gtk_main_quit();
                         return FALSE;
                     }),
                     nullptr);
    gtk_widget_show_all(window_);
    // The input method needs the area's GDK window, which exists only once the widget is realized.
    gtk_widget_realize(area_);
    gtk_im_context_set_client_window(im_, gtk_widget_get_window(area_));
    gtk_widget_grab_focus(area_);
}

// The factory and the run loop source go first, while the window still exists. The handlers hold a
// bare pointer to this object or to im_, so they are disconnected before either is released.
GtkHost::~GtkHost() {
    UIWebView::setBackendFactory(nullptr);
    source_.reset();
    g_signal_handlers_disconnect_by_data(area_, this);
    g_signal_handlers_disconnect_by_data(area_, im_);
    g_signal_handlers_disconnect_by_data(im_, this);
    g_object_unref(im_);
    if (frame_ != nullptr) cairo_surface_destroy(frame_);
    gtk_widget_destroy(window_);
}

// Must run on a host already owned by a shared_ptr, because shared_from_this fails otherwise; that
// is why the constructor cannot do this work.
void GtkHost::install() {
    UIHost::setCurrent(shared_from_this());
    source_ = std::make_unique<RunLoopSource>(RunLoop::main());
    // The factory outlives this call, so it holds the host weakly: it neither keeps the host alive
    // nor uses it after its end, but returns null then.
    std::weak_ptr<GtkHost> weak = shared_from_this();
    UIWebView::setBackendFactory([weak]() -> std::unique_ptr<WebViewBackend> {
        auto host = weak.lock();
        return host ? host->makeWebBackend() : nullptr;
    });
}

std::shared_ptr<GtkHost> GtkHost::openMainWindow(const std::string& title) {
    RunLoop::main().setMainThread();
    RunLoop::main().useVirtualClock(false);
    UIScreen::configureMainScreen(CGSize{320, 480}, 2);
    auto host = std::make_shared<GtkHost>(title);
    host->install();
    return host;
}

std::unique_ptr<WebViewBackend> GtkHost::makeWebBackend() {
    return std::make_unique<WebKitBackend>(GTK_FIXED(fixed_), scale_);
}

void GtkHost::createSurface(const UIScreen& screen, int widthPx, int heightPx) {
    if (&screen != UIScreen::mainScreen().get()) return;  // one window: the main screen
    gtk_widget_set_size_request(area_, widthPx, heightPx);
}

// Copies the pixels, so the caller's buffer is needed only during the call. The surface is reused
// until the frame's size changes.
void GtkHost::present(const UIScreen& screen, const uint8_t* pixels, int widthPx, int heightPx, int stride) {
    if (&screen != UIScreen::mainScreen().get() || pixels == nullptr) return;
    if (frame_ == nullptr || cairo_image_surface_get_width(frame_) != widthPx ||
        cairo_image_surface_get_height(frame_) != heightPx) {
        if (frame_ != nullptr) cairo_surface_destroy(frame_);
        frame_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, widthPx, heightPx);
    }
    // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards;
    // without the latter it may go on using cached contents.
    cairo_surface_flush(frame_);
    const int own = cairo_image_surface_get_stride(frame_);
    unsigned char* data = cairo_image_surface_get_data(frame_);
    // Copied row by row because the two strides may differ: only the 4 bytes per pixel are taken,
    // not the padding.
    for (int y = 0; y < heightPx; ++y) {
        std::memcpy(data + size_t(y) * own, pixels + size_t(y) * stride, size_t(widthPx) * 4);
    }
    cairo_surface_mark_dirty(frame_);
    ++presents_;
    gtk_widget_queue_draw(area_);
}

// Web views place their engine themselves (the backend knows its widget);
// the host only keeps the drawing below them.
void GtkHost::placeNativeChild(const UIView&, CGRect) {}
void GtkHost::removeNativeChild(const UIView&) {}

gboolean GtkHost::onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* me = static_cast<GtkHost*>(self);
    ++me->draws_;
    if (me->frame_ == nullptr) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        return TRUE;
    }
    cairo_set_source_surface(cr, me->frame_, 0, 0);
    cairo_paint(cr);
    return TRUE;
}

// At scale 2 a click at pixel (300, 100) becomes the point (150, 50). The extra double-click event
// GTK sends matches neither branch, so it starts no second touch.
gboolean GtkHost::onButton(GtkWidget* widget, GdkEventButton* event, gpointer self) {
    auto* me = static_cast<GtkHost*>(self);
    if (event->button != 1) return FALSE;
    const CGPoint p{event->x / me->scale_, event->y / me->scale_};
    if (event->type == GDK_BUTTON_PRESS) {
        gtk_widget_grab_focus(widget);
        // A press whose release never arrived leaves a touch behind; it is cancelled so that one
        // touch at most is held.
        if (me->touch_) UITouchInput::cancel(me->touch_);
        me->touch_ = UITouchInput::begin(p);
    } else if (event->type == GDK_BUTTON_RELEASE && me->touch_) {
        // Moved out of touch_ before end is called, so that whatever end sets off finds no touch
        // held.
        auto touch = std::move(me->touch_);
        UITouchInput::end(touch, p);
    }
    return TRUE;
}

gboolean GtkHost::onMotion(GtkWidget*, GdkEventMotion* event, gpointer self) {
    auto* me = static_cast<GtkHost*>(self);
    if (!me->touch_) return FALSE;
    UITouchInput::move(me->touch_, CGPoint{event->x / me->scale_, event->y / me->scale_});
    return TRUE;
}

// A notch of the wheel is a short drag under the pointer, as a finger moves
// the content by that much.
gboolean GtkHost::onScroll(GtkWidget*, GdkEventScroll* event, gpointer self) {
    auto* me = static_cast<GtkHost*>(self);
    // While the button holds a touch, the wheel is swallowed, so that no second finger appears.
    if (me->touch_) return TRUE;
    double dx = 0, dy = 0;
    switch (event->direction) {
        case GDK_SCROLL_UP:
            dy = -1;
            break;
        case GDK_SCROLL_DOWN:
            dy = 1;
            break;
        case GDK_SCROLL_LEFT:
            dx = -1;
            break;
        case GDK_SCROLL_RIGHT:
            dx = 1;
            break;
        case GDK_SCROLL_SMOOTH:
            // Smooth deltas can be fractions of a notch, and both can be zero, in which case no
            // drag is made.
            gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &dx, &dy);
            break;
    }
    if (dx == 0 && dy == 0) return TRUE;
    const CGPoint from{event->x / me->scale_, event->y / me->scale_};
    auto touch = UITouchInput::begin(from);
    if (!touch) return TRUE;
    constexpr int kSteps = 4;
    // The finger moves against the wheel: one notch down (dy = 1) moves it to 10, 20, 30 and then
    // 40 points above its start, which scrolls the content down.
    for (int i = 1; i <= kSteps; ++i) {
        UITouchInput::move(touch,
                           CGPoint{from.x - dx * kWheelStep * i / kSteps, from.y - dy * kWheelStep * i / kSteps});
    }
    UITouchInput::end(touch, CGPoint{from.x - dx * kWheelStep, from.y - dy * kWheelStep});
    return TRUE;
}

gboolean GtkHost::onKey(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* me = static_cast<GtkHost*>(self);
    // The input method sees presses and releases first. Text it produces arrives through onCommit,
    // and Return or Backspace reaches the switch only when it did not consume the key, for
    // instance to edit a composition.
    if (gtk_im_context_filter_keypress(me->im_, event)) return TRUE;
    if (event->type != GDK_KEY_PRESS) return FALSE;
    switch (event->keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
            return UIKeyboard::pressReturn() ? TRUE : FALSE;
        case GDK_KEY_BackSpace:
            return UIKeyboard::pressDelete() ? TRUE : FALSE;
        default:
            return FALSE;
    }
}

void GtkHost::onCommit(GtkIMContext*, const gchar* text, gpointer) {
    if (text != nullptr) UIKeyboard::type(text);
}

bool GtkHost::writePng(const std::string& path) {
    if (window_ == nullptr || gtk_widget_get_window(window_) == nullptr) return false;
    // The view tree drawn now, as the next present would show it: the window
    // paints its presents on GTK's frame clock, which lags behind while the
    // main thread is busy (a playing video presents every picture), so what
    // the display holds may be frames old or still the first black frame. A
    // GL view draws the picture last read back from its layer where it sits.
    const auto screen = UIScreen::mainScreen();
    // This is a real present: it replaces frame_, counts in presents_ and queues a redraw.
    if (screen && !screen->windows().empty()) {
        if (const auto now = UIImage::imageWithScreen(*screen)) {
            present(*screen, now->pixelData(), now->pixelWidth(), now->pixelHeight(), now->pixelStride());
        }
    }
    // The window drawn off screen: the drawing with the native children
    // (web views) above it.
    const int w = gtk_widget_get_allocated_width(window_), h = gtk_widget_get_allocated_height(window_);
    if (w <= 0 || h <= 0) return false;
    // RGB24 has no alpha, so the picture comes out opaque.
    cairo_surface_t* shot = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(shot);
    // Draws at once, without waiting for the frame clock; the area's onDraw runs inside this call
    // and paints the frame just presented.
    gtk_widget_draw(window_, cr);
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(shot, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(shot);
    return ok;
}
