// QEProcMsgBox: the framework's progress box service (number 1): a
// button-less alert with a spinning indicator that closes itself after
// timeoutTime seconds (61 by default) and then says "请求超时！" in a message
// box. Main thread.
#pragma once

#include <memory>
#include <string>

#include "platform/ns_object.h"
#include "platform/value.h"

class NSTimer;
class QEAlertView;

class QEProcMsgBox : public NSObject {
  public:
    ~QEProcMsgBox() override;

    // Restarts the time-out and shows the text as the title ("\n" and the
    // text); when the box is up already only its title changes.
    void showProcMsgBox(const std::string& text);
    bool isProcMsgBoxShowing() const { return _alertView != nullptr; }
    void hideProcMsgBox();
    void letProcMsgBoxResign();
    // The time-out's action: hides the box and shows "请求超时！".
    void procMsgBoxTimerProc(const Value& timer);

    double timeoutTime() const { return timeoutTime_; }
    // From the next showProcMsgBox on.
    void setTimeoutTime(double seconds) { timeoutTime_ = seconds; }

    std::shared_ptr<QEAlertView> alertView() const { return _alertView; }
    const SelectorTable& selectorTable() const override;

  private:
    void stopTimer();

    std::shared_ptr<QEAlertView> _alertView;
    std::shared_ptr<NSTimer> _timerProcMsg;
    double timeoutTime_ = 61.0;
};
