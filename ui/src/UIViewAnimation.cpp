// View animations: the model changes at once; completions and the delegate's
// did-stop selector come on the main run loop when the time is up.
#include <memory>
#include <string>
#include <vector>

#include "platform/run_loop.h"
#include "ui/CATransaction.h"
#include "ui/UIView.h"

namespace {

// One open begin/commit block. The setters fill it in, so the defaults here apply to whatever the
// caller leaves unset.
struct Pending {
    std::string id;
    Value context;
    double duration = 0.2;
    double delay = 0;
    float repeatCount = 0;
    std::shared_ptr<NSObject> delegate;
    std::string willStart, didStop;
};

// The blocks form a stack: beginAnimations pushes, the setters touch only the top entry and
// commitAnimations pops it, so nested blocks keep separate settings. A setter called with no block
// open is ignored.
std::vector<Pending>& openAnimations() {
    static std::vector<Pending> open;
    return open;
}

bool g_enabled = true;
// Every pending completion holds the token: what is dropped (a run loop
// reset) stops counting by itself.
const std::shared_ptr<int>& inFlightToken() {
    static const std::shared_ptr<int> token = std::make_shared<int>(0);
    return token;
}

// Runs the completion after the seconds (in a later pass for 0), on the
// common modes so that a control's tracking does not hold it back.
void after(double seconds, std::function<void()> done) {
    // The token sits behind a second shared_ptr because std::function may copy the closure: the
    // copies then share one count and a single reset releases it. The release comes before done
    // runs, so a completion that reads animationsInFlight no longer counts itself.
    auto wrapped = [done = std::move(done), token = std::make_shared<std::shared_ptr<int>>(inFlightToken())] {
        token->reset();
        done();
    };
    RunLoop& loop = RunLoop::main();
    if (seconds <= 0) {
        loop.performOnMain(std::move(wrapped));
        return;
    }
    CATransaction::noteAnimationEnd(loop.now() + seconds);
    auto block = std::make_shared<std::function<void()>>(std::move(wrapped));
    auto timer = NSTimer::timerWithTimeInterval(seconds, false, [block](NSTimer&) { (*block)(); });
    loop.addTimer(timer, RunLoopMode::Common);
}

}  // namespace

void UIView::animateWithDuration(double duration, std::function<void()> animations) {
    animateWithDuration(duration, 0, 0, std::move(animations), nullptr);
}

void UIView::animateWithDuration(double duration, std::function<void()> animations,
                                 std::function<void(bool)> completion) {
    animateWithDuration(duration, 0, 0, std::move(animations), std::move(completion));
}

// The animations run synchronously here, whatever the duration or g_enabled. With the repeat
// option there is no end to report, so the completion is dropped.
void UIView::animateWithDuration(double duration, double delay, unsigned options, std::function<void()> animations,
                                 std::function<void(bool)> completion) {
    if (animations) animations();
    if (!completion || (options & UIViewAnimationOptionRepeat)) return;
    // Negative parts count as zero: delay -1 with duration 0.3 waits 0.3 s. The flag is read after
    // the animations have run, and when it is off the completion still comes, in a later pass.
    const double total = g_enabled ? std::max(0.0, delay) + std::max(0.0, duration) : 0.0;
    after(total, [completion = std::move(completion)] { completion(true); });
}

void UIView::transitionWithView(UIView* view, double duration, unsigned options, std::function<void()> animations,
                                std::function<void(bool)> completion) {
    if (view) view->setNeedsDisplay();
    animateWithDuration(duration, 0, options, std::move(animations), std::move(completion));
}

void UIView::beginAnimations(const std::string& animationID, Value context) {
    Pending p;
    p.id = animationID;
    p.context = std::move(context);
    openAnimations().push_back(std::move(p));
}

void UIView::setAnimationDuration(double seconds) {
    if (!openAnimations().empty()) openAnimations().back().duration = seconds;
}
void UIView::setAnimationDelay(double seconds) {
    if (!openAnimations().empty()) openAnimations().back().delay = seconds;
}
void UIView::setAnimationCurve(UIViewAnimationCurve) {}
void UIView::setAnimationRepeatCount(float count) {
    if (!openAnimations().empty()) openAnimations().back().repeatCount = count;
}
void UIView::setAnimationBeginsFromCurrentState(bool) {}
void UIView::setAnimationDelegate(std::shared_ptr<NSObject> delegate) {
    if (!openAnimations().empty()) openAnimations().back().delegate = std::move(delegate);
}
void UIView::setAnimationWillStartSelector(std::string selector) {
    if (!openAnimations().empty()) openAnimations().back().willStart = std::move(selector);
}
void UIView::setAnimationDidStopSelector(std::string selector) {
    if (!openAnimations().empty()) openAnimations().back().didStop = std::move(selector);
}

void UIView::commitAnimations() {
    if (openAnimations().empty()) return;
    // Popped before the early returns below, so a block without a delegate or selector is closed
    // too.
    Pending p = std::move(openAnimations().back());
    openAnimations().pop_back();
    if (!p.delegate) return;
    if (!p.willStart.empty()) {
        // Posted without waiting for the delay, and outside the in-flight count because it does
        // not go through after().
        RunLoop::main().performOnMain([delegate = p.delegate, sel = p.willStart, id = p.id, ctx = p.context] {
            delegate->performSelector(sel, Value(ValueDictionary{{"animationID", Value(id)}, {"context", ctx}}));
        });
    }
    if (p.didStop.empty()) return;
    // A count of zero or less plays once. Delay 0.1, duration 0.2 and repeatCount 2.5 give 0.1 +
    // 0.5 = 0.6 s.
    const double repeats = p.repeatCount > 0 ? p.repeatCount : 1;
    const double total = g_enabled ? std::max(0.0, p.delay) + std::max(0.0, p.duration) * repeats : 0.0;
    after(total, [delegate = p.delegate, sel = p.didStop, id = p.id, ctx = p.context] {
        delegate->performSelector(
            sel, Value(ValueDictionary{{"animationID", Value(id)}, {"finished", Value(true)}, {"context", ctx}}));
    });
}

void UIView::setAnimationsEnabled(bool on) { g_enabled = on; }
bool UIView::areAnimationsEnabled() { return g_enabled; }

void UIView::performWithoutAnimation(const std::function<void()>& changes) {
    // The old value is put back rather than true, so a nested call does not switch animations on
    // for the outer one.
    const bool was = g_enabled;
    g_enabled = false;
    if (changes) changes();
    g_enabled = was;
}

// One reference belongs to the static token itself: two waiting completions make use_count 3 and
// the answer 2.
size_t UIView::animationsInFlight() { return static_cast<size_t>(inFlightToken().use_count() - 1); }
