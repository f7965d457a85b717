// PlayerLoadingPercentView: the loading and buffering indicator, a rounded
// half-black square with a white spinner and a line of text. Main thread.
#pragma once

#include <memory>
#include <string>

#include "ui/UIView.h"

class UIActivityIndicatorView;
class UILabel;

class PlayerLoadingPercentView : public UIView {
  public:
    using UIView::UIView;
    void awakeFromNib();
    void showLoadingWithText(const std::string& text);
    void hideLoadingView();

    std::shared_ptr<UIActivityIndicatorView> activityView;
    std::shared_ptr<UILabel> bufferPercentLabel;
};
