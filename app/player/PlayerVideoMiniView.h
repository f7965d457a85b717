// PlayerVideoMiniView: the seek preview over the control bar. The preview
// pictures come in sheets of 10 x 10 pictures the size of videoWindow,
// numbered row by row; position s shows picture i mod 100 of sheet i / 100,
// i being the player logic's preview index for s. A sheet is loaded once
// while the slider stays within it. Main thread.
#pragma once

#include <memory>
#include <string>

#include "ui/UIView.h"

class UIActivityIndicatorView;
class UIImageView;
class UILabel;

class PlayerVideoMiniView : public UIView {
  public:
    static constexpr const char* kInterfaceFile = "PlayerVideoMiniView";
    using UIView::UIView;
    void awakeFromNib();
    void setFVideoPlayedSeconds(float seconds);
    // Steps after the index: the sheet of picture i loaded (once), the
    // spinner while it has no image, picture i mod 100 in the window.
    void showPreviewIndex(int i);

    std::weak_ptr<UIImageView> backImageView;
    std::weak_ptr<UIView> videoWindow;
    std::weak_ptr<UIImageView> videoContentImageView;
    std::weak_ptr<UIActivityIndicatorView> loadingActivityView;
    std::weak_ptr<UILabel> playedTimeLabel;
    std::string strLastSnpUrl;
    bool bSnpLoaded = false;  // strLastSnpUrl names a sheet given to the image view
    float fVideoPlayedSeconds = 0;

    static void registerInterfaceFile();
};
