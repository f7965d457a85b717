/*
 * Assembles the indicator from a shade, a spinner and a label, and switches them together.
 * awakeFromNib must run first, since the show and hide methods use the spinner and label it
 * creates.
 */
#include "player/PlayerLoadingPercentView.h"

#include "ui/CALayer.h"
#include "ui/UIActivityIndicatorView.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UILabel.h"

void PlayerLoadingPercentView::awakeFromNib() {
    layer()->setCornerRadius(10);
    // The shade is a square subview, so without clipping it would cover the rounded corners.
    setClipsToBounds(true);
    setBackgroundColor(UIColor::clearColor());
    const CGRect b = bounds();
    auto shade = std::make_shared<UIView>(CGRect{{0, 0}, b.size});
    shade->setBackgroundColor(UIColor::blackColor());
    // Alpha also fades a view's subviews, so the shade is a sibling of the spinner and label,
    // which stay opaque.
    shade->setAlpha(0.5);
    addSubview(shade);
    activityView = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhite);
    // In a view 100 points high the spinner centres at 40, above the label that starts at 55.
    activityView->setCenter(CGPoint{b.size.width / 2, b.size.height * 0.4});
    addSubview(activityView);
    bufferPercentLabel = std::make_shared<UILabel>(CGRect{{0, 55}, {100, 40}});
    bufferPercentLabel->setTextColor(UIColor::whiteColor());
    bufferPercentLabel->setBackgroundColor(UIColor::clearColor());
    bufferPercentLabel->setFont(UIFont::systemFontOfSize(13));
    bufferPercentLabel->setTextAlignment(NSTextAlignmentCenter);
    addSubview(bufferPercentLabel);
}

void PlayerLoadingPercentView::showLoadingWithText(const std::string& text) {
    setHidden(false);
    activityView->startAnimating();
    bufferPercentLabel->setText(text);
}

void PlayerLoadingPercentView::hideLoadingView() {
    bufferPercentLabel->setText("");
    activityView->stopAnimating();
    setHidden(true);
}
