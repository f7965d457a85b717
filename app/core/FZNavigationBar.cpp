/*
 * Fixes the bar's colours and shadow at construction, paints the picture on each redraw, and hands
 * navigation controllers a factory that makes such bars.
 */
#include "core/FZNavigationBar.h"

#include "platform/app_environment.h"
#include "ui/CALayer.h"
#include "ui/CGContext.h"
#include "ui/UIColor.h"
#include "ui/UIImage.h"
#include "ui/UINavigationController.h"

FZNavigationBar::FZNavigationBar(CGRect frame) : UINavigationBar(frame) {
    setBackgroundColor(UIColor::clearColor());
    setTitleTextColor(UIColor::colorWithRed(0.2, 0.2, 0.2, 1));
    layer()->setShadowColor(UIColor::lightGrayColor());
    layer()->setShadowOffset(CGSizeMake(0, 0.5));
    layer()->setShadowRadius(0.1);
    layer()->setShadowOpacity(0.3);
}

void FZNavigationBar::drawRect(CGRect rect) {
    UINavigationBar::drawRect(rect);
    CGContext* ctx = UIGraphicsGetCurrentContext();
    std::shared_ptr<UIImage> picture = UIImage::imageNamed("navi_bg.png");
    // Without a context or the picture, only the base class's drawing shows.
    if (!ctx || !picture) return;
    // Scaled to the bounds, not to rect, so a partial redraw does not squeeze the picture into the
    // part being redrawn.
    ctx->drawImage(*picture, CGRectMake(0, 0, bounds().size.width, bounds().size.height));
}

void FZNavigationBar::installAsNavigationBarClass() {
    UINavigationController::setNavigationBarFactory([] { return std::make_shared<FZNavigationBar>(); });
    // A fresh environment starts with the platform's bar again.
    addAppEnvironmentResetStep("FZNavigationBar", [] { UINavigationController::setNavigationBarFactory(nullptr); });
}
