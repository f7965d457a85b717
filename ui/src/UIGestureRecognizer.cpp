/*
 * Runs the state machine that gesture recognisers share and feeds it with touches. dispatchEvent
 * binds each new touch to the recognisers of the hit view and its ancestors, passes it to them
 * first and then to the view. Subclasses report progress through setState, which may refuse or
 * postpone a recognition; applyState then makes the change, stops competing recognisers, fires the
 * actions and informs the recognisers that wait for this one. Once a gesture has finished and its
 * touches are up, resetInternal returns it to Possible.
 */
#include "ui/UIGestureRecognizer.h"

#include <algorithm>

#include "ui/UIEvent.h"
#include "ui/UITouch.h"
#include "ui/UIView.h"
#include "ui/UIWindow.h"

namespace {

bool isTerminal(UIGestureRecognizerState s) {
    return s == UIGestureRecognizerStateEnded || s == UIGestureRecognizerStateCancelled ||
           s == UIGestureRecognizerStateFailed;
}

bool isRecognition(UIGestureRecognizerState s) {
    return s == UIGestureRecognizerStateBegan || s == UIGestureRecognizerStateEnded;
}

// The recognisers that see a touch beginning on a view: those of the view and
// of its ancestors, nearest first.
std::vector<std::shared_ptr<UIGestureRecognizer>> recognizersFor(UIView* view, UITouch* touch) {
    std::vector<std::shared_ptr<UIGestureRecognizer>> out;
    for (UIView* v = view; v; v = v->superviewPtr()) {
        for (const auto& r : v->gestureRecognizers()) {
            // A recogniser that has finished but still has a finger down stays in its terminal
            // state, so it takes no new touches until it is reset.
            if (!r->isEnabled() || isTerminal(r->state())) continue;
            if (auto d = r->delegate()) {
                // An empty optional means the delegate has no opinion, and the touch is then
                // accepted. An explicit false is what refuses it.
                if (d->gestureRecognizerShouldReceiveTouch(r.get(), touch) == std::optional<bool>(false)) continue;
            }
            out.push_back(r);
        }
    }
    return out;
}

}  // namespace

// dependents_ holds raw pointers, so a recogniser has to take itself out of the lists it joined in
// requireGestureRecognizerToFail before it dies.
UIGestureRecognizer::~UIGestureRecognizer() {
    for (auto& weak : failureRequirements_) {
        if (auto other = weak.lock()) {
            auto& deps = other->dependents_;
            deps.erase(std::remove(deps.begin(), deps.end(), this), deps.end());
        }
    }
}

void UIGestureRecognizer::addAction(const void* target, std::function<void(UIGestureRecognizer&)> call) {
    actions_.push_back(Action{target, std::move(call)});
}

void UIGestureRecognizer::removeTarget(const void* target) {
    actions_.erase(
        std::remove_if(actions_.begin(), actions_.end(), [&](const Action& a) { return a.target == target; }),
        actions_.end());
}

void UIGestureRecognizer::setEnabled(bool on) {
    if (enabled_ == on) return;
    enabled_ = on;
    // Disabling in mid-gesture ends it at once: a running gesture is cancelled, which fires its
    // actions, and an undecided one fails silently. The reset that follows also lets go of the
    // touches.
    if (!on && participating_) {
        if (state_ == UIGestureRecognizerStateBegan || state_ == UIGestureRecognizerStateChanged) {
            setState(UIGestureRecognizerStateCancelled);
        } else if (!isTerminal(state_)) {
            setState(UIGestureRecognizerStateFailed);
        }
        resetInternal();
    }
}

void UIGestureRecognizer::requireGestureRecognizerToFail(const std::shared_ptr<UIGestureRecognizer>& other) {
    if (!other || other.get() == this) return;
    failureRequirements_.push_back(other);
    other->dependents_.push_back(this);
}

void UIGestureRecognizer::setViewInternal(UIView* view) {
    view_ = view;
    if (!view) resetInternal();
}

