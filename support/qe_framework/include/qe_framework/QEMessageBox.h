// QEMessageBox: the framework's message box service (number 2). It keeps one
// current alert and does not show the same alert twice while it is visible. A
// new message does not dismiss the previous alert: that one stays on screen
// (the new one over it) and the new one becomes current; a caller that wants
// the old box gone kills it first. Screens reach it through QECommonKits.
// Main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "ui/CGGeometry.h"

class QEAlertView;
class UIAlertViewDelegate;
class UIView;

class QEMessageBox : public NSObject {
  public:
    // MessageBox:title:tag:delegate:buttons:offset:timeOut: the text is the
    // message; an empty title or text stands for none; the first button is
    // the cancel button, no buttons for none; an offset other than (0, 0)
    // moves the alert; a time-out of 0 or less means none.
    void MessageBox(const std::string& text, const std::string& title, long tag,
                    const std::shared_ptr<UIAlertViewDelegate>& delegate, const std::vector<std::string>& buttons,
                    CGPoint offset, double timeOut);
    void MessageBox(const std::string& text, const std::string& title, long tag,
                    const std::shared_ptr<UIAlertViewDelegate>& delegate, const std::vector<std::string>& buttons,
                    double timeOut);
    // MessageBox:customView:tag:delegate:buttons: the first argument is the
    // title; the view shows below the texts, centred.
    void MessageBox(const std::string& title, const std::shared_ptr<UIView>& customView, long tag,
                    const std::shared_ptr<UIAlertViewDelegate>& delegate, const std::vector<std::string>& buttons);

    std::shared_ptr<QEAlertView> getCurrentMessageBox() const { return _alertView; }
    // Clears the current alert's delegate, dismisses it with button 0 without
    // animation, and forgets it.
    void killCurrentMessageBox();
    void letCurrentMessageBoxResign();

  private:
    std::shared_ptr<QEAlertView> _alertView;
};
