// An alert: a title, a message and buttons in a box over a dimmed screen,
// shown in a window of its own at the alert level (it becomes key while
// shown). A second alert shown over one hides it until the second is gone.
//
// Delegate order, as on the platform: willPresentAlertView, (the box
// appears, 0.25 s on the main run loop) didPresentAlertView; a tapped button:
// clickedButtonAtIndex, willDismissWithButtonIndex, (the box fades, 0.25 s)
// didDismissWithButtonIndex. dismissWithClickedButtonIndex called by the
// program skips clickedButtonAtIndex. The view stays alive while shown.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/UIView.h"

class NSTimer;
class UIAlertView;
class UITextBox;
class UITextField;
class UIWindow;

class UIAlertViewDelegate {
  public:
    virtual ~UIAlertViewDelegate() = default;
    virtual void clickedButtonAtIndex(UIAlertView* /*alertView*/, long /*buttonIndex*/) {}
    virtual void alertViewCancel(UIAlertView* /*alertView*/) {}
    virtual void willPresentAlertView(UIAlertView* /*alertView*/) {}
    virtual void didPresentAlertView(UIAlertView* /*alertView*/) {}
    virtual void willDismissWithButtonIndex(UIAlertView* /*alertView*/, long /*buttonIndex*/) {}
    virtual void didDismissWithButtonIndex(UIAlertView* /*alertView*/, long /*buttonIndex*/) {}
    virtual std::optional<bool> alertViewShouldEnableFirstOtherButton(UIAlertView* /*alertView*/) {
        return std::nullopt;
    }
};

enum UIAlertViewStyle {
    UIAlertViewStyleDefault,
    UIAlertViewStyleSecureTextInput,
    UIAlertViewStylePlainTextInput,
    UIAlertViewStyleLoginAndPasswordInput,
};

class UIAlertView : public UIView {
  public:
    // The cancel button (when its title is not empty) is button 0, the others follow.
    UIAlertView(std::string title, std::string message, const std::shared_ptr<UIAlertViewDelegate>& delegate,
                const std::string& cancelButtonTitle, const std::vector<std::string>& otherButtonTitles);
    UIAlertView();
    ~UIAlertView() override;

    std::shared_ptr<UIAlertViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<UIAlertViewDelegate>& delegate) { delegate_ = delegate; }
    const std::string& title() const { return title_; }
    void setTitle(const std::string& title);
    const std::string& message() const { return message_; }
    void setMessage(const std::string& message);

    // The new button's index.
    long addButtonWithTitle(const std::string& title);
    std::string buttonTitleAtIndex(long index) const;
    long numberOfButtons() const { return static_cast<long>(buttons_.size()); }
    long cancelButtonIndex() const { return cancelButtonIndex_; }
    void setCancelButtonIndex(long index);
    long firstOtherButtonIndex() const;
    UIAlertViewStyle alertViewStyle() const { return style_; }
    void setAlertViewStyle(UIAlertViewStyle style);
    // The text fields of the input styles (login 0, password 1), else null.
    std::shared_ptr<UITextField> textFieldAtIndex(long index);

    bool isVisible() const { return visible_; }
    virtual void show();
    virtual void dismissWithClickedButtonIndex(long buttonIndex, bool animated);
    // What a tap on a button does: clicked, then the dismissal.
    void buttonTapped(long index);
    // The window it shows in (null when not shown).
    std::shared_ptr<UIWindow> alertWindow() const { return window_; }

    void layoutSubviews() override;
    void drawRect(CGRect rect) override;
    CGSize sizeThatFits(CGSize size) const override;

    // Every alert shown now, the frontmost last (tests).
    static std::vector<std::shared_ptr<UIAlertView>> visibleAlerts();

  private:
    void rebuildButtons();
    void finishPresent();
    void finishDismiss(long index);
    void updateFirstOtherButton();

    std::weak_ptr<UIAlertViewDelegate> delegate_;
    std::string title_, message_;
    std::vector<std::string> buttons_;
    long cancelButtonIndex_ = -1;
    UIAlertViewStyle style_ = UIAlertViewStyleDefault;
    std::shared_ptr<UITextBox> titleLabel_, messageLabel_;
    std::vector<std::shared_ptr<UIView>> buttonViews_;
    std::vector<std::shared_ptr<UITextField>> fields_;
    std::shared_ptr<UIWindow> window_;
    std::shared_ptr<NSTimer> timer_;
    bool visible_ = false;
    bool dismissing_ = false;
    bool buttonsDirty_ = true;
};
