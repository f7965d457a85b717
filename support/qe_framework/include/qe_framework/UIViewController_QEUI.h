// Modal presentation and visibility helpers on view controllers.
#pragma once

#include <memory>

class UIView;
class UIViewController;

// Presents the controller as a form sheet that keeps the size its view had
// before, centred on the container's bounds centre (origin cut to whole
// numbers), with nothing dimmed behind it.
void qe_presentModalViewControllerWithFormSheet(UIViewController& presenter,
                                                const std::shared_ptr<UIViewController>& controller,
                                                UIView* containerView, bool animated);
// The same with the presenter's own view as the container.
void qe_presentModalViewControllerWithFormSheet(UIViewController& presenter,
                                                const std::shared_ptr<UIViewController>& controller, bool animated);
void qe_presentFullScreenModalViewController(UIViewController& presenter,
                                             const std::shared_ptr<UIViewController>& controller, bool animated);
// YES when the controller's view is loaded and lies in a window.
bool qe_isCurrentVisible(const UIViewController& controller);
// Makes the controller load its view.
void qe_preloadView(UIViewController& controller);
// The presenting controller when there is one, else the parent.
std::shared_ptr<UIViewController> qe_parentViewController(const UIViewController& controller);
