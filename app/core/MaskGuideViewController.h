// MaskGuideViewController: the first-use guides, full-screen pictures that
// explain a screen's gestures, shown in the UI coordinator's guide window.
// One guide shows at a time and one more may wait (a later request replaces
// the waiting one); a tap shows the waiting guide or closes the screen,
// telling the delegate. While the player guide (5) shows, taps are ignored.
#pragma once

#include <memory>

#include "ui/UIViewController.h"

class UIImageView;
class UITapGestureRecognizer;

class MaskGuideViewDelegate {
  public:
    virtual ~MaskGuideViewDelegate() = default;
    // The last guide closed (its number is then -1).
    virtual void guideViewDidDismiss(long /*guide*/) {}
};

class MaskGuideViewController : public UIViewController {
  public:
    MaskGuideViewController();

    long enumCurrentGuideView = -1;
    long enumNextMaskGuide = -1;
    std::shared_ptr<UIImageView> userGuideImageView;

    std::shared_ptr<MaskGuideViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<MaskGuideViewDelegate>& d) { delegate_ = d; }

    void loadView() override;
    void viewDidLoad() override;
    void viewDidUnload() override;
    std::optional<bool> shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) override;

    void maskGuide(long guide);
    void tapMaskAction(UITapGestureRecognizer& recognizer);
    bool nextGuideView();

    void showSpaceSwitchGuide();
    void showOstrelUseGuide();
    void showVodUseGuide();
    void showCaddraUseGuide();
    void showDetectFoundGuide();
    void showPlayerUseGuide();
    void showRightSwipeGuide();

  private:
    void showGuide(long guide, const char* image, UIEdgeInsets caps);
    std::weak_ptr<MaskGuideViewDelegate> delegate_;
};
