/*
 * Presents controllers as form sheets or full screen, and answers questions about a controller's
 * visibility and its parent. The form sheet keeps the size the controller's view had beforehand:
 * presentation runs first, then the sheet is resized, centred and its dimming view made clear.
 */
#include "qe_framework/UIViewController_QEUI.h"

#include <cmath>

#include "qe_framework/UIView_x.h"
#include "ui/UIColor.h"
#include "ui/UIView.h"
#include "ui/UIViewController.h"

void qe_presentModalViewControllerWithFormSheet(UIViewController& presenter,
                                                const std::shared_ptr<UIViewController>& controller,
                                                UIView* containerView, bool animated) {
    if (!controller) return;
    controller->setModalPresentationStyle(UIModalPresentationFormSheet);
    controller->setModalTransitionStyle(UIModalTransitionStyleCoverVertical);
    // Read before presenting, because the presentation may lay the view out at another size; it is
    // put back below.
    const CGSize size = controller->view()->bounds().size;
    presenter.presentViewController(controller, animated);
    if (presenter.presentedViewController() != controller) return;  // refused
    // Here the presented view is the sheet itself, laid on a dimming view.
    std::shared_ptr<UIView> sheet = controller->view();
    UIView_x::setSize(*sheet, size);
    // With no container the sheet keeps the centre that the presentation gave it.
    if (containerView != nullptr) sheet->setCenter(UIView_x::boundsCenter(*containerView));
    CGRect frame = sheet->frame();
    // Centring can leave half points: a 541 wide sheet centred at 384 starts at 113.5, which is
    // cut to 113 so that its contents stay sharp.
    frame.origin.x = std::trunc(frame.origin.x);
    frame.origin.y = std::trunc(frame.origin.y);
    sheet->setFrame(frame);
    // White with alpha 0, so what lies behind the sheet is not darkened.
    if (UIView* dimming = sheet->superviewPtr()) dimming->setBackgroundColor(UIColor::colorWithWhite(1, 0));
}

void qe_presentModalViewControllerWithFormSheet(UIViewController& presenter,
                                                const std::shared_ptr<UIViewController>& controller, bool animated) {
    // Holds the presenter's view for the whole call, since only a raw pointer is passed on.
    std::shared_ptr<UIView> container = presenter.view();
    qe_presentModalViewControllerWithFormSheet(presenter, controller, container.get(), animated);
}

void qe_presentFullScreenModalViewController(UIViewController& presenter,
                                             const std::shared_ptr<UIViewController>& controller, bool animated) {
    if (!controller) return;
    controller->setModalPresentationStyle(UIModalPresentationFullScreen);
    presenter.presentViewController(controller, animated);
}

bool qe_isCurrentVisible(const UIViewController& controller) {
    // Tested first so that merely asking about visibility does not load the view.
    if (!controller.isViewLoaded()) return false;
    return const_cast<UIViewController&>(controller).view()->window() != nullptr;
}

// Asking for the view is what makes it load; the window is read and dropped.
void qe_preloadView(UIViewController& controller) { (void)controller.view()->window(); }

std::shared_ptr<UIViewController> qe_parentViewController(const UIViewController& controller) {
    // A presenting controller takes precedence over a containing parent; null when there is
    // neither.
    if (auto presenting = controller.presentingViewController()) return presenting;
    return controller.parentViewController();
}
