/*
 * Builds the views shared by both pull views and switches their look with the state. A subclass
 * constructor sets its tips, calls build with its own frames and then setState; later, scroll
 * handling in the subclass drives setState. Each return to normal also asks the delegate for the
 * last refresh time and rewrites the date line.
 */
#include "RefreshTablePullView.h"

#include <cmath>

#include "platform/user_defaults.h"
#include "ui/CATransaction.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"

namespace {

std::shared_ptr<UILabel> makeLabel(CGRect frame, const std::shared_ptr<UIFont>& font,
                                   const std::shared_ptr<UIColor>& color) {
    auto label = std::make_shared<UILabel>(frame);
    label->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    label->setFont(font);
    label->setTextColor(color);
    label->setBackgroundColor(UIColor::clearColor());
    label->setTextAlignment(NSTextAlignmentCenter);
    return label;
}

}  // namespace

RefreshTablePullView::RefreshTablePullView(CGRect frame) : UIView(frame) {
    textColor_ = UIColor::darkGrayColor();
    setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
}

// Called by the subclass and not by the constructor here, since the frames differ. setState and
// refreshLastUpdatedDate use these views without a null check, so neither may run earlier.
void RefreshTablePullView::build(CGRect lastUpdated, CGRect status, CGRect arrow) {
    lastUpdatedLabel = makeLabel(lastUpdated, UIFont::systemFontOfSize(12), textColor_);
    addSubview(lastUpdatedLabel);
    statusLabel = makeLabel(status, UIFont::boldSystemFontOfSize(13), textColor_);
    addSubview(statusLabel);
    // The arrow keeps its picture's proportions inside its box.
    arrowImage = std::make_shared<UIImageView>(arrow);
    arrowImage->setContentMode(UIViewContentModeScaleAspectFit);
    addSubview(arrowImage);
    loadingView = std::make_shared<UIImageView>(CGRectMake(arrow.origin.x, arrow.origin.y + 12, 20, 20));
    loadingView->setHidden(true);
    addSubview(loadingView);
}

void RefreshTablePullView::setImgArrow(std::shared_ptr<UIImage> image) {
    imgArrow_ = std::move(image);
    if (arrowImage) arrowImage->setImage(imgArrow_);
}

// Shown at once in the normal state; the other tips are plain fields, read when their state is
// next entered or the date line is next filled.
void RefreshTablePullView::setStrTipBeforeRefresh(const std::string& tip) {
    strTipBeforeRefresh_ = tip;
    if (state_ == RefreshNormal && statusLabel) statusLabel->setText(tip);
}

void RefreshTablePullView::setTextColor(std::shared_ptr<UIColor> color) {
    textColor_ = std::move(color);
    if (statusLabel) statusLabel->setTextColor(textColor_);
    if (lastUpdatedLabel) lastUpdatedLabel->setTextColor(textColor_);
}

void RefreshTablePullView::setDateEnabled(bool on) {
    dateEnabled_ = on;
    if (lastUpdatedLabel) lastUpdatedLabel->setHidden(!on);
}

// The transaction limits the 0.18 s duration, or the switched-off implicit animation, to this one
// turn.
void RefreshTablePullView::turnArrow(bool over, bool animated) {
    CATransaction::begin();
    if (animated) {
        CATransaction::setAnimationDuration(0.18);
    } else {
        CATransaction::setDisableActions(true);
    }
    arrowImage->setTransform(over ? CGAffineTransformMakeRotation(M_PI) : CGAffineTransformIdentity);
    CATransaction::commit();
}

void RefreshTablePullView::setState(int state) {
    switch (state) {
        case RefreshPulling:
            statusLabel->setText(strTipCanRefresh);
            turnArrow(true, true);
            willShowPulling();
            break;
        case RefreshNormal:
            // Reads the old state, so state_ may be overwritten only after this.
            if (state_ == RefreshPulling) turnArrow(false, true);
            statusLabel->setText(strTipBeforeRefresh_);
            loadingView->setHidden(true);
            arrowImage->setHidden(false);
            // After loading, the arrow reappears still turned over from the pull, so it is set
            // upright without a visible spin.
            turnArrow(false, false);
            // Stored before the delegate is asked for the time, so a delegate that reads state()
            // sees normal; the early return skips the shared assignment below.
            state_ = state;
            refreshLastUpdatedDate();
            return;
        case RefreshLoading:
            statusLabel->setText(strTipRefreshing);
            loadingView->setHidden(false);
            CATransaction::begin();
            CATransaction::setDisableActions(true);
            arrowImage->setHidden(true);
            CATransaction::commit();
            break;
        default:
            break;
    }
    state_ = state;
}

std::string RefreshTablePullView::formatUpdateTime(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    // Hours 0 and 12 both show as 12, told apart by the half-day word: 00:07 gives 上午 12:07, and
    // 13:05 gives 下午 01:05.
    int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %s %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour < 12 ? "上午" : "下午", hour12, tm.tm_min);
    return buf;
}

// With no delegate or no answer the label is emptied, but the line stored earlier in the user
// defaults stays.
void RefreshTablePullView::refreshLastUpdatedDate() {
    std::optional<std::time_t> when = delegateLastUpdated();
    if (!when) {
        lastUpdatedLabel->setText("");
        return;
    }
    std::string line = strTipUpdateHead + formatUpdateTime(*when);
    lastUpdatedLabel->setText(line);
    auto defaults = NSUserDefaults::standardUserDefaults();
    defaults->setObject(Value(line), kRefreshLastRefreshKey);
    defaults->synchronize();
}
