/*
 * Shows alerts and keeps hold of the latest one in _alertView. The overloads lead to the one that
 * takes an offset, which ignores a request matching the alert already visible and otherwise
 * builds, stores and shows a new one. Killing the box or resigning its focus acts on that stored
 * alert alone.
 */
#include "qe_framework/QEMessageBox.h"

#include <algorithm>
#include <typeinfo>

#include "qe_framework/QEAlertView.h"
#include "ui/CGAffineTransform.h"
#include "ui/UIImageView.h"

namespace {

// Both content and order must match. The counts are compared first so that every index asked of
// the alert exists.
bool sameButtons(const QEAlertView& alert, const std::vector<std::string>& buttons) {
    if (static_cast<long>(buttons.size()) != alert.numberOfButtons()) return false;
    for (size_t i = 0; i < buttons.size(); ++i)
        if (alert.buttonTitleAtIndex(static_cast<long>(i)) != buttons[i]) return false;
    return true;
}

}  // namespace

void QEMessageBox::MessageBox(const std::string& text, const std::string& title, long tag,
                              const std::shared_ptr<UIAlertViewDelegate>& delegate,
                              const std::vector<std::string>& buttons, CGPoint offset, double timeOut) {
    // Offset and timeout take no part in the comparison, so a request that differs only in those
    // still counts as a repeat.
    if (_alertView && _alertView->bIsVisible && _alertView->delegate() == delegate && _alertView->tag() == tag &&
        _alertView->message() == text && _alertView->title() == title && sameButtons(*_alertView, buttons))
        return;
    // The first title becomes the cancel button and the others follow in list order. With no
    // buttons the cancel title is empty.
    std::string cancel = buttons.empty() ? std::string() : buttons.front();
    auto alert = QEAlertView::make(title, text, delegate, cancel, {});
    for (size_t i = 1; i < buttons.size(); ++i) alert->addButtonWithTitle(buttons[i]);
    // The previous alert is let go of, not dismissed.
    _alertView = alert;
    alert->setTag(tag);
    if (offset.x != 0 || offset.y != 0)
        alert->setTransform(CGAffineTransformTranslate(alert->transform(), offset.x, offset.y));
    alert->showWithDismissTimeout(timeOut);
}

void QEMessageBox::MessageBox(const std::string& text, const std::string& title, long tag,
                              const std::shared_ptr<UIAlertViewDelegate>& delegate,
                              const std::vector<std::string>& buttons, double timeOut) {
    MessageBox(text, title, tag, delegate, buttons, CGPoint{0, 0}, timeOut);
}

void QEMessageBox::MessageBox(const std::string& title, const std::shared_ptr<UIView>& customView, long tag,
                              const std::shared_ptr<UIAlertViewDelegate>& delegate,
                              const std::vector<std::string>& buttons) {
    MessageBox(std::string(), title, tag, delegate, buttons, CGPoint{0, 0}, 0);
    if (!customView || !_alertView) return;
    CGRect f = _alertView->frame();
    // The alert has been built and shown by now, so room for the view is added to its existing
    // frame: a view 60 high makes the alert 64 taller.
    f.size.height += customView->frame().size.height + 4;
    _alertView->setFrame(f);
    _alertView->setCustomView(customView);
}

void QEMessageBox::killCurrentMessageBox() {
    if (!_alertView) return;
    // The member is emptied before the dismissal, so a call that comes back in during it finds no
    // current alert. The delegate is cleared first, so it is not told of this dismissal.
    std::shared_ptr<QEAlertView> alert = std::move(_alertView);
    _alertView.reset();
    alert->setDelegate(nullptr);
    alert->dismissWithClickedButtonIndex(0, false);
}

void QEMessageBox::letCurrentMessageBoxResign() {
    if (_alertView) _alertView->resignFirstResponder();
}
