/*
 * Shows a waiting message as an alert with a spinner and closes it with a timeout notice if nobody
 * hides it in time. Each show call restarts a one-shot timer; if the alert is already up, only its
 * title changes.
 */
#include "qe_framework/QEProcMsgBox.h"

#include "platform/run_loop.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "ui/UIActivityIndicatorView.h"

namespace {
constexpr CGFloat kIndicatorRoom = 60;
}  // namespace

QEProcMsgBox::~QEProcMsgBox() { stopTimer(); }

const SelectorTable& QEProcMsgBox::selectorTable() const {
    static const SelectorTable table =
        SelectorTable(&NSObject::selectorTable()).method("procMsgBoxTimerProc:", &QEProcMsgBox::procMsgBoxTimerProc);
    return table;
}

void QEProcMsgBox::stopTimer() {
    if (_timerProcMsg) _timerProcMsg->invalidate();
    _timerProcMsg.reset();
}

void QEProcMsgBox::showProcMsgBox(const std::string& text) {
    stopTimer();
    // shared_from_this requires the box to be owned by a shared_ptr before it is shown.
    _timerProcMsg = NSTimer::scheduledTimerWithTimeInterval(timeoutTime_, shared_from_this(),
                                                            "procMsgBoxTimerProc:", Value(), false);
    std::string title = "\n" + text;
    if (_alertView) {
        _alertView->setTitle(title);
        return;
    }
    _alertView = QEAlertView::make(title, std::string(), nullptr, std::string(), {});
    _alertView->show();
    // Our alert is no taller than its texts; it grows (about its centre) so
    // that the indicator, 50 points above its bottom, stays clear of the title.
    CGRect f = _alertView->frame();
    // Moving up by half the added height keeps the centre: y 200 and height 100 become y 170 and
    // height 160, both centred on 250.
    f.origin.y -= kIndicatorRoom / 2;
    f.size.height += kIndicatorRoom;
    _alertView->setFrame(f);
    auto indicator = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhiteLarge);
    CGRect b = _alertView->bounds();
    indicator->setCenter(CGPoint{b.size.width / 2, b.size.height - 50});
    _alertView->addSubview(indicator);
    indicator->startAnimating();
}

void QEProcMsgBox::hideProcMsgBox() {
    stopTimer();
    if (!_alertView) return;
    // The member is emptied before the dismissal, so a show call made during it would build a new
    // alert.
    std::shared_ptr<QEAlertView> alert = std::move(_alertView);
    _alertView.reset();
    alert->dismissWithClickedButtonIndex(0, true);
}

void QEProcMsgBox::letProcMsgBoxResign() {
    if (_alertView) _alertView->resignFirstResponder();
}

void QEProcMsgBox::procMsgBoxTimerProc(const Value&) {
    // Keeps the box alive to the end of this method, even if stopping the timer or closing the
    // alert drops the last other reference.
    auto keep = shared_from_this();
    hideProcMsgBox();
    QECommonKits::MessageBox("请求超时！");
}
