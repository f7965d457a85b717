// Work for later on the main run loop: the one way the controllers, alerts
// and bars time their transitions, so the virtual clock of a test drives them.
#pragma once

#include <functional>
#include <memory>

#include "platform/run_loop.h"

// Runs the work once after the seconds (a later pass, also for 0).
inline std::shared_ptr<NSTimer> uiAfter(double seconds, std::function<void()> work) {
    return NSTimer::scheduledTimerWithTimeInterval(seconds, false, [work = std::move(work)](NSTimer&) { work(); });
}

// The length of the platform's standard transitions.
inline constexpr double kUITransitionDuration = 0.35;
