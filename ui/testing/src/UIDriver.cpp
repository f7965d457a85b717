/*
 * Plays a person's touches and typing against the real window tree, on the main run loop. A tap by
 * text finds the view, whyNotTappable checks that its centre can be reached, and tapAt sends the
 * touch through UITouchInput. The loop is run until idle between the steps, so each one sees the
 * layout and effects of the one before. A touch that was delivered ends with afterTouch, and
 * typing goes to whichever responder is first at that moment.
 */
#include "ui_testing/UIDriver.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <typeinfo>

#include "platform/run_loop.h"
#include "render/renderer.h"
#include "ui/UIHost.h"
#include "ui/UIKeyInput.h"
#include "ui/UIScreen.h"
#include "ui/UITouchInput.h"
#include "ui/UIView.h"
#include "ui/UIWindow.h"
#include "ui_pass.h"

namespace {

// Names a view in failure messages, with its text and tag only when it has them, such as "OK" tag
// 3 (0,0 100x44) after the type name. The view must not be null.
std::string describe(const UIView* view) {
    std::ostringstream out;
    out << typeid(*view).name();
    const std::string text = view->accessibilityLabel();
    if (!text.empty()) out << " \"" << text << "\"";
    if (view->tag() != 0) out << " tag " << view->tag();
    const CGRect f = view->frame();
    out << " (" << f.origin.x << "," << f.origin.y << " " << f.size.width << "x" << f.size.height << ")";
    return out.str();
}

// Depth first, front to back: the last match in drawing order wins.
UIView* findIn(UIView* view, const std::string& text) {
    // Skips the whole subtree. The limit of 0.01 matches whyNotTappable, so a view found here does
    // not fail there for being transparent.
    if (view->isHidden() || view->alpha() < 0.01) return nullptr;
    const auto& subs = view->subviews();
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
        // A control showing the text through its own label answers for it.
        if (UIView* found = findIn(it->get(), text)) return view->accessibilityLabel() == text ? view : found;
    }
    if (view->accessibilityLabel() == text) return view;
    return nullptr;
}

}  // namespace

UIWindow* UIDriver::searchWindow() {
    if (UIWindow* key = UIWindow::keyWindow(); key && !key->isHidden()) return key;
    const auto windows = UIWindow::visibleWindows();
    return windows.empty() ? nullptr : windows.back().get();
}

UIDriver::UIDriver() = default;
UIDriver::~UIDriver() = default;

void UIDriver::reset() {
    // Run outside ctest, the tests still get the pinned fonts (before the first font is loaded).
    setenv("FONTCONFIG_FILE", UI_TESTING_FONTS_CONF, 0);
    RunLoop& loop = RunLoop::main();
    // Clearing the loop comes first, so work left over from the previous test cannot run during
    // the steps below; the last line runs what those steps queued themselves.
    loop.reset();
    loop.setMainThread();
    loop.useVirtualClock(true);
    if (UIResponder* first = UIResponder::currentFirstResponder()) first->resignFirstResponder();
    UIWindow::resetAll();
    UITouchInput::reset();
    for (const auto& screen : UIScreen::screens()) {
        if (screen != UIScreen::mainScreen()) UIScreen::detachExternalScreen(screen);
    }
    UIScreen::configureMainScreen(CGSize{320, 480}, 2);
    UIScreen::setStatusBarHidden(false);
    UIHost::setCurrent(nullptr);
    UIView::setAnimationsEnabled(true);
    loop.runUntilIdle();
}

void UIDriver::runUntilIdle() { RunLoop::main().runUntilIdle(); }

void UIDriver::advance(double seconds) { RunLoop::main().advance(seconds); }

