/*
 * Runs queued functions, delayed selector calls and timers, one pass at a time. Immediate work
 * waits in performs_ in the order queued, while timers and delayed calls wait in scheduled_,
 * sorted by due time and then by sequence number. A pass takes what was there when it began, runs
 * it with mutex_ released, and finishes with the pass observers; what the callbacks add is left
 * for a later pass. Time comes from the steady clock or from a virtual clock that moves only
 * through advance. NSTimer keeps its own callback and validity, and relies on the main loop for
 * its place in the schedule.
 */
#include "platform/run_loop.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "platform/log.h"

namespace {

constexpr size_t kMaxPasses = 100000;
// The floor also keeps the interval above zero, since runOnePass divides by it.
constexpr int64_t kMinTimerIntervalNs = 100000;  // 0.1 ms

// Turns 0.25 into 250000000. Negative values and NaN give 0, meaning due now. Very long times are
// capped at 1e18, well below the int64_t limit of about 9.2e18, so adding the current time does
// not overflow.
int64_t seconds_to_ns(double seconds) {
    if (!(seconds > 0)) return 0;  // also NaN
    if (seconds > 1e9) return static_cast<int64_t>(1e18);
    return std::llround(seconds * 1e9);
}

}  // namespace

// The main loop lives to the very end of the process: objects held by other
// statics (a program's root window, a host) unregister from it as they die.
RunLoop& RunLoop::main() {
    static auto* loop = new RunLoop;
    return *loop;
}

// The thread that first asks for the loop counts as the main thread until setMainThread is called.
RunLoop::RunLoop() : epoch_(std::chrono::steady_clock::now()), main_thread_(std::this_thread::get_id()) {}

RunLoop::~RunLoop() = default;

// The caller holds mutex_. The result is time since the loop was made, not a calendar time.
int64_t RunLoop::nowNsLocked() const {
    if (virtual_clock_) return virtual_now_ns_;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch_).count();
}

int64_t RunLoop::nowNs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nowNsLocked();
}

double RunLoop::now() const { return static_cast<double>(nowNs()) / 1e9; }

void RunLoop::useVirtualClock(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    virtual_clock_ = on;
    // Virtual time restarts at zero with each call. Entries already scheduled keep their due
    // times, so switch clocks before scheduling.
    virtual_now_ns_ = 0;
}

bool RunLoop::usesVirtualClock() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return virtual_clock_;
}

bool RunLoop::isMainThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::this_thread::get_id() == main_thread_;
}

void RunLoop::setMainThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    main_thread_ = std::this_thread::get_id();
}

void RunLoop::performOnMain(std::function<void()> work) {
    if (!work) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        performs_.push_back(std::move(work));
    }
    // Waking happens after the lock is released, because wakeHost takes mutex_ itself and the
    // host's handler may call back into the loop.
    wake_.notify_all();
    wakeHost();
}

void RunLoop::performAfterDelay(std::shared_ptr<NSObject> target, std::string selector, Value param, double delay) {
    if (!target) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The sequence number makes keys unique and keeps calls due at the same nanosecond in the
        // order they were scheduled. A zero delay still waits for a pass.
        const Key key{nowNsLocked() + seconds_to_ns(delay), next_seq_++};
        scheduled_.emplace(key, Scheduled{nullptr, std::move(target), std::move(selector), std::move(param)});
    }
    wake_.notify_all();
    wakeHost();
}

void RunLoop::cancelPerforms(const NSObject* target) {
    std::vector<Scheduled> dropped;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = scheduled_.begin(); it != scheduled_.end();) {
        // Timers are left alone even when they call the same target; they end through invalidate.
        // Functions in performs_ are not searched either.
        if (!it->second.timer && it->second.target.get() == target) {
            dropped.push_back(std::move(it->second));
            it = scheduled_.erase(it);
        } else {
            ++it;
        }
    }
}

void RunLoop::cancelPerforms(const NSObject* target, std::string_view selector, const Value& param) {
    std::vector<Scheduled> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = scheduled_.begin(); it != scheduled_.end();) {
        const Scheduled& s = it->second;
        // The parameter must compare equal as well, so the same selector scheduled with another
        // parameter stays.
        if (!s.timer && s.target.get() == target && s.selector == selector && s.param == param) {
            dropped.push_back(std::move(it->second));
            it = scheduled_.erase(it);
        } else {
            ++it;
        }
    }
}

