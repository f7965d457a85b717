/*
 * Draws its own images and labels over a tab bar whose built-in item content is switched off.
 * Controllers and their two image names sit in three parallel vectors, and adding or removing tabs
 * alters only those. Calling refreshView then hands the controllers to the base class and rebuilds
 * the overlays, so it must run before a selection made through this class can take effect.
 * Selections from code and taps on the bar both end in showSelection, which restyles the new and
 * the previous tab. The bar class paints a stretched background and can build a controller that
 * already uses it.
 */
#include "qe_framework/QETabBarController.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "qe_framework/NSBundle_QE.h"
#include "qe_framework/QEFramework.h"
#include "qe_framework/UIView_QEUI.h"
#include "ui/CGContext.h"
#include "ui/NSBundle.h"
#include "ui/UIColor.h"
#include "ui/UIImage.h"
#include "ui/UINavigationController.h"
#include "ui/UITabBarItem.h"

QETabBarController::QETabBarController() { tabBar()->setShowsItemContent(false); }

// The parameter is empty after the move and hides the method of the same name, so the bar is
// fetched again through this->tabBar().
QETabBarController::QETabBarController(std::shared_ptr<UITabBar> tabBar) : UITabBarController(std::move(tabBar)) {
    this->tabBar()->setShowsItemContent(false);
}

namespace {

// The interface file's builder: a tab bar controller with the framework's
// bar.
void registerTabBarInterfaceFile() {
    // createControllerForMe comes through here on each call; the flag keeps the builder from being
    // registered more than once.
    static std::once_flag once;
    std::call_once(once, [] {
        NSBundle::registerNib("QETabBar", [](const std::shared_ptr<NSObject>&) {
            return std::vector<std::shared_ptr<NSObject>>{
                std::make_shared<QETabBarController>(std::make_shared<QETabBar>())};
        });
    });
}

}  // namespace

// Matches by pointer identity and gives -1 when the controller is absent, which callers test
// before using the result as an index.
int QETabBarController::indexOf(const UIViewController* controller) const {
    for (size_t i = 0; i < marCtrls.size(); ++i)
        if (marCtrls[i].get() == controller) return static_cast<int>(i);
    return -1;
}

// A controller that is already present keeps its index and only has its image names replaced, so
// the list holds no duplicates. A new one goes to the end: with two tabs present it gets index 2.
// The three vectors must grow together, because one index serves them all.
int QETabBarController::addViewController(const std::shared_ptr<UIViewController>& controller,
                                          const std::string& imgUnselected, const std::string& imgSelected) {
    const int existing = indexOf(controller.get());
    if (existing >= 0) {
        setViewController(controller.get(), imgUnselected, imgSelected);
        return existing;
    }
    marCtrls.push_back(controller);
    marUnselImages.push_back(imgUnselected);
    marSelImages.push_back(imgSelected);
    return static_cast<int>(marCtrls.size()) - 1;
}

// Changes the stored names only. An image view already on the bar keeps its picture until
// refreshView or showSelection loads it again.
void QETabBarController::setViewController(const UIViewController* controller, const std::string& imgUnselected,
                                           const std::string& imgSelected) {
    const int i = indexOf(controller);
    if (i < 0) return;
    marUnselImages[i] = imgUnselected;
    marSelImages[i] = imgSelected;
}

// Erases the same position from all three vectors to keep them aligned; tabs behind it move down
// by one. The overlays stay as they are until refreshView.
void QETabBarController::removeViewController(const UIViewController* controller) {
    const int i = indexOf(controller);
    if (i < 0) return;
    marCtrls.erase(marCtrls.begin() + i);
    marUnselImages.erase(marUnselImages.begin() + i);
    marSelImages.erase(marSelImages.begin() + i);
}

