// The view tree in one phone-sized GTK 3 window: the main screen's frames are
// shown in a drawing area of its points times its scale, a click is a tap and
// a drag a pan, the wheel scrolls, and the input method's text goes to the
// first responder. Native children (the web view) sit above the drawing in a
// fixed container, at their views' frames.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "ui/UIHost.h"
#include "ui/WebViewBackend.h"

class RunLoopSource;
class UITouch;

class GtkHost final : public UIHost, public std::enable_shared_from_this<GtkHost> {
  public:
    // Opens the window for the main screen; GTK must be started.
    explicit GtkHost(const std::string& title);
    ~GtkHost() override;
    GtkHost(const GtkHost&) = delete;
    GtkHost& operator=(const GtkHost&) = delete;

    // Makes this the current host, runs the application's run loop as a GLib
    // source and installs the WebKitGTK engine for web views.
    void install();
    // The program's start: the run loop on this thread and the real clock, a
    // main screen of 320 x 480 points at scale 2, and an installed host whose
    // window has the title. GTK must be started.
    static std::shared_ptr<GtkHost> openMainWindow(const std::string& title);

    void createSurface(const UIScreen& screen, int widthPx, int heightPx) override;
    void present(const UIScreen& screen, const uint8_t* pixels, int widthPx, int heightPx, int stride) override;
    void placeNativeChild(const UIView& view, CGRect frameInScreen) override;
    void removeNativeChild(const UIView& view) override;

    GtkWidget* window() const { return window_; }
    GtkFixed* container() const { return GTK_FIXED(fixed_); }
    double scale() const { return scale_; }
    // Frames shown so far.
    unsigned long presents() const { return presents_; }
    // Times the window was drawn on the display (exposed).
    unsigned long draws() const { return draws_; }
    // Writes what the window shows (the drawing and the native children) as
    // PNG; the drawing is the view tree as it is now, which the window then
    // shows too (a present), not whatever frame the display last painted.
    bool writePng(const std::string& path);
    // A web engine placed in this window.
    std::unique_ptr<WebViewBackend> makeWebBackend();

  private:
    static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean onButton(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean onMotion(GtkWidget*, GdkEventMotion* event, gpointer self);
    static gboolean onScroll(GtkWidget*, GdkEventScroll* event, gpointer self);
    static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer self);
    static void onCommit(GtkIMContext*, const gchar* text, gpointer self);

    GtkWidget* window_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    GtkWidget* area_ = nullptr;
    GtkIMContext* im_ = nullptr;
    cairo_surface_t* frame_ = nullptr;
    double scale_ = 1;
    unsigned long presents_ = 0;
    unsigned long draws_ = 0;
    std::shared_ptr<UITouch> touch_;
    std::unique_ptr<RunLoopSource> source_;
};