// Checks from the plainest reason to the subtlest, so the message names the actual obstacle: no
// window, hidden, transparent, touches disabled above it, off screen, covered. The point is filled
// in once the centre is known, even if the view then turns out to be off screen or covered.
std::string UIDriver::whyNotTappable(const UIView* view, CGPoint* point) {
    if (!view) return "there is no view";
    UIWindow* window = view->window();
    if (!window) return describe(view) + " is not in a window";
    if (window->isHidden()) return describe(view) + " is in a hidden window";
    for (const UIView* v = view; v; v = v->superviewPtr()) {
        if (v->isHidden()) return describe(view) + (v == view ? " is hidden" : " is inside a hidden " + describe(v));
        if (v->alpha() < 0.01) {
            return describe(view) + (v == view ? " is transparent" : " is inside a transparent " + describe(v));
        }
    }
    // Starts at the superview: a view that itself takes no touches may still pass them on, which
    // is settled after the hit test.
    for (const UIView* v = view->superviewPtr(); v; v = v->superviewPtr()) {
        if (!v->isUserInteractionEnabled())
            return describe(view) + " is inside " + describe(v) + " that takes no touches";
    }
    const CGRect b = view->bounds();
    const CGPoint inWindow = view->convertPointToView(CGPoint{CGRectGetMidX(b), CGRectGetMidY(b)}, window);
    const CGPoint onScreen = window->pointToSuperview(inWindow);
    if (point) *point = onScreen;
    auto screen = window->screen();
    if (!CGRectContainsPoint(screen->bounds(), onScreen)) {
        std::ostringstream out;
        out << describe(view) << " is off screen (centre at " << onScreen.x << "," << onScreen.y << ")";
        return out.str();
    }
    // What a finger there would touch: the frontmost window that takes it.
    const auto windows = screen->windows();
    UIView* hit = nullptr;
    // The last window is the frontmost, so the search runs backwards and stops at the first window
    // that takes the point.
    for (auto it = windows.rbegin(); it != windows.rend() && !hit; ++it) {
        hit = (*it)->hitTest((*it)->pointFromSuperview(onScreen), nullptr);
    }
    if (!hit) return describe(view) + " takes no touches at its centre";
    // A subview taking the touch counts as the view being touched, as with a label inside a
    // button.
    if (hit == view || hit->isDescendantOfView(view)) return "";
    // A view that takes no touches itself passes them to what holds it.
    if (view->isDescendantOfView(hit)) {
        // The touch landed on an ancestor. That is fine if the view, or something between the two,
        // has touches disabled: tapping a plain label in a row reaches the row. If all of them
        // take touches, something else is wrong and the tap is refused.
        bool passes = false;
        for (const UIView* v = view; v && v != hit; v = v->superviewPtr()) {
            if (!v->isUserInteractionEnabled()) passes = true;
        }
        if (passes) return "";
    }
    return describe(view) + " is covered at its centre by " + describe(hit);
}

bool UIDriver::tap(const UIView* view) {
    // Pending layout has to finish first, or the centre would be computed from old frames.
    runUntilIdle();
    CGPoint point{};
    const std::string why = whyNotTappable(view, &point);
    if (!why.empty()) {
        ADD_FAILURE() << "cannot tap: " << why;
        return false;
    }
    return tapAt(point);
}

UIView* UIDriver::findText(const std::string& text) {
    UIWindow* window = searchWindow();
    if (!window) return nullptr;
    return findIn(window, text);
}

bool UIDriver::tap(const std::string& text) {
    runUntilIdle();
    UIView* view = findText(text);
    if (!view) {
        ADD_FAILURE() << "cannot tap: no visible view shows \"" << text << "\" in the key window";
        return false;
    }
    return tap(view);
}

bool UIDriver::tapAt(CGPoint screenPoint) {
    auto touch = UITouchInput::begin(screenPoint);
    if (!touch) {
        ADD_FAILURE() << "cannot tap: nothing takes a touch at " << screenPoint.x << "," << screenPoint.y;
        return false;
    }
    // The effects of the touch going down take place before the finger lifts.
    runUntilIdle();
    UITouchInput::end(touch, screenPoint);
    runUntilIdle();
    afterTouch();
    return true;
}

