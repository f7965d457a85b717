// Drives the screens as a person would, for tests. Every call runs the main
// run loop until idle afterwards, so the tree is laid out and what the touch
// caused has happened. Failures (a view that is hidden, off screen or
// covered at its centre; no view showing a text) are GoogleTest failures
// with the reason, and the call answers false.
//
// reset() gives a fresh environment: an empty run loop on the virtual clock
// (time 0), no visible windows and no key window, no first responder, a
// 320x480 main screen at scale 2 and no other screen, the null host,
// animations enabled.
#pragma once

#include <memory>
#include <string>

#include "ui/CGGeometry.h"

class UIView;
class UIWindow;

class UIDriver {
  public:
    UIDriver();
    virtual ~UIDriver();

    static void reset();

    // A tap at the view's centre, delivered through hit testing.
    bool tap(const UIView* view);
    bool tap(const std::shared_ptr<UIView>& view) { return tap(view.get()); }
    // A tap on the frontmost view of the key window whose visible text
    // (accessibilityLabel: a label's text, a button's title) is the text.
    bool tap(const std::string& text);
    bool tap(const char* text) { return tap(std::string(text)); }
    // A tap at a screen point (no checks but that something takes it).
    bool tapAt(CGPoint screenPoint);
    // Touch down at from, moves over steps over the duration (advancing the
    // virtual clock), lift at to; screen points.
    bool drag(CGPoint from, CGPoint to, int steps = 10, double duration = 0.3);
    // A finger held still at the view's centre for the seconds.
    bool press(const UIView* view, double seconds);
    // Types the text as the keyboard would: one character at a time into the
    // first responder's insertText (UIKeyInput), so its vetoes run; "\n" is
    // the return key, "\b" a backspace. Fails when no text input is first responder.
    bool type(const std::string& text);
    // Taps the row of the frontmost table of the key window, scrolling it
    // into view first (defined with the table views).
    bool choose(long row, long section = 0);
    // Moves the virtual clock, running what falls due.
    void advance(double seconds);
    // Runs the main loop until nothing is due.
    void runUntilIdle();
    // Writes the main screen as PNG into $NIMBERA_UI_SNAPSHOT_DIR (if set);
    // ".png" is added when missing. The path written, or "".
    std::string snapshot(const std::string& name);

    // The frontmost view of the key window that shows the text (null if none).
    static UIView* findText(const std::string& text);
    // Why a person could not tap the view at its centre ("" when they can);
    // the screen point of its centre in *point.
    static std::string whyNotTappable(const UIView* view, CGPoint* point);

    // The window the text search looks in: the key window, else the frontmost visible one.
    static UIWindow* searchWindow();

  protected:
    // Called after every touch sequence the driver made (a derived driver's hook).
    virtual void afterTouch() {}
};
