// Groups layer changes. With actions disabled, changes take no implicit
// animation. The completion block runs on the main run loop once every
// animation added inside the transaction has finished (in a later pass when
// there was none).
#pragma once

#include <functional>

class CATransaction {
  public:
    static void begin();
    static void commit();
    static bool disableActions();
    static void setDisableActions(bool on);
    static double animationDuration();
    static void setAnimationDuration(double seconds);
    static void setCompletionBlock(std::function<void()> block);

    // Animations report when they end (run-loop time) to the open transactions.
    static void noteAnimationEnd(double endTime);
};
