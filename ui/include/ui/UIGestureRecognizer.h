// Gesture recognisers, fed from touches. A touch is offered to the
// recognisers of the view it hit and of that view's ancestors (those whose
// delegate does not refuse it in gestureRecognizerShouldReceiveTouch) before
// the view sees it. A recogniser that recognises makes the others on the same
// touches fail (unless a delegate lets them recognise simultaneously) and,
// with cancelsTouchesInView (the default), cancels the touches in the view.
// A recogniser that requires another to fail waits while the other still
// might recognise, then recognises when it fails or fails when it recognises.
//
// Actions: a member function of a target held weakly, taking the recogniser
// (its own class, e.g. void onTap(UITapGestureRecognizer&)) or nothing.
// Timers (long press, the wait for a second tap) run on the main run loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/ns_object.h"
#include "ui/CGGeometry.h"
#include "ui/UIResponder.h"

class UIView;
class UIWindow;
class UITouch;
class UIGestureRecognizer;

enum UIGestureRecognizerState {
    UIGestureRecognizerStatePossible,
    UIGestureRecognizerStateBegan,
    UIGestureRecognizerStateChanged,
    UIGestureRecognizerStateEnded,
    UIGestureRecognizerStateCancelled,
    UIGestureRecognizerStateFailed,
    UIGestureRecognizerStateRecognized = UIGestureRecognizerStateEnded,
};

class UIGestureRecognizerDelegate {
  public:
    virtual ~UIGestureRecognizerDelegate() = default;
    virtual std::optional<bool> gestureRecognizerShouldBegin(UIGestureRecognizer*) { return std::nullopt; }
    virtual std::optional<bool> gestureRecognizerShouldReceiveTouch(UIGestureRecognizer*, UITouch*) {
        return std::nullopt;
    }
    virtual std::optional<bool> gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(
        UIGestureRecognizer*, UIGestureRecognizer*) {
        return std::nullopt;
    }
};

class UIGestureRecognizer : public NSObject {
  public:
    UIGestureRecognizer() = default;
    template <class T, class C, class R>
    requires std::is_base_of_v<C, T> UIGestureRecognizer(const std::shared_ptr<T>& target, void (C::*action)(R&)) {
        addTarget(target, action);
    }
    template <class T, class C>
    requires std::is_base_of_v<C, T> UIGestureRecognizer(const std::shared_ptr<T>& target, void (C::*action)()) {
        addTarget(target, action);
    }
    ~UIGestureRecognizer() override;

    template <class T, class C, class R>
    requires std::is_base_of_v<C, T>
    void addTarget(const std::shared_ptr<T>& target, void (C::*action)(R&)) {
        std::weak_ptr<T> weak = target;
        addAction(target.get(), [weak, action](UIGestureRecognizer& g) {
            std::shared_ptr<T> strong = weak.lock();
            R* typed = dynamic_cast<R*>(&g);
            if (strong && typed) ((*strong).*action)(*typed);
        });
    }
    template <class T, class C>
    requires std::is_base_of_v<C, T>
    void addTarget(const std::shared_ptr<T>& target, void (C::*action)()) {
        std::weak_ptr<T> weak = target;
        addAction(target.get(), [weak, action](UIGestureRecognizer&) {
            if (std::shared_ptr<T> strong = weak.lock()) ((*strong).*action)();
        });
    }
    // A handler without a target (kept until removeTarget(nullptr)).
    void addHandler(std::function<void(UIGestureRecognizer&)> handler) { addAction(nullptr, std::move(handler)); }
    // Removes the actions of the target (null: the handlers).
    void removeTarget(const void* target);

    UIGestureRecognizerState state() const { return state_; }
    UIView* view() const { return view_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on);
    bool cancelsTouchesInView() const { return cancelsTouchesInView_; }
    void setCancelsTouchesInView(bool on) { cancelsTouchesInView_ = on; }
    std::shared_ptr<UIGestureRecognizerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<UIGestureRecognizerDelegate>& d) { delegate_ = d; }
    void requireGestureRecognizerToFail(const std::shared_ptr<UIGestureRecognizer>& other);

    // The centroid of the touches (the last one's place after they ended).
    virtual CGPoint locationInView(const UIView* view) const;
    unsigned numberOfTouches() const { return static_cast<unsigned>(touches_.size()); }

    // For subclasses: the touches this recogniser tracks.
    virtual void touchesBegan(const UITouchSet& touches, UIEvent* event);
    virtual void touchesMoved(const UITouchSet& touches, UIEvent* event);
    virtual void touchesEnded(const UITouchSet& touches, UIEvent* event);
    virtual void touchesCancelled(const UITouchSet& touches, UIEvent* event);
    // Back to Possible for the next gesture; subclasses clear their own state.
    virtual void reset() {}
    // Moves the state machine on; recognition waits for failure requirements,
    // prevents others and fires the actions as the platform does.
    void setState(UIGestureRecognizerState state);

    // The touch input's entry: delivers one event to the recognisers of its
    // touches and then to the views. Internal to the UI library.
    static void dispatchEvent(UIWindow& window, UIEvent* event);
    void setViewInternal(UIView* view);

  protected:
    // The window point of the last touch seen (kept after it ended).
    CGPoint lastWindowPoint_{};
    std::weak_ptr<UIWindow> lastWindow_;

  private:
    struct Action {
        const void* target;
        std::function<void(UIGestureRecognizer&)> call;
    };
    void addAction(const void* target, std::function<void(UIGestureRecognizer&)> call);
    void fireActions();
    void applyState(UIGestureRecognizerState state);
    bool waitsForFailure() const;
    void failureRequirementFailed();
    void failureRequirementRecognized();
    void preventOthers();
    void resetInternal();
    bool mayBegin();
    bool participating() const { return participating_; }

    std::vector<Action> actions_;
    std::vector<std::weak_ptr<UITouch>> touches_;
    std::vector<std::weak_ptr<UIGestureRecognizer>> failureRequirements_;
    std::vector<UIGestureRecognizer*> dependents_;
    std::weak_ptr<UIGestureRecognizerDelegate> delegate_;
    UIView* view_ = nullptr;
    UIGestureRecognizerState state_ = UIGestureRecognizerStatePossible;
    std::optional<UIGestureRecognizerState> pending_;
    bool enabled_ = true;
    bool cancelsTouchesInView_ = true;
    bool participating_ = false;
    bool firing_ = false;
};
