// QECTimer: timers that call plain functions on the main run loop, one of the
// framework object's services switched on by number (4). A timer is named by
// a caller-chosen unsigned id and calls its function with that id and the
// caller's user data (not owned). Callers reach it through
// QECommonKits::setTimer / killTimer, which do nothing while the service is
// off. Main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/ns_object.h"

class NSTimer;

// The timer's function: the timer id and the user data given when it was set.
typedef void (*QECTimerProc)(uint64_t timerId, void* pUserData);

class QECTimer : public NSObject {
  public:
    QECTimer() = default;
    ~QECTimer() override;

    // Kills a timer of the same id, then schedules a new one on the current
    // run loop: after the interval (seconds) it calls the function, again
    // every interval when it repeats. A one-shot timer is gone before its
    // function runs, so the function may set the same id again.
    void setTimer(uint64_t timerId, double interval, bool repeats, QECTimerProc pCFunc, void* pUserData);
    // Stops and forgets the id's timer; an id that is not set is ignored.
    void killTimer(uint64_t timerId);

    // Whether a timer of the id is set.
    bool hasTimer(uint64_t timerId) const;

  private:
    // The platform timer's action (not for callers).
    void timerProc(const std::shared_ptr<NSTimer>& timer, uint64_t timerId, bool repeats, QECTimerProc pCFunc,
                   void* pUserData);

    // Key: the id as unsigned decimal text. Made with the first timer.
    std::unique_ptr<std::map<std::string, std::shared_ptr<NSTimer>>> _dictTimers;
};
