// PlayerGuideView: the first-use guide over the player screen, closed by its
// button (guideViewWillDismiss, then it removes itself). Main thread.
#pragma once

#include <memory>

#include "ui/UIView.h"

class UIButton;
class UIImageView;

class PlayerGuideViewDelegate {
  public:
    virtual ~PlayerGuideViewDelegate() = default;
    virtual void guideViewWillDismiss() {}
};

class PlayerGuideView : public UIView {
  public:
    static constexpr const char* kInterfaceFile = "PlayerGuideView";
    using UIView::UIView;
    void awakeFromNib();
    void closeBtnAction(UIButton* sender);

    std::shared_ptr<UIImageView> playerGuideImageView;
    std::shared_ptr<UIButton> closeBtn;
    std::weak_ptr<PlayerGuideViewDelegate> delegate;

    static void registerInterfaceFile();
};
