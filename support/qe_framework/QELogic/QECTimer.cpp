#include "qe_framework/QECTimer.h"

#include "platform/run_loop.h"

namespace {

std::string timer_key(uint64_t timerId) { return std::to_string(timerId); }

}  // namespace

QECTimer::~QECTimer() {
    if (!_dictTimers) return;
    for (auto& entry : *_dictTimers) entry.second->invalidate();
}

void QECTimer::setTimer(uint64_t timerId, double interval, bool repeats, QECTimerProc pCFunc, void* pUserData) {
    killTimer(timerId);
    if (!_dictTimers) _dictTimers = std::make_unique<std::map<std::string, std::shared_ptr<NSTimer>>>();
    // The block holds the service weakly: a timer that outlives the service
    // (framework reset) does nothing.
    std::weak_ptr<QECTimer> weakSelf = std::static_pointer_cast<QECTimer>(shared_from_this());
    auto slot = std::make_shared<std::weak_ptr<NSTimer>>();
    std::shared_ptr<NSTimer> timer = NSTimer::timerWithTimeInterval(
        interval, repeats, [weakSelf, slot, timerId, repeats, pCFunc, pUserData](NSTimer&) {
            std::shared_ptr<QECTimer> self = weakSelf.lock();
            std::shared_ptr<NSTimer> fired = slot->lock();
            if (self && fired) self->timerProc(fired, timerId, repeats, pCFunc, pUserData);
        });
    *slot = timer;
    (*_dictTimers)[timer_key(timerId)] = timer;
    RunLoop::main().addTimer(timer, RunLoopMode::Default);
}

void QECTimer::killTimer(uint64_t timerId) {
    if (!_dictTimers) return;
    auto it = _dictTimers->find(timer_key(timerId));
    if (it == _dictTimers->end()) return;
    std::shared_ptr<NSTimer> timer = std::move(it->second);
    _dictTimers->erase(it);
    timer->invalidate();
}

bool QECTimer::hasTimer(uint64_t timerId) const { return _dictTimers && _dictTimers->count(timer_key(timerId)) != 0; }

void QECTimer::timerProc(const std::shared_ptr<NSTimer>& timer, uint64_t timerId, bool repeats, QECTimerProc pCFunc,
                         void* pUserData) {
    // A one-shot timer leaves the table first, and only when the id still
    // names this timer: a function that sets the id again keeps its new timer.
    if (!repeats && _dictTimers) {
        auto it = _dictTimers->find(timer_key(timerId));
        if (it != _dictTimers->end() && it->second == timer) {
            _dictTimers->erase(it);
            timer->invalidate();
        }
    }
    if (pCFunc != nullptr) pCFunc(timerId, pUserData);
}
