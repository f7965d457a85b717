// QEModalViewControl: the framework's modal view control (service 3). It
// presents a screen modally inside a navigation controller with a back
// button "返回" and remembers, per presentation number (from 1, as decimal
// text), the parent, whether the presented screen dismisses itself (custom
// dismissal: the back button only tells it, through its dismiss callback,
// and it later calls dismissModalViewController) and whether the dismissal
// is animated. Main thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/ns_object.h"

class UIButton;
class UINavigationController;
class UIViewController;

class QEModalViewControl : public NSObject {
  public:
    // The dismiss callback is a selector name sent to the presented screen
    // (with the back button as parameter) when the back button is pressed;
    // empty for none. The parent is the framework window's root screen when
    // none is given. Answers the navigation controller (null when none can
    // be made).
    std::shared_ptr<UINavigationController> presentModalViewController(
        const std::shared_ptr<UIViewController>& controller, const std::string& dismissCallBack, bool customDismiss,
        const std::shared_ptr<UIViewController>& parent, bool animateAtBegin, bool animateAtEnd);
    std::shared_ptr<UINavigationController> presentModalViewController(
        const std::shared_ptr<UIViewController>& controller, const std::string& dismissCallBack, bool customDismiss,
        const std::shared_ptr<UIViewController>& parent, bool animated) {
        return presentModalViewController(controller, dismissCallBack, customDismiss, parent, animated, animated);
    }
    std::shared_ptr<UINavigationController> presentModalViewControllerNoAnimated(
        const std::shared_ptr<UIViewController>& controller, const std::string& dismissCallBack, bool customDismiss,
        const std::shared_ptr<UIViewController>& parent, bool animateAtDismiss) {
        return presentModalViewController(controller, dismissCallBack, customDismiss, parent, false, animateAtDismiss);
    }

    // The back button's action.
    void onModalNaviBackBtnPressed(UIButton* button);
    // Presses the presented screen's back button.
    void dismissModalViewController(const std::shared_ptr<UIViewController>& controller);
    // The same, without animation.
    void dismissModalViewControllerNoAnimated(const std::shared_ptr<UIViewController>& controller);
    // Dismisses every recorded presentation; only the last one animated, and
    // only when asked.
    void dismissAllModalViewControllerAnimated(bool animated);
    // The parent recorded for the screen's back button, or null.
    std::shared_ptr<UIViewController> getParentViewControllerOfCKModal(
        const std::shared_ptr<UIViewController>& controller) const;

    // The recorded presentations by number (tests).
    size_t presentationCount() const { return _dictNaviModal.size(); }
    bool hasPresentation(const std::string& key) const { return _dictNaviModal.count(key) != 0; }

  private:
    struct Entry {
        std::shared_ptr<UIViewController> parent;
        bool customDismiss = false;
        bool animated = true;
    };
    static UIButton* backButtonOf(const std::shared_ptr<UIViewController>& controller);

    std::map<std::string, Entry> _dictNaviModal;
    std::shared_ptr<UIViewController> _ctrlParentLast;
    bool _bAnimatedLast = false;
};