void RunLoop::addTimer(const std::shared_ptr<NSTimer>& timer, int64_t fire_ns) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timer->fire_ns_.store(fire_ns, std::memory_order_release);
        // Guarded by mutex_; it tells a timer's first scheduling from later calls and lets
        // rescheduleTimer ignore timers not yet added.
        timer->scheduled_once_ = true;
        scheduled_.emplace(Key{fire_ns, next_seq_++}, Scheduled{timer, nullptr, std::string(), Value()});
    }
    wake_.notify_all();
    wakeHost();
}

// The first call starts the timer one interval from now. For a timer already scheduled, a call
// only changes the modes it runs in and leaves its due time alone.
void RunLoop::addTimer(const std::shared_ptr<NSTimer>& timer, RunLoopMode mode) {
    if (!timer || !timer->isValid()) return;
    timer->common_modes_.store(mode == RunLoopMode::Common, std::memory_order_release);
    bool scheduled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scheduled = timer->scheduled_once_;
    }
    if (!scheduled) {
        addTimer(timer, nowNs() + timer->interval_ns_);
    } else {
        wake_.notify_all();
        wakeHost();
    }
}

void RunLoop::wakeHost() {
    std::shared_ptr<std::function<void()>> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The shared pointer keeps the handler alive during the call even if setWakeHandler
        // replaces it meanwhile.
        handler = wake_handler_;
    }
    if (handler && *handler) (*handler)();
}

void RunLoop::setWakeHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handler) {
        wake_handler_ = std::make_shared<std::function<void()>>(std::move(handler));
    } else {
        wake_handler_.reset();
    }
}

// Pending work or a requested pass gives the current time, and nothing runnable gives nullopt. The
// time of an overdue entry lies in the past, so a host should treat such a value as due now.
std::optional<double> RunLoop::nextFireTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!performs_.empty() || pass_requested_) return static_cast<double>(nowNsLocked()) / 1e9;
    auto it = firstRunnableLocked();
    if (it == scheduled_.end()) return std::nullopt;
    return static_cast<double>(it->first.first) / 1e9;
}

uint64_t RunLoop::addPassObserver(std::function<void()> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_observer_id_++;
    pass_observers_.emplace_back(id, std::make_shared<std::function<void()>>(std::move(observer)));
    return id;
}

// A pass that has already copied its observers may still call this one a last time.
void RunLoop::removePassObserver(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pass_observers_.begin(); it != pass_observers_.end(); ++it) {
        if (it->first == id) {
            pass_observers_.erase(it);
            return;
        }
    }
}

void RunLoop::setNeedsPass() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Several requests before a pass are served by that one pass.
        if (pass_requested_) return;
        pass_requested_ = true;
    }
    wake_.notify_all();
    wakeHost();
}

void RunLoop::setMode(RunLoopMode mode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The loop itself is only ever in Tracking or Default mode; Common describes timers that
        // run in both.
        mode_ = mode == RunLoopMode::Tracking ? RunLoopMode::Tracking : RunLoopMode::Default;
    }
    wake_.notify_all();
    wakeHost();
}

RunLoopMode RunLoop::currentMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

// While tracking, only timers marked as common run, and delayed selector calls wait. Functions in
// performs_ do not pass through this test and run in either mode.
bool RunLoop::runsInModeLocked(const Scheduled& s) const {
    if (mode_ != RunLoopMode::Tracking) return true;
    return s.timer && s.timer->common_modes_.load(std::memory_order_acquire);
}

std::map<RunLoop::Key, RunLoop::Scheduled>::const_iterator RunLoop::firstRunnableLocked() const {
    // The map is sorted by due time, so the first entry allowed in this mode is also the earliest.
    // The caller holds mutex_.
    auto it = scheduled_.begin();
    while (it != scheduled_.end() && !runsInModeLocked(it->second)) ++it;
    return it;
}