void QETabBarController::refreshView() {
    if (!view()) return;
    setViewControllers(marCtrls, false);
    // The old overlays have to leave the bar before the vectors are cleared, since these vectors
    // are how this class finds them again.
    for (auto& v : marCustomViews) v->removeFromSuperview();
    for (auto& l : marLabels) l->removeFromSuperview();
    marCustomViews.clear();
    marLabels.clear();
    UITabBar& bar = *tabBar();
    const size_t n = marCtrls.size();
    // With no tabs the overlays are already gone, and leaving here also avoids dividing by zero
    // below.
    if (n == 0) return;
    const CGFloat W = bar.frame().size.width;
    const CGFloat H = std::floor(bar.frame().size.height);
    // Rounded down to whole points: a bar 320 wide with 3 tabs gives columns of 106.
    const CGFloat cw = std::floor(W / static_cast<CGFloat>(n));
    const std::shared_ptr<UIViewController> selected = selectedViewController();
    for (size_t e = 0; e < n; ++e) {
        // The item's place in the bar stands for the platform's tab button.
        const CGRect b = bar.frameForItemAtIndex(e);
        const std::shared_ptr<UIViewController>& c = marCtrls[e];
        // Centres a full column on the item and lines up their bottom edges. For a column of 106
        // and an item 100 wide at x 3, the image starts at 3 - 3 = 0. With H 49 and an item 48
        // high at y 1, it starts at y 0.
        auto imageView = std::make_shared<UIImageView>(
            CGRectMake(b.origin.x - (cw - b.size.width) / 2, b.origin.y - (H - b.size.height), cw, H));
        // Until showSelection has run once, the first tab is drawn as selected; after that the
        // base class's selection decides.
        const bool on = (!anySelected_ && e == 0) || (anySelected_ && c == selected);
        imageView->setImage(UIImage::imageNamed(on ? marSelImages[e] : marUnselImages[e]));
        marCustomViews.push_back(imageView);
        bar.addSubview(imageView);
        // Labels are made only when a sample label exists, so after a rebuild marLabels is either
        // empty or as long as marCustomViews.
        if (sampleLabel_) {
            auto label = std::make_shared<UILabel>();
            label->setBackgroundColor(UIColor::clearColor());
            label->setTextAlignment(NSTextAlignmentCenter);
            std::string title = c->title();
            // An untitled navigation controller borrows the title of the first controller on its
            // stack.
            if (title.empty()) {
                if (auto* nav = dynamic_cast<UINavigationController*>(c.get()); nav && !nav->viewControllers().empty())
                    title = nav->viewControllers().front()->title();
            }
            label->setText(title);
            applyStyleOnLabel(*label, on);
            // Placed over the item as the sample places it over a tab button.
            CGRect f = label->frame();
            f.origin.x += b.origin.x;
            f.origin.y += b.origin.y;
            label->setFrame(f);
            marLabels.push_back(label);
            bar.addSubview(label);
        }
    }
}

// Copies frame, text colour and font from a sample, using the normal sample when no selected one
// is set. The copied frame is relative to a tab item, so callers must add the item's origin
// afterwards: a sample at x 5 over an item at x 106 ends at 111.
void QETabBarController::applyStyleOnLabel(UILabel& label, bool selected) const {
    if (!sampleLabel_) return;
    const UILabel& sample = selected && sampleLabelSelected_ ? *sampleLabelSelected_ : *sampleLabel_;
    label.setFrame(sample.frame());
    label.setTextColor(sample.textColor());
    label.setFont(sample.font());
}

// Expects r to be a valid index into marCustomViews; the callers check that first.
void QETabBarController::showSelection(int r) {
    auto restyle = [this](int i, bool on) {
        marCustomViews[i]->setImage(UIImage::imageNamed(on ? marSelImages[i] : marUnselImages[i]));
        if (sampleLabel_ && static_cast<size_t>(i) < marLabels.size()) {
            UILabel& label = *marLabels[i];
            const CGPoint origin = tabBar()->frameForItemAtIndex(static_cast<size_t>(i)).origin;
            // This resets the frame to the sample's, so adding the origin below does not pile up
            // over repeated selections.
            applyStyleOnLabel(label, on);
            CGRect f = label.frame();
            f.origin.x += origin.x;
            f.origin.y += origin.y;
            label.setFrame(f);
        }
    };
    restyle(r, true);
    // Selecting the same tab again must skip this step, or the tab just highlighted would be
    // switched off. The range test covers a rebuild that left fewer tabs.
    if (r != selectedLast_ && selectedLast_ >= 0 && static_cast<size_t>(selectedLast_) < marCustomViews.size())
        restyle(selectedLast_, false);
    selectedLast_ = r;
    anySelected_ = true;
}

// Ignores controllers that were not added, and does nothing until refreshView has built the item
// views.
void QETabBarController::setSelectedViewController(const std::shared_ptr<UIViewController>& controller) {
    const int r = indexOf(controller.get());
    if (r < 0 || marCustomViews.empty() || static_cast<size_t>(r) >= marCustomViews.size()) return;
    showSelection(r);
    UITabBarController::setSelectedViewController(controller);
}

