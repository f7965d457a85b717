// The responder chain: a view answers to its controller (when one manages
// it) or else its superview, a window to the application. Touches a
// responder does not handle go up the chain. One first responder at a time.
#pragma once

#include <memory>
#include <set>

#include "platform/ns_object.h"

class UITouch;
class UIEvent;

using UITouchSet = std::set<std::shared_ptr<UITouch>>;

class UIResponder : public NSObject {
  public:
    UIResponder() = default;
    ~UIResponder() override;

    virtual UIResponder* nextResponder() const { return nullptr; }

    virtual bool canBecomeFirstResponder() const { return false; }
    // False when the responder cannot become first responder or the current
    // one refuses to resign.
    virtual bool becomeFirstResponder();
    virtual bool canResignFirstResponder() const { return true; }
    virtual bool resignFirstResponder();
    bool isFirstResponder() const;
    static UIResponder* currentFirstResponder();

    // The default passes the touches to the next responder.
    virtual void touchesBegan(const UITouchSet& touches, UIEvent* event);
    virtual void touchesMoved(const UITouchSet& touches, UIEvent* event);
    virtual void touchesEnded(const UITouchSet& touches, UIEvent* event);
    virtual void touchesCancelled(const UITouchSet& touches, UIEvent* event);
};
