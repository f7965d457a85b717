// Touches from the outside world (the desktop host's mouse, the test driver)
// into the windows: a touch begins in the frontmost visible window whose
// hit test finds a view at the point, on the view found, and its moves and
// end go to the same view. Points are in screen points of the main screen.
// Taps within 0.35 s and 20 points of the previous one count up tapCount.
#pragma once

#include <memory>

#include "ui/CGGeometry.h"
#include "ui/UITouch.h"

class UIScreen;

class UITouchInput {
  public:
    // Null when no window takes a touch at the point.
    static std::shared_ptr<UITouch> begin(CGPoint screenPoint, UIScreen* screen = nullptr);
    static void move(const std::shared_ptr<UITouch>& touch, CGPoint screenPoint);
    static void end(const std::shared_ptr<UITouch>& touch, CGPoint screenPoint);
    static void cancel(const std::shared_ptr<UITouch>& touch);
    // Forgets the tap count history (fresh tests).
    static void reset();
};
