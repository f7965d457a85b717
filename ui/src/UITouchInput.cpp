/*
 * Turns raw screen points into touches and sends them to windows. begin picks the window and view,
 * and the touch keeps both for its later move, end or cancel calls, wherever the point goes. The
 * shared g_last record links one finished touch to the next so that repeated taps can be counted.
 */
#include "ui/UITouchInput.h"

#include <cmath>

#include "platform/run_loop.h"
#include "ui/UIEvent.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"

namespace {
constexpr double kMultiTapInterval = 0.35;
constexpr CGFloat kMultiTapDistance = 20;

struct LastTap {
    bool valid = false;
    double time = 0;
    CGPoint point{};
    unsigned count = 0;
};
LastTap g_last;

void send(const std::shared_ptr<UITouch>& touch) {
    auto window = touch->window();
    if (!window) return;
    touch->setTimestamp(RunLoop::main().now());
    // The event lives on the stack, so receivers must not keep its address after sendEvent
    // returns.
    UIEvent event(UITouchSet{touch}, touch->timestamp());
    window->sendEvent(&event);
}
}  // namespace

std::shared_ptr<UITouch> UITouchInput::begin(CGPoint screenPoint, UIScreen* screen) {
    if (!screen) screen = UIScreen::mainScreen().get();
    const auto windows = screen->windows();
    // The last window in the list is tried first; one whose hitTest finds nothing lets the point
    // fall through to the next.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        const auto& window = *it;
        const CGPoint p = window->pointFromSuperview(screenPoint);
        UIView* hit = window->hitTest(p, nullptr);
        if (!hit) continue;
        auto touch = std::make_shared<UITouch>();
        touch->setWindow(window);
        touch->setView(hit->sharedView());
        touch->setPhase(UITouchPhaseBegan);
        touch->setLocationInWindow(p, false);
        const double now = RunLoop::main().now();
        // Time runs from the end of the last touch to the start of this one. After a single tap, a
        // touch 0.3 s later and 10 points away gets count 2; one 0.4 s later starts again at 1.
        const bool again =
            g_last.valid && now - g_last.time <= kMultiTapInterval &&
            std::hypot(screenPoint.x - g_last.point.x, screenPoint.y - g_last.point.y) <= kMultiTapDistance;
        touch->setTapCount(again ? g_last.count + 1 : 1);
        send(touch);
        return touch;
    }
    return nullptr;
}

void UITouchInput::move(const std::shared_ptr<UITouch>& touch, CGPoint screenPoint) {
    if (!touch) return;
    auto window = touch->window();
    if (!window) return;
    touch->setLocationInWindow(window->pointFromSuperview(screenPoint), true);
    touch->setPhase(UITouchPhaseMoved);
    send(touch);
}

void UITouchInput::end(const std::shared_ptr<UITouch>& touch, CGPoint screenPoint) {
    if (!touch) return;
    auto window = touch->window();
    if (!window) return;
    touch->setLocationInWindow(window->pointFromSuperview(screenPoint), true);
    touch->setPhase(UITouchPhaseEnded);
    send(touch);
    g_last = LastTap{true, RunLoop::main().now(), screenPoint, touch->tapCount()};
}

void UITouchInput::cancel(const std::shared_ptr<UITouch>& touch) {
    if (!touch) return;
    touch->setPhase(UITouchPhaseCancelled);
    send(touch);
    // A cancelled touch breaks the series, so the next one counts as a first tap.
    g_last = LastTap{};
}

void UITouchInput::reset() { g_last = LastTap{}; }
