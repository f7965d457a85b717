// FZLogicPlayerHideBarsTimer: the ten-second timer after which the player
// screen hides its bars. It runs in the run loop's default mode only, so it
// does not fire while a slider tracks a finger. Main thread.
#pragma once

#include <memory>

#include "platform/ns_object.h"

class NSTimer;

class PlayerTimerFiredToHideDelegate {
  public:
    virtual ~PlayerTimerFiredToHideDelegate() = default;
    virtual void timerFiredToHide() = 0;
};

class FZLogicPlayerHideBarsTimer : public NSObject {
  public:
    static constexpr double kInterval = 10.0;

    FZLogicPlayerHideBarsTimer() = default;
    ~FZLogicPlayerHideBarsTimer() override;

    // A repeating 10-second timer in the default mode, when none exists.
    void start();
    // Fire date in the far future, when a timer exists.
    void pause();
    // Fire date 10 seconds from now, when a timer exists.
    void reclock();
    // Invalidates and drops the timer, when one exists.
    void close();
    // Tells the delegate.
    void hideBarsTimerProc();

    void setDelegate(const std::shared_ptr<PlayerTimerFiredToHideDelegate>& d) { delegate = d; }
    std::weak_ptr<PlayerTimerFiredToHideDelegate> delegate;
    std::shared_ptr<NSTimer> hideBarsTimer;
};
