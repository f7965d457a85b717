// An action sheet: buttons rising from the bottom of the screen over a dimmed
// screen, in a window of its own at the alert level. Button order: the
// destructive button (index 0 when given), the others, the cancel button
// last. The delegate order is the alert's: willPresentActionSheet,
// didPresentActionSheet after 0.25 s; a tap: clickedButtonAtIndex,
// willDismissWithButtonIndex, didDismissWithButtonIndex after 0.25 s.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/UIView.h"

class NSTimer;
class UIActionSheet;
class UIBarButtonItem;
class UITextBox;
class UITabBar;
class UIToolbar;
class UIWindow;

class UIActionSheetDelegate {
  public:
    virtual ~UIActionSheetDelegate() = default;
    virtual void clickedButtonAtIndex(UIActionSheet* /*actionSheet*/, long /*buttonIndex*/) {}
    virtual void actionSheetCancel(UIActionSheet* /*actionSheet*/) {}
    virtual void willPresentActionSheet(UIActionSheet* /*actionSheet*/) {}
    virtual void didPresentActionSheet(UIActionSheet* /*actionSheet*/) {}
    virtual void willDismissWithButtonIndex(UIActionSheet* /*actionSheet*/, long /*buttonIndex*/) {}
    virtual void didDismissWithButtonIndex(UIActionSheet* /*actionSheet*/, long /*buttonIndex*/) {}
};

enum UIActionSheetStyle {
    UIActionSheetStyleAutomatic = -1,
    UIActionSheetStyleDefault = 0,
    UIActionSheetStyleBlackTranslucent = 2,
    UIActionSheetStyleBlackOpaque = 1,
};

class UIActionSheet : public UIView {
  public:
    UIActionSheet(std::string title, const std::shared_ptr<UIActionSheetDelegate>& delegate,
                  const std::string& cancelButtonTitle, const std::string& destructiveButtonTitle,
                  const std::vector<std::string>& otherButtonTitles);
    ~UIActionSheet() override;

    std::shared_ptr<UIActionSheetDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<UIActionSheetDelegate>& delegate) { delegate_ = delegate; }
    const std::string& title() const { return title_; }
    void setTitle(const std::string& title);
    UIActionSheetStyle actionSheetStyle() const { return sheetStyle_; }
    void setActionSheetStyle(UIActionSheetStyle style) { sheetStyle_ = style; }

    long addButtonWithTitle(const std::string& title);
    std::string buttonTitleAtIndex(long index) const;
    long numberOfButtons() const { return static_cast<long>(buttons_.size()); }
    long cancelButtonIndex() const { return cancelButtonIndex_; }
    void setCancelButtonIndex(long index);
    long destructiveButtonIndex() const { return destructiveButtonIndex_; }
    void setDestructiveButtonIndex(long index);
    long firstOtherButtonIndex() const;

    bool isVisible() const { return visible_; }
    // Every form shows the sheet at the bottom of the main screen.
    void showInView(UIView* view);
    void showFromTabBar(UITabBar* tabBar);
    void showFromToolbar(UIView* toolbar);
    void showFromRect(CGRect rect, UIView* view, bool animated);
    void showFromBarButtonItem(UIBarButtonItem* item, bool animated);
    virtual void dismissWithClickedButtonIndex(long buttonIndex, bool animated);
    void buttonTapped(long index);
    std::shared_ptr<UIWindow> sheetWindow() const { return window_; }

    void layoutSubviews() override;
    void drawRect(CGRect rect) override;

  private:
    void show();
    void rebuildButtons();
    CGFloat preferredHeight() const;

    std::weak_ptr<UIActionSheetDelegate> delegate_;
    std::string title_;
    std::vector<std::string> buttons_;
    long cancelButtonIndex_ = -1;
    long destructiveButtonIndex_ = -1;
    UIActionSheetStyle sheetStyle_ = UIActionSheetStyleAutomatic;
    std::shared_ptr<UITextBox> titleLabel_;
    std::vector<std::shared_ptr<UIView>> buttonViews_;
    std::shared_ptr<UIWindow> window_;
    std::shared_ptr<NSTimer> timer_;
    bool visible_ = false;
    bool dismissing_ = false;
    bool buttonsDirty_ = true;
};