size_t RunLoop::runPass() { return runOnePass(); }

void RunLoop::runPassObservers() {
    std::vector<std::shared_ptr<std::function<void()>>> observers;
    {
        // Observers are called from a copy, so they may add or remove observers while it is being
        // walked.
        std::lock_guard<std::mutex> lock(mutex_);
        observers.reserve(pass_observers_.size());
        for (auto& [id, fn] : pass_observers_) observers.push_back(fn);
    }
    for (auto& fn : observers) {
        if (*fn) (*fn)();
    }
}

void RunLoop::removeTimer(const NSTimer* timer) {
    std::vector<Scheduled> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = scheduled_.begin(); it != scheduled_.end();) {
        if (it->second.timer.get() == timer) {
            dropped.push_back(std::move(it->second));
            it = scheduled_.erase(it);
        } else {
            ++it;
        }
    }
}

void RunLoop::rescheduleTimer(const std::shared_ptr<NSTimer>& timer, int64_t fire_ns) {
    std::vector<Scheduled> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A timer that was never added or is no longer valid must not get into the schedule this
        // way.
        if (!timer->scheduled_once_ || !timer->isValid()) return;
        for (auto it = scheduled_.begin(); it != scheduled_.end();) {
            if (it->second.timer.get() == timer.get()) {
                dropped.push_back(std::move(it->second));
                it = scheduled_.erase(it);
            } else {
                ++it;
            }
        }
        timer->fire_ns_.store(fire_ns, std::memory_order_release);
        scheduled_.emplace(Key{fire_ns, next_seq_++}, Scheduled{timer, nullptr, std::string(), Value()});
    }
    wake_.notify_all();
    wakeHost();
}

// The time is passed in so that runUntilIdle can keep asking about its starting moment instead of
// a moving one.
bool RunLoop::readyLocked(int64_t now_ns) const {
    if (!performs_.empty() || pass_requested_) return true;
    auto it = firstRunnableLocked();
    return it != scheduled_.end() && it->first.first <= now_ns;
}

size_t RunLoop::runOnePass() {
    std::deque<std::function<void()>> batch;
    int64_t pass_time;
    uint64_t pass_seq;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Work queued by the functions below lands in the now empty queue and waits for the next
        // pass.
        batch.swap(performs_);
        pass_time = nowNsLocked();
        // Entries scheduled during this pass get this number or a higher one, which the search
        // below uses to leave them out.
        pass_seq = next_seq_;
        // Cleared before any callback runs, so a setNeedsPass made during the pass asks for
        // another one.
        pass_requested_ = false;
    }
    size_t ran = 0;
    for (auto& work : batch) {
        work();
        work = nullptr;  // release what it holds before the next one runs
        ++ran;
    }
    batch.clear();

    // The search starts over for each item because a callback may have cancelled or rescheduled
    // others.
    for (;;) {
        Scheduled item;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = scheduled_.begin();
            // The first entry due at the pass's time that was scheduled before the pass.
            while (it != scheduled_.end() && it->first.first <= pass_time &&
                   (it->first.second >= pass_seq || !runsInModeLocked(it->second)))
                ++it;
            if (it == scheduled_.end() || it->first.first > pass_time) break;
            const int64_t fired_at = it->first.first;
            item = std::move(it->second);
            scheduled_.erase(it);
            // The next firing is scheduled before the callback runs, so a callback that
            // invalidates its timer finds this entry and removes it.
            if (item.timer && item.timer->repeats_) {
                // Next fire time: the first multiple of the interval after now.
                const int64_t interval = item.timer->interval_ns_;
                const int64_t now_ns = nowNsLocked();
                int64_t next = fired_at + interval;
                // Missed firings are merged and the timer keeps its rhythm. With interval 100, due
                // at 1000 and now 1350, next starts at 1100, then (250 / 100 + 1) * 100 adds 300
                // and gives 1400.
                if (next <= now_ns) next += ((now_ns - next) / interval + 1) * interval;
                item.timer->fire_ns_.store(next, std::memory_order_release);
                scheduled_.emplace(Key{next, next_seq_++}, Scheduled{item.timer, nullptr, std::string(), Value()});
            }
        }
        ++ran;
        if (item.timer) {
            item.timer->invoke();
            if (!item.timer->repeats_) item.timer->invalidate();
        } else {
            item.target->performSelector(item.selector, item.param);
        }
    }
    // Observers run at the end of each pass, even when no work was due, and do not count in the
    // result.
    runPassObservers();
    return ran;
}

