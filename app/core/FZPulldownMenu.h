// FZPulldownMenu: the service menu that drops from the cloud screens' title:
// one button per service (file box 0, offline space 1, cloud play 2) with a
// check mark at the chosen one. A choice tells the delegate will-select,
// did-select and will-remove; the title area, a tap beside the buttons or a
// swipe cancel (will-cancel, will-remove). Either way the menu then removes
// itself.
#pragma once

#include <memory>

#include "ui/UIView.h"

class FZPulldownMenu;
class UIButton;
class UIGestureRecognizer;
class UIImageView;

class FZPulldownMenuDelegate {
  public:
    virtual ~FZPulldownMenuDelegate() = default;
    virtual void pulldownMenuWillSelectOption(FZPulldownMenu* /*menu*/, long /*option*/) {}
    virtual void pulldownMenuDidSelectOption(FZPulldownMenu* /*menu*/, long /*option*/) {}
    virtual void pulldownMenuWillCancel(FZPulldownMenu* /*menu*/) {}
    virtual void pulldownMenuWillRemove(FZPulldownMenu* /*menu*/) {}
};

class FZPulldownMenu : public UIView {
  public:
    explicit FZPulldownMenu(CGRect frame);
    // What the interface file "FZPulldownMenu" holds: the menu with its
    // buttons, check mark and gesture areas.
    static std::shared_ptr<FZPulldownMenu> loadFromInterfaceFile();

    std::shared_ptr<UIImageView> checkmarkImgV;
    std::shared_ptr<UIButton> caddraBtn, ostrelBtn, vodBtn;
    std::shared_ptr<UIView> titleArea;  // over the title: tapped again, it cancels
    std::weak_ptr<FZPulldownMenuDelegate> delegate;

    long selectedIndex() const { return selectedIndex_; }
    void setSelectedIndex(long index);

    void caddraAction(UIButton* sender);
    void ostrelAction(UIButton* sender);
    void vodAction(UIButton* sender);
    void switchAction(UIGestureRecognizer& sender);
    void cancelGesture(UIGestureRecognizer& sender);
    void swipeCancelGesture(UIGestureRecognizer& sender);

  private:
    void build();
    void choose(long option);
    void cancel();
    long selectedIndex_ = 0;
};