void QETabBarController::setSelectedIndex(unsigned index) {
    if (index < marCtrls.size()) setSelectedViewController(marCtrls[index]);
}

std::shared_ptr<UIImageView> QETabBarController::getItemView(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= marCustomViews.size()) return nullptr;
    return marCustomViews[index];
}

std::shared_ptr<UILabel> QETabBarController::getItemLabel(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= marLabels.size()) return nullptr;
    return marLabels[index];
}

// Switches to another tab and back, which needs at least two tabs. With A, B, C and C selected, it
// goes to A and then C. The base class setter is called directly, so the overlays and
// selectedLast_ are left alone.
void QETabBarController::viewWillAppear(bool animated) {
    UITabBarController::viewWillAppear(animated);
    const auto& tabs = viewControllers();
    if (tabs.size() <= 1) return;
    const std::shared_ptr<UIViewController> selected = selectedViewController();
    const std::shared_ptr<UIViewController> other = tabs.back() == selected ? tabs.front() : tabs.back();
    UITabBarController::setSelectedViewController(other);
    UITabBarController::setSelectedViewController(selected);
}

void QETabBarController::didSelectItem(UITabBar* bar, UITabBarItem* item) {
    // Read before the base class handles the tap, so that a real change of tab can be told from a
    // tap on the current one.
    const long before = selectedIndex();
    UITabBarController::didSelectItem(bar, item);
    const auto& items = bar->items();
    int i = -1;
    for (size_t k = 0; k < items.size(); ++k)
        if (items[k].get() == item) i = static_cast<int>(k);
    if (i < 0) return;
    // The bar selected the tab by itself; the item views follow.
    if (selectedIndex() != before && selectedIndex() == i && static_cast<size_t>(i) < marCustomViews.size())
        showSelection(i);
    if (static_cast<size_t>(i) < marCustomViews.size())
        qe_applyFadeAnimationWithKey(*marCustomViews[i], "FadeAnimation");
    // tappedLast_ follows taps only, whereas selectedLast_ also follows selections made from code,
    // so the two can differ.
    if (tappedLast_ >= 0 && static_cast<size_t>(tappedLast_) < marCustomViews.size())
        qe_applyFadeAnimationWithKey(*marCustomViews[tappedLast_], "FadeAnimation");
    tappedLast_ = i;
}

QETabBar::QETabBar(CGRect frame) : UITabBar(frame) {
    const auto& config = QEFramework::getConfig();
    // If the image cannot be loaded, imgBK_ stays null and drawRect leaves the drawing to the base
    // class. The configured caps lose their fractions in the cast.
    if (std::shared_ptr<UIImage> image = UIImage::imageNamed(config->imgTabBarBK))
        imgBK_ = image->stretchableImageWithLeftCapWidth(static_cast<long>(config->QEVC().fTabBarBKLeftCap),
                                                         static_cast<long>(config->QEVC().fTabBarBKTopCap));
}

void QETabBar::drawRect(CGRect rect) {
    CGContext* c = UIGraphicsGetCurrentContext();
    if (c == nullptr || !imgBK_) {
        UITabBar::drawRect(rect);
        return;
    }
    // Uses the full bounds instead of rect, so a partial redraw does not squeeze the image into
    // the changed area.
    c->drawImage(*imgBK_, bounds(), 1.0);
}

// The builder must be registered before the bundle is asked to load it. Returns null without a
// bundle, with no loaded objects, or when the first object is of another type.
std::shared_ptr<QETabBarController> QETabBar::createControllerForMe() {
    registerTabBarInterfaceFile();
    std::shared_ptr<NSBundle> bundle = qe_getResBundle();
    if (!bundle) return nullptr;
    std::vector<std::shared_ptr<NSObject>> objects = bundle->loadNibNamed("QETabBar", nullptr);
    if (objects.empty()) return nullptr;
    return std::dynamic_pointer_cast<QETabBarController>(objects.front());
}

// Ignores the proposed size: the width stays as it is and the height comes from the configuration.
CGSize QETabBar::sizeThatFits(CGSize) const {
    return CGSizeMake(frame().size.width, QEFramework::getConfig()->QEVC().fTabBarDefHeight);
}
