/*
 * Presents a preview and an open-in menu for a URL and tells the delegate when they begin and end.
 * The preview is a plain view controller titled with the last part of the URL, and a set preview_
 * marks it as showing. The menu exists here as the flag menuShown_ alone, and it opens when the
 * list of applications, shared by the whole process, has entries.
 */
#include "ui/UIDocumentInteractionController.h"

#include <vector>

#include "ui/UINavigationItem.h"
#include "ui/UIViewController.h"

namespace {
std::vector<std::string>& applications() {
    static std::vector<std::string> apps;
    return apps;
}
}  // namespace

std::shared_ptr<UIDocumentInteractionController> UIDocumentInteractionController::interactionControllerWithURL(
    const std::string& url) {
    return std::make_shared<UIDocumentInteractionController>(url);
}

// "docs/a.pdf" gives "a.pdf"; a URL without a slash is returned whole, and one that ends in a
// slash gives an empty name.
std::string UIDocumentInteractionController::name() const {
    size_t slash = url_.find_last_of('/');
    return slash == std::string::npos ? url_ : url_.substr(slash + 1);
}

bool UIDocumentInteractionController::presentPreviewAnimated(bool animated) {
    auto d = delegate();
    // The delegate is required because it supplies the controller to present from. A second
    // preview is refused while one is showing.
    if (!d || preview_) return false;
    auto from = d->documentInteractionControllerViewControllerForPreview(this);
    if (!from || !*from) return false;
    d->documentInteractionControllerWillBeginPreview(this);
    preview_ = std::make_shared<UIViewController>();
    preview_->setTitle(name());
    (*from)->presentViewController(preview_, animated);
    return true;
}

void UIDocumentInteractionController::dismissPreviewAnimated(bool animated) {
    if (!preview_) return;
    auto keep = shared_from_this();
    auto preview = std::move(preview_);
    preview_.reset();
    // The completion may run after this controller is gone, so it holds a weak pointer and then
    // reports nothing.
    std::weak_ptr<NSObject> weak = keep;
    preview->dismissViewControllerAnimated(animated, [weak] {
        auto self = std::static_pointer_cast<UIDocumentInteractionController>(weak.lock());
        if (!self) return;
        if (auto d = self->delegate()) d->documentInteractionControllerDidEndPreview(self.get());
    });
}

bool UIDocumentInteractionController::presentOpenInMenuFromRect(CGRect, UIView*, bool) {
    if (applications().empty()) return false;
    menuShown_ = true;
    if (auto d = delegate()) d->documentInteractionControllerWillPresentOpenInMenu(this);
    return true;
}

void UIDocumentInteractionController::dismissMenuAnimated(bool) {
    if (!menuShown_) return;
    menuShown_ = false;
    if (auto d = delegate()) d->documentInteractionControllerDidDismissOpenInMenu(this);
}

void UIDocumentInteractionController::setOpenInApplications(std::vector<std::string> apps) {
    applications() = std::move(apps);
}

void UIDocumentInteractionController::chooseApplicationForTest(const std::string& application) {
    if (!menuShown_) return;
    auto keep = shared_from_this();
    // The delegate is fetched once, so the same object hears of the start and the end of sending,
    // with the menu's dismissal between them.
    auto d = delegate();
    if (d) d->willBeginSendingToApplication(this, application);
    dismissMenuAnimated(true);
    if (d) d->didEndSendingToApplication(this, application);
}