// Gives the mean of the live touches: (10, 20) and (30, 40) give (20, 30). With no touch left it
// falls back to the last point seen, so an action fired after the finger is up still has a
// location. Without a view or a window the result stays in window coordinates.
CGPoint UIGestureRecognizer::locationInView(const UIView* view) const {
    CGPoint sum{};
    int n = 0;
    auto window = lastWindow_.lock();
    for (const auto& weak : touches_) {
        if (auto t = weak.lock()) {
            sum.x += t->locationInWindow().x;
            sum.y += t->locationInWindow().y;
            ++n;
        }
    }
    CGPoint p = n ? CGPoint{sum.x / n, sum.y / n} : lastWindowPoint_;
    if (!view || !window) return p;
    return view->convertPointFromView(p, window.get());
}

void UIGestureRecognizer::touchesBegan(const UITouchSet&, UIEvent*) {}
void UIGestureRecognizer::touchesMoved(const UITouchSet&, UIEvent*) {}
void UIGestureRecognizer::touchesEnded(const UITouchSet&, UIEvent*) {}
void UIGestureRecognizer::touchesCancelled(const UITouchSet&, UIEvent*) {
    if (state_ == UIGestureRecognizerStateBegan || state_ == UIGestureRecognizerStateChanged) {
        setState(UIGestureRecognizerStateCancelled);
    } else if (!isTerminal(state_)) {
        setState(UIGestureRecognizerStateFailed);
    }
}

// Tells whether a required recogniser is still undecided. It blocks while it takes part in a touch
// and is Possible, or while it holds a postponed recognition of its own. One that is not taking
// part, or is gone, does not block.
bool UIGestureRecognizer::waitsForFailure() const {
    for (const auto& weak : failureRequirements_) {
        auto other = weak.lock();
        if (!other) continue;
        if (other->participating_ && other->state_ == UIGestureRecognizerStatePossible && !other->pending_) return true;
        if (other->pending_) return true;
    }
    return false;
}

bool UIGestureRecognizer::mayBegin() {
    if (auto d = delegate()) {
        if (d->gestureRecognizerShouldBegin(this) == std::optional<bool>(false)) return false;
    }
    // The views the touches hit, below this recogniser's view, may refuse.
    for (const auto& weak : touches_) {
        auto t = weak.lock();
        if (!t) continue;
        auto hit = t->view();
        // The recogniser's own view is left out; other hit views can veto, as UIControl does for
        // single taps.
        if (hit && hit.get() != view_ && !hit->gestureRecognizerShouldBegin(this)) return false;
    }
    return true;
}

// The entry point for subclasses. Only the step from Possible to Began or Ended is checked. A
// refusal turns it into Failed, and an unresolved requirement stores it in pending_ while state_
// stays Possible, so subclasses see no change until applyState runs.
void UIGestureRecognizer::setState(UIGestureRecognizerState state) {
    if (state_ == UIGestureRecognizerStatePossible && isRecognition(state)) {
        if (!mayBegin()) {
            applyState(UIGestureRecognizerStateFailed);
            return;
        }
        if (waitsForFailure()) {
            pending_ = state;
            return;
        }
    }
    // Failing while a recognition is postponed must drop it, or it could still be applied later.
    if (state_ == UIGestureRecognizerStatePossible && pending_ && state == UIGestureRecognizerStateFailed) {
        pending_.reset();
    }
    applyState(state);
}

