// A touch event: the touches that changed, at a time on the run loop's clock.
#pragma once

#include <memory>

#include "platform/ns_object.h"
#include "ui/UIResponder.h"

class UIView;

enum UIEventType { UIEventTypeTouches, UIEventTypeMotion, UIEventTypeRemoteControl };

class UIEvent : public NSObject {
  public:
    UIEvent(UITouchSet touches, double timestamp) : touches_(std::move(touches)), timestamp_(timestamp) {}
    UIEventType type() const { return UIEventTypeTouches; }
    double timestamp() const { return timestamp_; }
    const UITouchSet& allTouches() const { return touches_; }
    UITouchSet touchesForView(const UIView* view) const;

  private:
    UITouchSet touches_;
    double timestamp_;
};