bool UIDriver::drag(CGPoint from, CGPoint to, int steps, double duration) {
    runUntilIdle();
    auto touch = UITouchInput::begin(from);
    if (!touch) {
        ADD_FAILURE() << "cannot drag: nothing takes a touch at " << from.x << "," << from.y;
        return false;
    }
    runUntilIdle();
    if (steps < 1) steps = 1;
    for (int i = 1; i <= steps; ++i) {
        // Time moves before the finger does. From x 0 to 100 in 10 steps over 0.3 seconds, the
        // third step is at 0.09 seconds and x 30, and the last one arrives at the end point.
        advance(duration / steps);
        const double f = static_cast<double>(i) / steps;
        UITouchInput::move(touch, CGPoint{from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f});
        runUntilIdle();
    }
    UITouchInput::end(touch, to);
    runUntilIdle();
    afterTouch();
    return true;
}

bool UIDriver::press(const UIView* view, double seconds) {
    runUntilIdle();
    CGPoint point{};
    const std::string why = whyNotTappable(view, &point);
    if (!why.empty()) {
        ADD_FAILURE() << "cannot press: " << why;
        return false;
    }
    auto touch = UITouchInput::begin(point);
    if (!touch) return false;
    // The clock moves while the finger is still down, so timers that wait for a long hold can fire
    // before the lift.
    advance(seconds);
    UITouchInput::end(touch, point);
    runUntilIdle();
    afterTouch();
    return true;
}

std::string UIDriver::snapshot(const std::string& name) {
    runUntilIdle();
    const char* dir = std::getenv("NIMBERA_UI_SNAPSHOT_DIR");
    if (!dir || !*dir) return "";
    std::string file = name;
    if (file.size() < 4 || file.compare(file.size() - 4, 4, ".png") != 0) file += ".png";
    // Separators become underscores, so the file stays directly in the directory: a/b is written
    // as a_b.png.
    for (char& c : file) {
        if (c == '/' || c == '\\') c = '_';
    }
    std::error_code ec;
    // The error is not looked at here; a directory that could not be made shows up as a failed
    // write below.
    std::filesystem::create_directories(dir, ec);
    const std::string path = (std::filesystem::path(dir) / file).string();
    // Renders a surface of its own without going through the host, so a snapshot also works with
    // the null host that reset() installs.
    ui_pass::layoutWindows();
    cairo_surface_t* surface = ui_render::renderScreen(*UIScreen::mainScreen());
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        ADD_FAILURE() << "cannot write " << path << ": " << cairo_status_to_string(status);
        return "";
    }
    return path;
}

bool UIDriver::type(const std::string& text) {
    runUntilIdle();
    size_t i = 0;
    while (i < text.size()) {
        // Looked up again for each character, because the one before may have moved the focus. If
        // the focus is lost midway, the characters already typed stay and the message shows the
        // rest.
        auto* input = dynamic_cast<UIKeyInput*>(UIResponder::currentFirstResponder());
        if (!input) {
            ADD_FAILURE() << "cannot type \"" << text.substr(i) << "\": no text input is first responder";
            return false;
        }
        // One UTF-8 character at a time.
        size_t len = 1;
        // The lead byte tells the length of the character: 0xC3 starts one of 2 bytes, 0xE2 one of
        // 3 and 0xF0 one of 4. The length is then capped at what is left of the text, so a
        // character cut short at the end does not run past it.
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xf0) {
            len = 4;
        } else if (lead >= 0xe0) {
            len = 3;
        } else if (lead >= 0xc0) {
            len = 2;
        }
        len = std::min(len, text.size() - i);
        const std::string ch = text.substr(i, len);
        if (ch == "\b") {
            input->deleteBackward();
        } else {
            input->insertText(ch);
        }
        i += len;
        runUntilIdle();
    }
    return true;
}
