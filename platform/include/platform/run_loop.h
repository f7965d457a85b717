// The main thread's run loop: work handed to the main thread, timers and
// delayed performs, run in passes.
//
// One pass runs, in this order: every perform-on-main that was queued before
// the pass began (first in, first out), then every timer and delayed perform
// that was due when the pass began and was scheduled before it (earliest fire
// time first; equal times in the order they were scheduled). Work queued or
// scheduled during a pass, even with no delay, runs in a later pass, also when
// it was queued from the main thread itself.
//
// The clock is the monotonic clock, or for tests a virtual clock that stands
// still until advance() moves it: runUntilIdle() runs everything that is due
// now, advance(seconds) steps the clock through every fire time up to the new
// time and runs what falls due at each step.
//
// performOnMain may be called from any thread. Timers and delayed performs
// belong to the main thread: schedule, cancel and invalidate them there.
//
// Modes: the loop runs in the default mode or, while a control tracks a
// finger, in the tracking mode. Timers and delayed performs belong to the
// default mode and wait while the loop tracks; a timer added for the common
// modes fires in both. Performs on main run in every mode.
//
// Host hooks: a host that owns the process's event loop (the desktop window)
// sets a wake handler, asks nextFireTime() when to run, and runs runPass().
// Pass observers run at the end of every pass (the UI lays out and draws
// there); setNeedsPass() asks for a pass when only an observer has work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class NSTimer;

enum class RunLoopMode { Default, Tracking, Common };

class RunLoop {
  public:
    // The process's main run loop; the thread that first asks for it is the
    // main thread until setMainThread says otherwise.
    static RunLoop& main();

    RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    ~RunLoop();

    // Seconds on the loop's clock (monotonic; the virtual clock starts at 0).
    double now() const;
    // Switches the virtual clock on or off; the virtual time restarts at 0.
    // Meant for tests, with nothing scheduled (see reset).
    void useVirtualClock(bool on);
    bool usesVirtualClock() const;

    bool isMainThread() const;
    void setMainThread();

    // Runs the work on the main thread in a later pass. Any thread.
    void performOnMain(std::function<void()> work);

    // Calls target's selector with the parameter after the delay (negative
    // counts as 0), in a later pass; target and parameter are kept until then.
    void performAfterDelay(std::shared_ptr<NSObject> target, std::string selector, Value param, double delay);
    // Cancels the delayed performs of a target, or only those of one selector
    // whose parameter equals the one given.
    void cancelPerforms(const NSObject* target);
    void cancelPerforms(const NSObject* target, std::string_view selector, const Value& param);

    // Runs passes until no work is queued and no timer or delayed perform
    // that was due when the call began is left; the number of items run. Stops
    // after 100,000 passes (work that keeps queueing itself) with a warning.
    size_t runUntilIdle();
    // Virtual clock only (false otherwise): moves the clock forward by the
    // seconds, stopping at each fire time on the way to run what is due.
    bool advance(double seconds);
    // Runs passes and waits for queued work (and, on the monotonic clock, for
    // timers) until done() holds, stop() is called or the time-out in real
    // seconds passes; whether done() held.
    bool runUntil(const std::function<bool()>& done, double timeout_seconds);
    // Runs until stop() (any thread).
    void run();
    void stop();

    // Runs one pass and then the pass observers; the number of items run.
    size_t runPass();
    // Called, on the thread that queued it and outside the loop's lock, each
    // time work is queued, a timer or delayed perform is scheduled or a pass
    // is asked for. Null removes it. Any thread.
    void setWakeHandler(std::function<void()> handler);
    // When a pass next has work, on the loop's clock: now while performs are
    // queued or a pass is asked for, else the earliest fire time that runs in
    // the current mode; nullopt when nothing waits.
    std::optional<double> nextFireTime() const;

    // Observers called on the main thread at the end of every pass, in the
    // order they were added; they stay across reset().
    uint64_t addPassObserver(std::function<void()> observer);
    void removePassObserver(uint64_t id);
    // Asks for a pass although nothing is queued (an observer has work). Any thread.
    void setNeedsPass();

    // The mode the loop runs in (Default or Tracking; Common counts as Default).
    void setMode(RunLoopMode mode);
    RunLoopMode currentMode() const;
    // Schedules a timer made with timerWithTimeInterval, or moves a scheduled
    // one to the mode: Common lets it fire while the loop tracks.
    void addTimer(const std::shared_ptr<NSTimer>& timer, RunLoopMode mode);