// Makes the change without asking for permission. A terminal state holds until the recogniser goes
// back to Possible, so late calls have no effect.
void UIGestureRecognizer::applyState(UIGestureRecognizerState state) {
    const UIGestureRecognizerState old = state_;
    if (isTerminal(old) && state != UIGestureRecognizerStatePossible) return;
    state_ = state;
    std::shared_ptr<NSObject> self = weak_from_this().lock();  // actions may drop the last owner
    // This runs before the actions, so by the time they fire the competing recognisers have failed
    // and the view has had its touchesCancelled.
    if (old == UIGestureRecognizerStatePossible && isRecognition(state)) preventOthers();
    if (state != UIGestureRecognizerStateFailed && state != UIGestureRecognizerStatePossible) fireActions();
    if (state == UIGestureRecognizerStateFailed || (state == UIGestureRecognizerStateCancelled)) {
        // Failure releases the recognisers waiting for this one, and recognition, below, makes
        // them fail. Both loops use a copy, since the calls can lead to code that changes
        // dependents_.
        const auto deps = dependents_;
        for (UIGestureRecognizer* d : deps) d->failureRequirementFailed();
    } else if (old == UIGestureRecognizerStatePossible && isRecognition(state)) {
        const auto deps = dependents_;
        for (UIGestureRecognizer* d : deps) d->failureRequirementRecognized();
    }
    // Reads state_ and not the argument, because an action may have changed or reset the
    // recogniser meanwhile.
    if (isTerminal(state_)) {
        bool anyDown = false;
        for (const auto& weak : touches_) {
            if (auto t = weak.lock()) {
                if (t->phase() != UITouchPhaseEnded && t->phase() != UITouchPhaseCancelled) anyDown = true;
            }
        }
        // With a finger still down the terminal state is kept, so the rest of that touch is
        // ignored; dispatchEvent resets the recogniser when the last touch goes.
        if (!anyDown) resetInternal();
    }
}

// Applies the postponed state once no requirement blocks it. Take a single tap that requires a
// double tap to fail: the first lift stores Ended in pending_, the double tap's timer runs out
// 0.35 seconds later and fails it, and the single tap then fires from here.
void UIGestureRecognizer::failureRequirementFailed() {
    if (!pending_ || waitsForFailure()) return;
    const UIGestureRecognizerState s = *pending_;
    pending_.reset();
    applyState(s);
    if (s == UIGestureRecognizerStateBegan && state_ == UIGestureRecognizerStateBegan) {
        // A continuous gesture that waited goes on from Began.
    }
}

// The awaited recogniser won, so this one fails whether it had a postponed recognition or was
// still undecided.
void UIGestureRecognizer::failureRequirementRecognized() {
    if (pending_ || (participating_ && state_ == UIGestureRecognizerStatePossible)) {
        pending_.reset();
        applyState(UIGestureRecognizerStateFailed);
    }
}

// Called on the first recognition. It withdraws the touches from their views and then fails the
// other recognisers on the same touches that are still Possible; those already under way are left
// alone.
void UIGestureRecognizer::preventOthers() {
    // Others on the same touches fail unless they may recognise at the same time.
    std::vector<std::shared_ptr<UIGestureRecognizer>> others;
    for (const auto& weak : touches_) {
        auto t = weak.lock();
        if (!t) continue;
        for (const auto& r : t->gestureRecognizers()) {
            if (r.get() != this && std::find(others.begin(), others.end(), r) == others.end()) others.push_back(r);
        }
        if (cancelsTouchesInView_ && t->isDeliveredToView()) {
            // Cleared before the call, so the view is told of the cancellation once and
            // dispatchEvent stops sending it this touch.
            t->setDeliveredToView(false);
            if (auto v = t->view()) {
                UITouchSet set{t};
                UIEvent event(set, t->timestamp());
                v->touchesCancelled(set, &event);
            }
        }
    }
    for (const auto& r : others) {
        if (r->state_ != UIGestureRecognizerStatePossible) continue;
        bool together = false;
        if (auto d = delegate()) {
            together =
                d->gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(this, r.get()).value_or(false);
        }
        // Consent from either delegate is enough for the two to run together, so the other side is
        // asked only after this side has not agreed.
        if (!together) {
            if (auto d = r->delegate()) {
                together = d->gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(r.get(), this)
                               .value_or(false);
            }
        }
        // One that waits for this one to fail is handled by the failure requirement.
        bool dependent = std::find(dependents_.begin(), dependents_.end(), r.get()) != dependents_.end();
        if (!together && !dependent) {
            // pending_ is cleared here because applyState, unlike setState, does not drop it.
            r->pending_.reset();
            r->applyState(UIGestureRecognizerStateFailed);
        }
    }
}