size_t RunLoop::runUntilIdle() {
    // Timers count when due at the start: a repeating timer whose next fire
    // time has already come again does not keep this call going.
    const int64_t start = nowNs();
    size_t total = 0;
    // The bound stops work that keeps requeueing itself from blocking the caller forever.
    for (size_t pass = 0; pass < kMaxPasses; ++pass) {
        total += runOnePass();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!readyLocked(start)) return total;
    }
    LOG_WARN("runloop", "still busy after %zu passes: work keeps queueing itself", kMaxPasses);
    return total;
}

// Works only with the virtual clock and otherwise returns false. Time moves from one due entry to
// the next, so each callback sees its own time: with a timer every second from 0, advance(2.5)
// stops at 1 and 2 and ends at 2.5.
bool RunLoop::advance(double seconds) {
    int64_t target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!virtual_clock_) return false;
        target = virtual_now_ns_ + seconds_to_ns(seconds);
    }
    runUntilIdle();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto next = firstRunnableLocked();
            if (next == scheduled_.end() || next->first.first > target) {
                virtual_now_ns_ = target;
                break;
            }
            // An entry may be overdue, for example after being held back while tracking, and must
            // not turn the clock back.
            virtual_now_ns_ = std::max(virtual_now_ns_, next->first.first);
        }
        runUntilIdle();
    }
    // One more run lets the pass observers see the final time.
    runUntilIdle();
    return true;
}

// The timeout is measured in real time even when the loop uses the virtual clock. With an empty
// condition the result is false, after either a stop or the timeout.
bool RunLoop::runUntil(const std::function<bool()>& done, double timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(seconds_to_ns(timeout_seconds));
    for (;;) {
        runUntilIdle();
        if (done && done()) return true;
        if (stop_.load(std::memory_order_acquire)) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        // Checked with the lock held until the wait begins, so work queued in between cannot be
        // missed.
        if (readyLocked(nowNsLocked())) continue;
        const auto real_now = std::chrono::steady_clock::now();
        if (real_now >= deadline) {
            lock.unlock();
            return done && done();
        }
        auto wait = deadline - real_now;
        auto next = firstRunnableLocked();
        // With a real clock the sleep ends no later than the next runnable entry. Virtual time
        // does not pass during a sleep, so its entries cannot shorten it.
        if (!virtual_clock_ && next != scheduled_.end()) {
            const auto until_timer = std::chrono::nanoseconds(next->first.first - nowNsLocked());
            if (until_timer < wait) wait = until_timer;
        }
        wake_.wait_for(lock, wait, [this] {
            return !performs_.empty() || pass_requested_ || stop_.load(std::memory_order_acquire);
        });
    }
}

// With no condition, runUntil comes back on a stop or after an hour, and in the latter case the
// loop simply begins another wait.
void RunLoop::run() {
    stop_.store(false, std::memory_order_release);
    while (!stop_.load(std::memory_order_acquire)) runUntil(nullptr, 3600.0);
    stop_.store(false, std::memory_order_release);
}

void RunLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so it cannot fall between the waiter's check and its sleep, where
        // the notification would be lost.
        stop_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
}

// Empties both queues and restarts virtual time. The choice of clock, the pass observers and the
// wake handler stay. The old contents are swapped out and released after the lock, since their
// destructors may call the loop.
void RunLoop::reset() {
    std::deque<std::function<void()>> performs;
    std::map<Key, Scheduled> scheduled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        performs.swap(performs_);
        scheduled.swap(scheduled_);
        virtual_now_ns_ = 0;
        stop_.store(false, std::memory_order_release);
        pass_requested_ = false;
        mode_ = RunLoopMode::Default;
    }
    for (auto& [key, s] : scheduled) {
        if (s.timer) {
            // Done directly instead of through invalidate, because the entries have already left
            // the schedule. Dropping the target and block breaks cycles in which they hold the
            // timer.
            s.timer->valid_.store(false, std::memory_order_release);
            s.timer->target_.reset();
            s.timer->block_.reset();
        }
    }
}

