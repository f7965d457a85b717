// A control: states (normal, highlighted, disabled, selected), touch
// tracking that turns touches into control events, and target-action.
//
// Actions are member functions of a target held weakly: taking nothing, the
// sender, or the sender and the event. A target whose owner is gone is
// skipped. Actions of one event run in the order they were added; an event
// mask sends every event it names.
//
//   button->addTarget(self, &LoginController::btnLoginClicked, UIControlEventTouchUpInside);
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "ui/UIEvent.h"
#include "ui/UIView.h"

enum UIControlEvents : unsigned {
    UIControlEventTouchDown = 1u << 0,
    UIControlEventTouchDownRepeat = 1u << 1,
    UIControlEventTouchDragInside = 1u << 2,
    UIControlEventTouchDragOutside = 1u << 3,
    UIControlEventTouchDragEnter = 1u << 4,
    UIControlEventTouchDragExit = 1u << 5,
    UIControlEventTouchUpInside = 1u << 6,
    UIControlEventTouchUpOutside = 1u << 7,
    UIControlEventTouchCancel = 1u << 8,
    UIControlEventValueChanged = 1u << 12,
    UIControlEventEditingDidBegin = 1u << 16,
    UIControlEventEditingChanged = 1u << 17,
    UIControlEventEditingDidEnd = 1u << 18,
    UIControlEventEditingDidEndOnExit = 1u << 19,
    UIControlEventAllTouchEvents = 0x00000FFFu,
    UIControlEventAllEditingEvents = 0x000F0000u,
    UIControlEventAllEvents = 0xFFFFFFFFu,
};

enum UIControlState : unsigned {
    UIControlStateNormal = 0,
    UIControlStateHighlighted = 1u << 0,
    UIControlStateDisabled = 1u << 1,
    UIControlStateSelected = 1u << 2,
};

enum UIControlContentHorizontalAlignment {
    UIControlContentHorizontalAlignmentCenter,
    UIControlContentHorizontalAlignmentLeft,
    UIControlContentHorizontalAlignmentRight,
    UIControlContentHorizontalAlignmentFill,
};

enum UIControlContentVerticalAlignment {
    UIControlContentVerticalAlignmentCenter,
    UIControlContentVerticalAlignmentTop,
    UIControlContentVerticalAlignmentBottom,
    UIControlContentVerticalAlignmentFill,
};

class UIControl : public UIView {
  public:
    UIControl();
    explicit UIControl(CGRect frame);

    // Targets held by shared pointer (kept weakly).
    // (The method may belong to a base class of the target.)
    template <class T, class C>
    requires std::is_base_of_v<C, T>
    void addTarget(const std::shared_ptr<T>& target, void (C::*action)(), unsigned events) {
        std::weak_ptr<T> weak = target;
        add(target.get(), events, [weak, action](UIControl*, UIEvent*) {
            if (auto t = weak.lock()) ((*t).*action)();
        });
    }
    template <class T, class C, class S>
    requires std::is_base_of_v<C, T>
    void addTarget(const std::shared_ptr<T>& target, void (C::*action)(S*), unsigned events) {
        std::weak_ptr<T> weak = target;
        add(target.get(), events, [weak, action](UIControl* sender, UIEvent*) {
            if (auto t = weak.lock()) ((*t).*action)(dynamic_cast<S*>(sender));
        });
    }
    template <class T, class C, class S>
    requires std::is_base_of_v<C, T>
    void addTarget(const std::shared_ptr<T>& target, void (C::*action)(S*, UIEvent*), unsigned events) {
        std::weak_ptr<T> weak = target;
        add(target.get(), events, [weak, action](UIControl* sender, UIEvent* event) {
            if (auto t = weak.lock()) ((*t).*action)(dynamic_cast<S*>(sender), event);
        });
    }
    // Targets given as `this` (an object held by a shared pointer), kept weakly.
    template <class T, class A>
    void addTarget(T* target, A action, unsigned events) {
        if (!target) return;
        std::shared_ptr<T> strong(target->weak_from_this().lock(), target);
        if (strong) addTarget(strong, action, events);
    }
    // An action without a target, for the toolkit's own wiring.
    void addHandler(unsigned events, std::function<void(UIControl*, UIEvent*)> handler) {
        add(nullptr, events, std::move(handler));
    }
    // Removes the target's actions for the events (null target: every target's).
    void removeTarget(const void* target, unsigned events);
    // Sends the actions of every event in the mask now.
    virtual void sendActionsForControlEvents(unsigned events);
    unsigned allControlEvents() const;
    size_t actionCount() const { return actions_.size(); }

    // States.
    unsigned state() const;
    bool isEnabled() const { return enabled_; }
    virtual void setEnabled(bool on);
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool on);
    bool isHighlighted() const { return highlighted_; }
    virtual void setHighlighted(bool on);
    UIControlContentHorizontalAlignment contentHorizontalAlignment() const { return hAlign_; }
    void setContentHorizontalAlignment(UIControlContentHorizontalAlignment a);
    UIControlContentVerticalAlignment contentVerticalAlignment() const { return vAlign_; }
    void setContentVerticalAlignment(UIControlContentVerticalAlignment a);

    // Tracking.
    bool isTracking() const { return tracking_; }
    bool isTouchInside() const { return touchInside_; }
    virtual bool beginTrackingWithTouch(UITouch* touch, UIEvent* event);
    virtual bool continueTrackingWithTouch(UITouch* touch, UIEvent* event);
    virtual void endTrackingWithTouch(UITouch* touch, UIEvent* event);
    virtual void cancelTrackingWithEvent(UIEvent* event);

    void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
    void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
    void touchesCancelled(const UITouchSet& touches, UIEvent* event) override;
    // A single tap recogniser of an ancestor does not take a tap from a control.
    bool gestureRecognizerShouldBegin(UIGestureRecognizer* recognizer) override;

  protected:
    // Called when the state changed (redraw, relayout).
    virtual void stateChanged();

  private:
    struct Action {
        const void* target;
        unsigned events;
        std::function<void(UIControl*, UIEvent*)> call;
    };
    void add(const void* target, unsigned events, std::function<void(UIControl*, UIEvent*)> call);
    void send(unsigned events, UIEvent* event);
    bool insideWithMargin(CGPoint p) const;

    std::vector<Action> actions_;
    bool enabled_ = true;
    bool selected_ = false;
    bool highlighted_ = false;
    bool tracking_ = false;
    bool touchInside_ = false;
    UIControlContentHorizontalAlignment hAlign_ = UIControlContentHorizontalAlignmentCenter;
    UIControlContentVerticalAlignment vAlign_ = UIControlContentVerticalAlignmentCenter;
};