void UIGestureRecognizer::fireActions() {
    // Copied because an action may add or remove targets while the loop runs.
    const auto actions = actions_;
    for (const auto& a : actions) a.call(*this);
}

// Sets state_ directly, so neither actions nor dependents hear of it. The subclass hook reset runs
// only if there was something to undo, which makes a repeated call harmless.
void UIGestureRecognizer::resetInternal() {
    const bool wasActive = participating_ || state_ != UIGestureRecognizerStatePossible;
    touches_.clear();
    participating_ = false;
    pending_.reset();
    state_ = UIGestureRecognizerStatePossible;
    if (wasActive) reset();
}

void UIGestureRecognizer::dispatchEvent(UIWindow& window, UIEvent* event) {
    (void)window;
    for (const auto& t : event->allTouches()) {
        UITouchSet one{t};
        if (t->phase() == UITouchPhaseBegan) {
            // The set of recognisers is fixed when the touch begins; later phases use the same
            // list even if the finger moves onto another view.
            t->mutableGestureRecognizers() = recognizersFor(t->view().get(), t.get());
            for (const auto& r : t->gestureRecognizers()) {
                r->participating_ = true;
                r->touches_.push_back(t);
            }
        }
        // Copied, since actions run from this loop may lead to changes in the touch's list.
        const auto recognizers = t->gestureRecognizers();
        for (const auto& r : recognizers) {
            // An earlier recogniser in this loop may have failed a later one and even reset it to
            // Possible. participating_ is false after a reset, which keeps the current touch from
            // reaching it.
            if (!r->enabled_ || !r->participating_ || r->state_ == UIGestureRecognizerStateFailed ||
                r->state_ == UIGestureRecognizerStateCancelled || r->state_ == UIGestureRecognizerStateEnded)
                continue;
            r->lastWindowPoint_ = t->locationInWindow();
            r->lastWindow_ = t->window();
            switch (t->phase()) {
                case UITouchPhaseBegan:
                    r->touchesBegan(one, event);
                    break;
                case UITouchPhaseMoved:
                case UITouchPhaseStationary:
                    r->touchesMoved(one, event);
                    break;
                case UITouchPhaseEnded:
                    r->touchesEnded(one, event);
                    break;
                case UITouchPhaseCancelled:
                    r->touchesCancelled(one, event);
                    break;
            }
        }
        // Checked after the recognisers have run: if one has just recognised, the view has already
        // got touchesCancelled and must not also get this phase.
        if (t->isDeliveredToView()) {
            if (auto v = t->view()) {
                switch (t->phase()) {
                    case UITouchPhaseBegan:
                        v->touchesBegan(one, event);
                        break;
                    case UITouchPhaseMoved:
                    case UITouchPhaseStationary:
                        v->touchesMoved(one, event);
                        break;
                    case UITouchPhaseEnded:
                        v->touchesEnded(one, event);
                        break;
                    case UITouchPhaseCancelled:
                        v->touchesCancelled(one, event);
                        break;
                }
            }
        }
        // A finished touch leaves its recognisers, along with any that have expired. A recogniser
        // that is still Possible is not reset, which lets a double tap keep its count between
        // touches.
        if (t->phase() == UITouchPhaseEnded || t->phase() == UITouchPhaseCancelled) {
            for (const auto& r : recognizers) {
                auto& list = r->touches_;
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [&](const std::weak_ptr<UITouch>& w) {
                                              auto s = w.lock();
                                              return !s || s == t;
                                          }),
                           list.end());
                if (isTerminal(r->state_) && list.empty()) r->resetInternal();
            }
        }
    }
}
