// The class methods of QECommonKits for the message box, the progress box and
// (with the modal view control) modal screens. Each forwards to the method of
// the same name of the framework object's service and does nothing (answers
// null or NO) while that service is switched off. Defaults: the title "提示",
// the single button "确定", tag 0, no delegate, no offset, no time-out.
// Main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/CGGeometry.h"

class QEAlertView;
class UIAlertViewDelegate;
class UINavigationController;
class UIView;
class UIViewController;

class QECommonKits_MessageBox {
  public:
    using Delegate = std::shared_ptr<UIAlertViewDelegate>;
    using Buttons = std::vector<std::string>;

    static void MessageBox(const std::string& text);
    static void MessageBox(const std::string& text, const std::string& title);
    static void MessageBox(const std::string& text, double timeOut);
    static void MessageBox(const std::string& text, CGPoint offset);
    static void MessageBox(const std::string& text, const std::string& title, CGPoint offset);
    static void MessageBox(const std::string& text, CGPoint offset, double timeOut);
    static void MessageBox(const std::string& text, const std::string& title, long tag, const Delegate& delegate);
    static void MessageBox(const std::string& text, const std::string& title, long tag, const Delegate& delegate,
                           CGPoint offset);
    static void MessageBox(const std::string& text, const std::string& title, long tag, const Delegate& delegate,
                           const Buttons& buttons);
    static void MessageBox(const std::string& text, const std::string& title, long tag, const Delegate& delegate,
                           const Buttons& buttons, double timeOut);
    static void MessageBox(const std::string& text, const std::string& title, long tag, const Delegate& delegate,
                           const Buttons& buttons, CGPoint offset);
    static void MessageBox(const std::string& text, const std::string& title, long tag, const Delegate& delegate,
                           const Buttons& buttons, CGPoint offset, double timeOut);
    // MessageBox:customView:tag:delegate:buttons:
    static void MessageBox(const std::string& title, const std::shared_ptr<UIView>& customView, long tag,
                           const Delegate& delegate, const Buttons& buttons);
    static std::shared_ptr<QEAlertView> getCurrentMessageBox();
    static void killCurrentMessageBox();
    static void letCurrentMessageBoxResign();

    static void showProcMsgBox(const std::string& text);
    static bool isProcMsgBoxShowing();
    static void hideProcMsgBox();
    static void letProcMsgBoxResign();

    // The modal view control; the dismiss callback is a selector name (empty: none).
    static std::shared_ptr<UINavigationController> presentModalViewController(
        const std::shared_ptr<UIViewController>& controller, const std::string& dismissCallBack, bool customDismiss,
        const std::shared_ptr<UIViewController>& parent, bool animated);
    static std::shared_ptr<UINavigationController> presentModalViewControllerNoAnimated(
        const std::shared_ptr<UIViewController>& controller, const std::string& dismissCallBack, bool customDismiss,
        const std::shared_ptr<UIViewController>& parent, bool animateAtDismiss);
    static void dismissModalViewController(const std::shared_ptr<UIViewController>& controller);
    static void dismissModalViewControllerNoAnimated(const std::shared_ptr<UIViewController>& controller);
    static void dismissAllModalViewControllerAnimated(bool animated);
    static std::shared_ptr<UIViewController> getParentViewControllerOfCKModal(
        const std::shared_ptr<UIViewController>& controller);
};
