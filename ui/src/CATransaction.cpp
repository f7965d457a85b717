/*
 * Keeps a stack of nested animation transactions whose top entry supplies the current duration and
 * action switch. Animations report their end times through noteAnimationEnd; commit pops the top
 * entry and schedules its completion on the main run loop. The stack is one static vector with no
 * lock, so calls have to come from one thread.
 */
#include "ui/CATransaction.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/run_loop.h"

namespace {

struct Transaction {
    bool disableActions = false;
    double duration = 0.25;
    std::function<void()> completion;
    double end = -1;  // the latest end time of its animations (run-loop seconds)
};

std::vector<Transaction>& stack() {
    static std::vector<Transaction> transactions;
    return transactions;
}

}  // namespace

void CATransaction::begin() {
    Transaction t;
    if (!stack().empty()) {
        // A nested transaction inherits these two settings, but neither the completion nor the end
        // time.
        t.disableActions = stack().back().disableActions;
        t.duration = stack().back().duration;
    }
    stack().push_back(std::move(t));
}

void CATransaction::commit() {
    if (stack().empty()) return;
    Transaction t = std::move(stack().back());
    stack().pop_back();
    if (!stack().empty() && t.end >= 0) noteAnimationEnd(t.end);
    if (!t.completion) return;
    RunLoop& loop = RunLoop::main();
    // An end of 10.25 at time 10 gives a 0.25 second timer; an end already past is queued straight
    // away.
    const double wait = t.end - loop.now();
    if (wait <= 0) {
        loop.performOnMain(std::move(t.completion));
    } else {
        auto block = std::make_shared<std::function<void()>>(std::move(t.completion));
        auto timer = NSTimer::timerWithTimeInterval(wait, false, [block](NSTimer&) { (*block)(); });
        loop.addTimer(timer, RunLoopMode::Common);
    }
}

bool CATransaction::disableActions() { return !stack().empty() && stack().back().disableActions; }

void CATransaction::setDisableActions(bool on) {
    if (!stack().empty()) stack().back().disableActions = on;
}

double CATransaction::animationDuration() { return stack().empty() ? 0.25 : stack().back().duration; }

void CATransaction::setAnimationDuration(double seconds) {
    if (!stack().empty()) stack().back().duration = seconds;
}

void CATransaction::setCompletionBlock(std::function<void()> block) {
    if (!stack().empty()) stack().back().completion = std::move(block);
}

void CATransaction::noteAnimationEnd(double endTime) {
    // Outer transactions are told too, so their completions wait for animations begun inside inner
    // ones.
    for (auto& t : stack()) t.end = std::max(t.end, endTime);
}
