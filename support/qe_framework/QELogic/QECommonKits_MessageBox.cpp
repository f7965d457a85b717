/*
 * Gives callers static entry points to three services of the shared QEFramework: message boxes,
 * the progress box and modal view controllers. The text overloads of MessageBox fill in what the
 * caller left out and meet in the local function box, while the custom view form goes to the
 * service directly. The service is looked up anew on each call and may be null. A call then shows
 * nothing, and a method with a result returns null or false, so callers have to accept those
 * values.
 */
#include "qe_framework/QECommonKits_MessageBox.h"

#include "qe_framework/QEAlertView.h"
#include "qe_framework/QEFramework.h"
#include "qe_framework/QEMessageBox.h"
#include "qe_framework/QEModalViewControl.h"
#include "qe_framework/QEProcMsgBox.h"

namespace {

// Title for the overloads that take none; an overload with a title parameter passes the caller's
// text through, even when it is empty.
const char* const kTitle = "提示";
// The single button used when the caller gives no list, so the service still receives one entry.
const char* const kButton = "确定";
constexpr CGPoint kNoOffset{0, 0};

// Takes the full argument set, so the overloads differ just in the defaults they supply. A change
// to how text boxes reach the service belongs here.
void box(const std::string& text, const std::string& title, long tag, const QECommonKits_MessageBox::Delegate& d,
         const QECommonKits_MessageBox::Buttons& buttons, CGPoint offset, double timeOut) {
    // The local copy of the pointer keeps the service alive until the call returns, even if the
    // framework is replaced meanwhile.
    std::shared_ptr<QEMessageBox> service = QEFramework::getObj()->messageBox();
    if (service) service->MessageBox(text, title, tag, d, buttons, offset, timeOut);
}

}  // namespace

// The shortest form: default title, tag 0, no delegate, one button, zero offset and a timeOut of
// 0. With no delegate, the caller gets no word of the answer.
void QECommonKits_MessageBox::MessageBox(const std::string& text) {
    box(text, kTitle, 0, nullptr, {kButton}, kNoOffset, 0);
}
void QECommonKits_MessageBox::MessageBox(const std::string& text, const std::string& title) {
    box(text, title, 0, nullptr, {kButton}, kNoOffset, 0);
}
// The type of the second argument picks the overload: a string is a title, a number is the timeOut
// and a CGPoint is the offset.
void QECommonKits_MessageBox::MessageBox(const std::string& text, double timeOut) {
    box(text, kTitle, 0, nullptr, {kButton}, kNoOffset, timeOut);
}
void QECommonKits_MessageBox::MessageBox(const std::string& text, CGPoint offset) {
    box(text, kTitle, 0, nullptr, {kButton}, offset, 0);
}
void QECommonKits_MessageBox::MessageBox(const std::string& text, const std::string& title, CGPoint offset) {
    box(text, title, 0, nullptr, {kButton}, offset, 0);
}
// Title, tag, delegate and button keep the defaults of the one-argument form; just placement and
// timeOut come from the caller.
void QECommonKits_MessageBox::MessageBox(const std::string& text, CGPoint offset, double timeOut) {
    box(text, kTitle, 0, nullptr, {kButton}, offset, timeOut);
}
// The first form with a delegate. The tag goes along with it, so one delegate can serve several
// boxes if their tags differ.
void QECommonKits_MessageBox::MessageBox(const std::string& text, const std::string& title, long tag,
                                         const Delegate& delegate) {
    box(text, title, tag, delegate, {kButton}, kNoOffset, 0);
}
void QECommonKits_MessageBox::MessageBox(const std::string& text, const std::string& title, long tag,
                                         const Delegate& delegate, CGPoint offset) {
    box(text, title, tag, delegate, {kButton}, offset, 0);
}
// The caller's button list replaces the default one entirely; an empty list is passed on empty,
// without kButton being added.
void QECommonKits_MessageBox::MessageBox(const std::string& text, const std::string& title, long tag,
                                         const Delegate& delegate, const Buttons& buttons) {
    box(text, title, tag, delegate, buttons, kNoOffset, 0);
}
void QECommonKits_MessageBox::MessageBox(const std::string& text, const std::string& title, long tag,
                                         const Delegate& delegate, const Buttons& buttons, double timeOut) {
    box(text, title, tag, delegate, buttons, kNoOffset, timeOut);
}
void QECommonKits_MessageBox::MessageBox(const std::string& text, const std::string& title, long tag,
                                         const Delegate& delegate, const Buttons& buttons, CGPoint offset) {
    box(text, title, tag, delegate, buttons, offset, 0);
}
// Supplies no defaults: a call here equals a call to box.
void QECommonKits_MessageBox::MessageBox(const std::string& text, const std::string& title, long tag,
                                         const Delegate& delegate, const Buttons& buttons, CGPoint offset,
                                         double timeOut) {
    box(text, title, tag, delegate, buttons, offset, timeOut);
}
// The title comes first here, whereas the text overloads begin with the text. This form has no
// offset or timeOut and bypasses box, so a change made there does not reach it.
void QECommonKits_MessageBox::MessageBox(const std::string& title, const std::shared_ptr<UIView>& customView, long tag,
                                         const Delegate& delegate, const Buttons& buttons) {
    if (auto service = QEFramework::getObj()->messageBox())
        service->MessageBox(title, customView, tag, delegate, buttons);
}

