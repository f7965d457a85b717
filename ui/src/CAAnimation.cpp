/*
 * Times the animations attached to a layer and tells their delegates when they start and stop; it
 * also works out points along a keyframe path. addAnimation files an animation under its key,
 * queues the start call and sets a timer for the end. That timer and removeAnimationForKey share
 * the same per-layer record, so an animation reports its stop once, whichever comes first.
 */
#include "ui/CAAnimation.h"

#include <algorithm>
#include <cmath>

#include "platform/run_loop.h"
#include "ui/CALayer.h"
#include "ui/CATransaction.h"

const char* const kCAFillModeRemoved = "removed";
const char* const kCAFillModeForwards = "forwards";
const char* const kCATransitionFade = "fade";
const char* const kCATransitionMoveIn = "moveIn";
const char* const kCATransitionPush = "push";
const char* const kCATransitionReveal = "reveal";
const char* const kCATransitionFromRight = "fromRight";
const char* const kCATransitionFromLeft = "fromLeft";
const char* const kCATransitionFromTop = "fromTop";
const char* const kCATransitionFromBottom = "fromBottom";
const char* const kCAAnimationLinear = "linear";
const char* const kCAAnimationPaced = "paced";

// A duration or repeat count of zero or less counts as 0.25 s or one run. With duration 0.5, two
// repeats and autoreverses, the result is 0.5 * 2 * 2 = 2 s.
double CAAnimation::activeDuration() const {
    const double d = duration > 0 ? duration : 0.25;
    const double repeats = repeatCount > 0 ? repeatCount : 1;
    return d * repeats * (autoreverses ? 2 : 1);
}

std::shared_ptr<CABasicAnimation> CABasicAnimation::animationWithKeyPath(std::string keyPath) {
    auto a = std::make_shared<CABasicAnimation>();
    a->keyPath = std::move(keyPath);
    return a;
}

std::shared_ptr<CAKeyframeAnimation> CAKeyframeAnimation::animationWithKeyPath(std::string keyPath) {
    auto a = std::make_shared<CAKeyframeAnimation>();
    a->keyPath = std::move(keyPath);
    return a;
}

// Moves by distance, not by point index. For (0,0), (30,0), (30,10) and f = 0.875, 35 of the 40
// units are wanted: 30 use up the first leg, and 5 of the second leg's 10 give (30,5).
CGPoint CAKeyframeAnimation::pointAtFraction(double f) const {
    if (path.empty()) return CGPoint{};
    if (path.size() == 1 || f <= 0) return path.front();
    if (f >= 1) return path.back();
    double total = 0;
    for (size_t i = 1; i < path.size(); ++i) total += std::hypot(path[i].x - path[i - 1].x, path[i].y - path[i - 1].y);
    if (total <= 0) return path.front();
    double want = f * total;
    for (size_t i = 1; i < path.size(); ++i) {
        const double len = std::hypot(path[i].x - path[i - 1].x, path[i].y - path[i - 1].y);
        // The length test skips repeated points, which would otherwise divide by zero.
        if (want <= len && len > 0) {
            const double t = want / len;
            return CGPoint{path[i - 1].x + (path[i].x - path[i - 1].x) * t,
                           path[i - 1].y + (path[i].y - path[i - 1].y) * t};
        }
        want -= len;
    }
    // Reached when rounding leaves a little distance over after the last leg.
    return path.back();
}

// The animations running on a layer; timers hold it weakly, so a layer
// that goes away ends them silently.
struct CALayer::Animations {
    struct Running {
        std::shared_ptr<CAAnimation> animation;
        std::shared_ptr<NSTimer> timer;
        // Set once the timer has fired; an animation kept after completion then gets no second
        // stop call when it is removed.
        bool done = false;
    };
    std::map<std::string, Running> byKey;
    // Keys in the order they were added, which the map, sorted by key, cannot tell.
    std::vector<std::string> order;
};

CALayer::~CALayer() {
    if (!animations_) return;
    for (auto& [key, r] : animations_->byKey) {
        if (r.timer) r.timer->invalidate();
    }
}

void CALayer::addAnimation(std::shared_ptr<CAAnimation> animation, const std::string& key) {
    if (!animation) return;
    if (!animations_) animations_ = std::make_shared<Animations>();
    // A key holds one animation: the old one is stopped as unfinished before the new one is filed.
    removeAnimationForKey(key);
    auto& anims = *animations_;
    std::weak_ptr<Animations> weak = animations_;
    // beginTime acts as a delay from now, so 1 s plus an active 0.5 s ends 1.5 s from here.
    const double total = animation->beginTime + animation->activeDuration();
    CATransaction::noteAnimationEnd(RunLoop::main().now() + total);
    // Started in a later pass, stopped (finished) after its time.
    RunLoop::main().performOnMain([weak, key, animation] {
        auto anims = weak.lock();
        if (!anims) return;
        auto it = anims->byKey.find(key);
        if (it == anims->byKey.end() || it->second.animation != animation) return;  // removed before it began
        if (animation->delegate) animation->delegate->animationDidStart(animation.get());
    });
    auto timer = NSTimer::timerWithTimeInterval(total, false, [weak, key, animation](NSTimer&) {
        auto anims = weak.lock();
        if (!anims) return;
        auto it = anims->byKey.find(key);
        // The key may have been reused since, so the animation itself must match too.
        if (it == anims->byKey.end() || it->second.animation != animation) return;
        // The record is settled before the delegate hears of it, so the delegate can add or remove
        // under the same key.
        it->second.done = true;
        it->second.timer.reset();
        if (animation->removedOnCompletion) {
            anims->byKey.erase(it);
            anims->order.erase(std::remove(anims->order.begin(), anims->order.end(), key), anims->order.end());
        }
        if (animation->delegate) animation->delegate->animationDidStop(animation.get(), true);
    });
    anims.byKey[key] = Animations::Running{animation, timer, false};
    anims.order.push_back(key);
    RunLoop::main().addTimer(timer, RunLoopMode::Common);
    changed();
}

std::shared_ptr<CAAnimation> CALayer::animationForKey(const std::string& key) const {
    if (!animations_) return nullptr;
    auto it = animations_->byKey.find(key);
    return it == animations_->byKey.end() ? nullptr : it->second.animation;
}

void CALayer::removeAnimationForKey(const std::string& key) {
    if (!animations_) return;
    auto it = animations_->byKey.find(key);
    if (it == animations_->byKey.end()) return;
    // Moved out so the animation outlives its map entry until the delegate call below is over.
    Animations::Running r = std::move(it->second);
    animations_->byKey.erase(it);
    auto& order = animations_->order;
    order.erase(std::remove(order.begin(), order.end(), key), order.end());
    if (r.timer) r.timer->invalidate();
    if (!r.done && r.animation->delegate) r.animation->delegate->animationDidStop(r.animation.get(), false);
    changed();
}

void CALayer::removeAllAnimations() {
    if (!animations_) return;
    // A copy, because each removal edits the order list while this loop runs.
    const auto keys = animations_->order;
    for (const auto& key : keys) removeAnimationForKey(key);
}

std::vector<std::string> CALayer::animationKeys() const {
    return animations_ ? animations_->order : std::vector<std::string>{};
}
