/*
 * Shows one full-screen picture at a time and parks at most one further request. maskGuide either
 * shows a guide at once through its show method or stores its number while another is up. A tap
 * goes through nextGuideView, which frees the current slot and shows the stored guide, or else the
 * view leaves its superview and the delegate is called. The two numbers hold the whole state, with
 * -1 for none.
 */
#include "core/MaskGuideViewController.h"

#include "ui/UIColor.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UITapGestureRecognizer.h"

MaskGuideViewController::MaskGuideViewController() = default;

void MaskGuideViewController::loadView() {
    // What the interface file holds: a clear view with the picture over all
    // of it, tapped to go on.
    auto v = std::make_shared<UIView>(CGRectMake(0, 0, 320, 480));
    v->setBackgroundColor(UIColor::clearColor());
    userGuideImageView = std::make_shared<UIImageView>(v->bounds());
    // UIKit image views ignore touches by default, so without this the recognizer would get no
    // taps.
    userGuideImageView->setUserInteractionEnabled(true);
    // shared_from_this needs a shared_ptr owner, so the view must not be loaded from the
    // constructor.
    auto self = std::static_pointer_cast<MaskGuideViewController>(shared_from_this());
    userGuideImageView->addGestureRecognizer(
        std::make_shared<UITapGestureRecognizer>(self, &MaskGuideViewController::tapMaskAction));
    v->addSubview(userGuideImageView);
    setView(v);
}

void MaskGuideViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    // The view is built at 320 x 480; the mask lets the picture follow when it is resized.
    userGuideImageView->setAutoresizingMask(UIViewAutoresizingFlexibleHeight | UIViewAutoresizingFlexibleWidth);
}

void MaskGuideViewController::viewDidUnload() {
    UIViewController::viewDidUnload();
    userGuideImageView.reset();
}

std::optional<bool> MaskGuideViewController::shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation o) {
    return o == UIInterfaceOrientationPortrait;
}

// The caps are top, left, bottom and right bands that keep their size while the middle stretches:
// guide 1 keeps 310 at the top and 130 at the bottom. An image that is not found clears the
// picture, yet the guide still counts as current.
void MaskGuideViewController::showGuide(long guide, const char* image, UIEdgeInsets caps) {
    view();  // the picture's view exists from here on
    std::shared_ptr<UIImage> picture = UIImage::imageNamed(image);
    userGuideImageView->setImage(picture ? picture->resizableImageWithCapInsets(caps) : nullptr);
    enumCurrentGuideView = guide;
}

void MaskGuideViewController::showSpaceSwitchGuide() { showGuide(0, "guide_space_switch", {300, 160, 0, 160}); }
void MaskGuideViewController::showOstrelUseGuide() { showGuide(1, "guide_ostrel", {310, 160, 130, 160}); }
void MaskGuideViewController::showVodUseGuide() { showGuide(2, "guide_vod", {300, 160, 140, 160}); }
void MaskGuideViewController::showCaddraUseGuide() { showGuide(3, "guide_caddra", {300, 160, 0, 160}); }
void MaskGuideViewController::showDetectFoundGuide() { showGuide(4, "guide_found", {0, 160, 140, 160}); }
void MaskGuideViewController::showPlayerUseGuide() { showGuide(5, "guide_player", {160, 140, 160, 320}); }
void MaskGuideViewController::showRightSwipeGuide() { showGuide(6, "guide_right_swipe", {300, 160, 0, 160}); }

void MaskGuideViewController::maskGuide(long guide) {
    // Cleared before the checks, so a request outside 0 to 6 made while a guide shows also cancels
    // the waiting one.
    enumNextMaskGuide = -1;
    if (enumCurrentGuideView != -1) {
        // Only a guide that exists waits.
        if (guide >= 0 && guide <= 6) enumNextMaskGuide = guide;
        return;
    }
    switch (guide) {
        case 0:
            showSpaceSwitchGuide();
            break;
        case 1:
            showOstrelUseGuide();
            break;
        case 2:
            showVodUseGuide();
            break;
        case 3:
            showCaddraUseGuide();
            break;
        case 4:
            showDetectFoundGuide();
            break;
        case 5:
            showPlayerUseGuide();
            break;
        case 6:
            showRightSwipeGuide();
            break;
        default:
            break;
    }
}

void MaskGuideViewController::tapMaskAction(UITapGestureRecognizer&) {
    // Returns before nextGuideView, so a waiting number stays stored.
    if (enumCurrentGuideView == 5) return;
    if (nextGuideView()) return;
    // Keep this screen alive through the delegate's call, which drops it.
    auto self = shared_from_this();
    if (isViewLoaded()) view()->removeFromSuperview();
    if (auto d = delegate()) d->guideViewDidDismiss(enumCurrentGuideView);
}

bool MaskGuideViewController::nextGuideView() {
    // Must precede maskGuide, which would otherwise see a guide still showing and store the number
    // again. With 2 current and 4 waiting, this gives -1, then maskGuide(4) clears the waiting
    // slot and shows 4.
    enumCurrentGuideView = -1;
    if (enumNextMaskGuide == -1) return false;
    maskGuide(enumNextMaskGuide);
    return true;
}