// Null can mean that the service is absent, so test the result before use.
std::shared_ptr<QEAlertView> QECommonKits_MessageBox::getCurrentMessageBox() {
    auto service = QEFramework::getObj()->messageBox();
    return service ? service->getCurrentMessageBox() : nullptr;
}
void QECommonKits_MessageBox::killCurrentMessageBox() {
    if (auto service = QEFramework::getObj()->messageBox()) service->killCurrentMessageBox();
}
void QECommonKits_MessageBox::letCurrentMessageBoxResign() {
    if (auto service = QEFramework::getObj()->messageBox()) service->letCurrentMessageBoxResign();
}

void QECommonKits_MessageBox::showProcMsgBox(const std::string& text) {
    if (auto service = QEFramework::getObj()->procMsgBox()) service->showProcMsgBox(text);
}
// The null test comes first, so a missing service reads as not showing.
bool QECommonKits_MessageBox::isProcMsgBoxShowing() {
    auto service = QEFramework::getObj()->procMsgBox();
    return service && service->isProcMsgBoxShowing();
}
void QECommonKits_MessageBox::hideProcMsgBox() {
    if (auto service = QEFramework::getObj()->procMsgBox()) service->hideProcMsgBox();
}
void QECommonKits_MessageBox::letProcMsgBoxResign() {
    if (auto service = QEFramework::getObj()->procMsgBox()) service->letProcMsgBoxResign();
}

// A null result can mean that the modal service is absent, in which case the controller was not
// presented.
std::shared_ptr<UINavigationController> QECommonKits_MessageBox::presentModalViewController(
    const std::shared_ptr<UIViewController>& controller, const std::string& dismissCallBack, bool customDismiss,
    const std::shared_ptr<UIViewController>& parent, bool animated) {
    auto service = QEFramework::getObj()->modalViewControl();
    return service ? service->presentModalViewController(controller, dismissCallBack, customDismiss, parent, animated)
                   : nullptr;
}
// Same null result as the animated form; the final flag here is animateAtDismiss, not a flag for
// the presentation.
std::shared_ptr<UINavigationController> QECommonKits_MessageBox::presentModalViewControllerNoAnimated(
    const std::shared_ptr<UIViewController>& controller, const std::string& dismissCallBack, bool customDismiss,
    const std::shared_ptr<UIViewController>& parent, bool animateAtDismiss) {
    auto service = QEFramework::getObj()->modalViewControl();
    return service ? service->presentModalViewControllerNoAnimated(controller, dismissCallBack, customDismiss, parent,
                                                                   animateAtDismiss)
                   : nullptr;
}
void QECommonKits_MessageBox::dismissModalViewController(const std::shared_ptr<UIViewController>& controller) {
    if (auto service = QEFramework::getObj()->modalViewControl()) service->dismissModalViewController(controller);
}
void QECommonKits_MessageBox::dismissModalViewControllerNoAnimated(
    const std::shared_ptr<UIViewController>& controller) {
    if (auto service = QEFramework::getObj()->modalViewControl())
        service->dismissModalViewControllerNoAnimated(controller);
}
void QECommonKits_MessageBox::dismissAllModalViewControllerAnimated(bool animated) {
    if (auto service = QEFramework::getObj()->modalViewControl())
        service->dismissAllModalViewControllerAnimated(animated);
}
// Returns null without looking at the controller when the service is absent.
std::shared_ptr<UIViewController> QECommonKits_MessageBox::getParentViewControllerOfCKModal(
    const std::shared_ptr<UIViewController>& controller) {
    auto service = QEFramework::getObj()->modalViewControl();
    return service ? service->getParentViewControllerOfCKModal(controller) : nullptr;
}