size_t RunLoop::pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return performs_.size() + scheduled_.size();
}

// NSTimer

NSTimer::NSTimer(Token, int64_t interval_ns, bool repeats, Value userInfo)
    : interval_ns_(interval_ns), repeats_(repeats), userInfo_(std::move(userInfo)) {}

// The timer holds its target strongly until it is invalidated, so a repeating timer keeps the
// target alive.
std::shared_ptr<NSTimer> NSTimer::scheduledTimerWithTimeInterval(double interval, std::shared_ptr<NSObject> target,
                                                                 std::string selector, Value userInfo, bool repeats) {
    const int64_t ns = std::max(seconds_to_ns(interval), kMinTimerIntervalNs);
    auto timer = std::make_shared<NSTimer>(Token{}, ns, repeats, std::move(userInfo));
    timer->target_ = std::move(target);
    timer->selector_ = std::move(selector);
    RunLoop& loop = RunLoop::main();
    loop.addTimer(timer, loop.nowNs() + ns);
    return timer;
}

std::shared_ptr<NSTimer> NSTimer::scheduledTimerWithTimeInterval(double interval, bool repeats,
                                                                 std::function<void(NSTimer&)> block) {
    const int64_t ns = std::max(seconds_to_ns(interval), kMinTimerIntervalNs);
    auto timer = std::make_shared<NSTimer>(Token{}, ns, repeats, Value());
    timer->block_ = std::make_shared<std::function<void(NSTimer&)>>(std::move(block));
    RunLoop& loop = RunLoop::main();
    loop.addTimer(timer, loop.nowNs() + ns);
    return timer;
}

// Makes the timer without scheduling it; it starts when RunLoop::addTimer is called with a mode.
std::shared_ptr<NSTimer> NSTimer::timerWithTimeInterval(double interval, bool repeats,
                                                        std::function<void(NSTimer&)> block) {
    const int64_t ns = std::max(seconds_to_ns(interval), kMinTimerIntervalNs);
    auto timer = std::make_shared<NSTimer>(Token{}, ns, repeats, Value());
    timer->block_ = std::make_shared<std::function<void(NSTimer&)>>(std::move(block));
    return timer;
}

void NSTimer::invoke() {
    // The timer may have been invalidated after the pass took it out of the schedule.
    if (!isValid()) return;
    // Local copies: the callback may invalidate the timer, which lets go of them.
    std::shared_ptr<std::function<void(NSTimer&)>> block = block_;
    std::shared_ptr<NSObject> target = target_;
    const std::string selector = selector_;
    // A block takes precedence over a target. The target's selector receives the timer itself as
    // its parameter.
    if (block && *block) {
        (*block)(*this);
    } else if (target) {
        target->performSelector(selector, Value(std::static_pointer_cast<NSTimer>(shared_from_this())));
    }
}

void NSTimer::invalidate() {
    // The exchange lets only the first of several calls do the cleanup.
    if (!valid_.exchange(false, std::memory_order_acq_rel)) return;
    RunLoop::main().removeTimer(this);
    target_.reset();
    block_.reset();
}

// Calls back at once. A repeating timer keeps its scheduled time, while a one-shot timer is used
// up.
void NSTimer::fire() {
    invoke();
    if (!repeats_) invalidate();
}

double NSTimer::timeInterval() const { return repeats_ ? static_cast<double>(interval_ns_) / 1e9 : 0.0; }

double NSTimer::fireDate() const { return static_cast<double>(fire_ns_.load(std::memory_order_acquire)) / 1e9; }

void NSTimer::setFireDate(double seconds) {
    // Seconds count on the loop's clock, as in RunLoop::now. Limiting them keeps the due time
    // within a fixed range.
    const double clamped = std::min(std::max(seconds, 0.0), kDistantFuture);
    RunLoop::main().rescheduleTimer(std::static_pointer_cast<NSTimer>(shared_from_this()), seconds_to_ns(clamped));
}
