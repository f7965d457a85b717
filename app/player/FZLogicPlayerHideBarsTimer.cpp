/*
 * Runs a repeating countdown on the main run loop and passes each firing to the delegate. Holding
 * and restarting just move the fire date, so one timer serves from start to close.
 */
#include "player/FZLogicPlayerHideBarsTimer.h"

#include "platform/run_loop.h"

FZLogicPlayerHideBarsTimer::~FZLogicPlayerHideBarsTimer() {
    if (hideBarsTimer) hideBarsTimer->invalidate();
}

void FZLogicPlayerHideBarsTimer::start() {
    if (hideBarsTimer) return;
    // The timer's block holds a weak reference, since a strong one would form a cycle with
    // hideBarsTimer and keep the destructor from running.
    std::weak_ptr<NSObject> weak = weak_from_this();
    hideBarsTimer = NSTimer::timerWithTimeInterval(kInterval, true, [weak](NSTimer&) {
        if (auto self = std::static_pointer_cast<FZLogicPlayerHideBarsTimer>(weak.lock())) self->hideBarsTimerProc();
    });
    RunLoop::main().addTimer(hideBarsTimer, RunLoopMode::Default);
}

void FZLogicPlayerHideBarsTimer::pause() {
    if (hideBarsTimer) hideBarsTimer->setFireDate(NSTimer::kDistantFuture);
}

void FZLogicPlayerHideBarsTimer::reclock() {
    if (hideBarsTimer) hideBarsTimer->setFireDate(RunLoop::main().now() + kInterval);
}

void FZLogicPlayerHideBarsTimer::close() {
    if (!hideBarsTimer) return;
    hideBarsTimer->invalidate();
    hideBarsTimer.reset();
}

void FZLogicPlayerHideBarsTimer::hideBarsTimerProc() {
    if (auto d = delegate.lock()) d->timerFiredToHide();
}