    // Drops every queued perform, timer and delayed perform (timers become
    // invalid), sets the virtual clock back to 0 and the mode to Default. For tests.
    void reset();
    // Queued performs plus scheduled timers and delayed performs.
    size_t pendingCount() const;

  private:
    friend class NSTimer;

    struct Scheduled {
        std::shared_ptr<NSTimer> timer;
        std::shared_ptr<NSObject> target;
        std::string selector;
        Value param;
    };
    using Key = std::pair<int64_t, uint64_t>;  // fire time in nanoseconds, schedule order

    int64_t nowNs() const;
    int64_t nowNsLocked() const;
    void addTimer(const std::shared_ptr<NSTimer>& timer, int64_t fire_ns);
    void removeTimer(const NSTimer* timer);
    void rescheduleTimer(const std::shared_ptr<NSTimer>& timer, int64_t fire_ns);
    size_t runOnePass();
    void runPassObservers();
    bool readyLocked(int64_t now_ns) const;
    bool runsInModeLocked(const Scheduled& s) const;
    // The first scheduled entry that runs in the current mode.
    std::map<Key, Scheduled>::const_iterator firstRunnableLocked() const;
    void wakeHost();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> performs_;
    std::map<Key, Scheduled> scheduled_;
    uint64_t next_seq_ = 1;
    bool virtual_clock_ = false;
    int64_t virtual_now_ns_ = 0;
    std::chrono::steady_clock::time_point epoch_;
    std::thread::id main_thread_;
    std::atomic<bool> stop_{false};
    bool pass_requested_ = false;
    RunLoopMode mode_ = RunLoopMode::Default;
    std::shared_ptr<std::function<void()>> wake_handler_;
    std::vector<std::pair<uint64_t, std::shared_ptr<std::function<void()>>>> pass_observers_;
    uint64_t next_observer_id_ = 1;
};

// A timer of the main run loop. It fires after its interval (at least 0.1 ms)
// and, when it repeats, again every interval after its previous fire time
// (fire times missed while the loop was busy are skipped). It keeps its target
// or block until it is invalidated; a one-shot timer invalidates itself after
// it has fired.
class NSTimer : public NSObject {
    struct Token {};

  public:
    // Calls target's selector with the timer itself as the parameter.
    static std::shared_ptr<NSTimer> scheduledTimerWithTimeInterval(double interval, std::shared_ptr<NSObject> target,
                                                                   std::string selector, Value userInfo, bool repeats);
    // Calls the block with the timer.
    static std::shared_ptr<NSTimer> scheduledTimerWithTimeInterval(double interval, bool repeats,
                                                                   std::function<void(NSTimer&)> block);
    // A block timer that is not scheduled yet: RunLoop::addTimer schedules it.
    static std::shared_ptr<NSTimer> timerWithTimeInterval(double interval, bool repeats,
                                                          std::function<void(NSTimer&)> block);

    NSTimer(Token, int64_t interval_ns, bool repeats, Value userInfo);

    // Stops the timer for good and lets go of its target or block.
    void invalidate();
    bool isValid() const { return valid_.load(std::memory_order_acquire); }
    // Fires now; the schedule of a repeating timer is unchanged, a one-shot
    // timer is invalidated.
    void fire();
    // The interval in seconds (0 for a one-shot timer).
    double timeInterval() const;
    // Next fire time on the run loop's clock, in seconds.
    double fireDate() const;
    // Moves the next fire time of a scheduled, valid timer (main thread): a
    // time already past fires at the next pass, kDistantFuture holds it
    // until the fire date is set again. A repeating timer goes on every
    // interval from there.
    void setFireDate(double seconds);
    static constexpr double kDistantFuture = 1e9;
    const Value& userInfo() const { return userInfo_; }

  private:
    friend class RunLoop;
    void invoke();

    const int64_t interval_ns_;
    const bool repeats_;
    const Value userInfo_;
    std::shared_ptr<NSObject> target_;
    std::string selector_;
    std::shared_ptr<std::function<void(NSTimer&)>> block_;
    std::atomic<bool> valid_{true};
    std::atomic<int64_t> fire_ns_{0};
    std::atomic<bool> common_modes_{false};
    bool scheduled_once_ = false;
};
