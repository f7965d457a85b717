// The framework's kits that stand on the UI layer and the device facts.
#include <cctype>
#include <string_view>

#include "platform/device_facts.h"
#include "qe_framework/NSString_QE.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "qe_framework/QEGIFImageView.h"
#include "qe_framework/QEPeerid.h"
#include "qe_framework/UIView_QEUI.h"
#include "ui/NSBundle.h"
#include "ui/UIApplication.h"
#include "ui/UIScreen.h"
#include "ui/UITableView.h"
#include "ui/UIViewController.h"

namespace {

// A name that the main bundle lacks does not stop here: make is then called with an empty path.
std::shared_ptr<QEGIFImageView> loadingAnimation(const std::string& name) {
    std::optional<std::string> path = NSBundle::mainBundle()->pathForResource(name, "gif");
    return QEGIFImageView::make(path.value_or(std::string()), 2.0);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

std::shared_ptr<QEGIFImageView> QECommonKits::createWhiteLoadingAniImageView() {
    return loadingAnimation(QEFramework::getConfig()->imgLoadingAnimateWhite);
}

std::shared_ptr<QEGIFImageView> QECommonKits::createGrayLoadingAniImageView() {
    return loadingAnimation(QEFramework::getConfig()->imgLoadingAnimateGray);
}

bool QECommonKits::isIpValid(const std::string& text) {
    int parts = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        // After a trailing dot, start equals the text's length; substr allows that and yields an
        // empty part, which the next test rejects.
        const std::string_view part =
            std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Three digits at most also keep value at or below 999, so it cannot overflow.
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

bool QECommonKits::stepInWebSite(const std::string& address) {
    const bool hasScheme = startsWithNoCase(address, "http://") || startsWithNoCase(address, "https://");
    return UIApplication::sharedApplication()->openURL(hasScheme ? address : "http://" + address);
}

// The id is URL-encoded so that a character such as & stays part of the value and does not begin
// another parameter.
bool QECommonKits::gotoAppstoreForRating(const std::string& appId) {
    return UIApplication::sharedApplication()->openURL(
        "itms-apps://itunes.apple.com/WebObjects/MZStore.woa/wa/viewContentsUserReviews?type=Purple+Software&id=" +
        qe_urlEncodedString(appId));
}

std::string QECommonKits::getIOSVersion() { return device_facts_system_version(); }

// Reads just the leading digits: "4.3.1" gives 4 and true, while "10.3" goes from 1 to 10 and
// gives false. Text that does not start with a digit leaves major at 0 and also gives true.
bool QECommonKits::iosVersionBelow5() {
    const std::string version = getIOSVersion();
    long major = 0;
    for (char c : version) {
        if (c < '0' || c > '9') break;
        major = major * 10 + (c - '0');
        // Returning early also stops a long run of digits from overflowing major.
        if (major >= 5) return false;
    }
    return major < 5;
}

// A missing key gives nullopt, which keeps it apart from a version that is present but empty.
std::optional<std::string> QECommonKits::getAppVersion() {
    Value v = NSBundle::mainBundle()->objectForInfoDictionaryKey("CFBundleVersion");
    if (v.isNil()) return std::nullopt;
    return v.stringValue();
}

std::string QECommonKits::getPeerid() { return qe_peerid_make(); }

bool QECommonKits::deviceIsLowPerformance() {
    // A search limited to position 0 is a prefix test; an iPod counts as slow whatever its screen.
    if (device_facts_model().rfind("iPod", 0) == 0) return true;
    const std::shared_ptr<UIScreen> screen = UIScreen::mainScreen();
    // Bounds are in points, so the scale turns them into pixels. A 320 by 480 screen at scale 1 is
    // at the limit and returns true; at scale 2 it has 640 by 960 pixels and returns false.
    const CGFloat w = screen->bounds().size.width * screen->scale();
    const CGFloat h = screen->bounds().size.height * screen->scale();
    return w <= 320 || h <= 480;
}

bool QECommonKits::deviceIsRetina() { return UIScreen::mainScreen()->scale() > 1; }

// Reads the flag and clears it: a true flag gives true once and false afterwards, until the caller
// sets it again. The two steps are not atomic, so threads sharing a flag need their own lock.
bool QECommonKits::judgeBoolForOnce(bool* flag) {
    if (flag == nullptr) return false;
    const bool value = *flag;
    *flag = false;
    return value;
}

std::shared_ptr<UIViewController> QECommonKits::getParentViewControllerOf(const UIViewController* controller) {
    if (controller == nullptr) return nullptr;
    // From iOS 5 on, the presenter of a modal controller is found through
    // presentingViewController; earlier systems give it as parentViewController.
    return iosVersionBelow5() ? controller->parentViewController() : controller->presentingViewController();
}

std::shared_ptr<UIView> QECommonKits::appendImageTip(const std::shared_ptr<UIView>& tip, UIView* onView) {
    if (!tip || onView == nullptr) return nullptr;
    // Clears the container of an earlier call first, so repeated calls with one tip do not pile up
    // white layers.
    removeImageTip(tip);
    const CGRect host = onView->frame();
    // The container sits at the host's own origin, so just the size of the frame is used. It is
    // white and twice as high: a host 480 high gets one of 960.
    auto container = std::make_shared<UIView>(CGRectMake(0, 0, host.size.width, host.size.height * 2));
    container->setBackgroundColor(UIColor::whiteColor());
    container->addSubview(tip);
    onView->addSubview(container);
    return container;
}

void QECommonKits::removeImageTip(const std::shared_ptr<UIView>& tip) {
    if (!tip) return;
    // The tip's direct superview is taken to be the container from appendImageTip. A tip placed
    // straight in another view would take that whole view off the screen.
    std::shared_ptr<UIView> container = tip->superview();
    if (!container) return;
    container->removeFromSuperview();
    tip->removeFromSuperview();
}

// Adds header and row heights by asking for every row, so the cost grows with the table. Two
// sections with headers of 20 and three rows of 44 give 2 * (20 + 132) = 304.
float QECommonKits::calcTableCellTotalHeight(UITableViewDataSource* dataSource, UITableViewDelegate* delegate,
                                             UITableView* tableView) {
    if (dataSource == nullptr) return 0;
    // A data source that gives no section count is treated as having one section.
    const long sections = dataSource->numberOfSectionsInTableView(tableView).value_or(1);
    if (sections <= 0) return 0;
    const CGFloat rowHeight = tableView != nullptr ? tableView->rowHeight() : 44;
    CGFloat total = 0;
    for (long s = 0; s < sections; ++s) {
        if (delegate != nullptr) total += delegate->heightForHeaderInSection(tableView, s).value_or(0);
        const long rows = dataSource->numberOfRowsInSection(tableView, s);
        for (long r = 0; r < rows; ++r) {
            std::optional<CGFloat> h;
            if (delegate != nullptr)
                h = delegate->heightForRowAtIndexPath(tableView, NSIndexPath::indexPathForRow(r, s));
            // The delegate's height wins for a row; without one the table's rowHeight applies, or
            // 44 when there is no table.
            total += h.value_or(rowHeight);
        }
    }
    return static_cast<float>(total);
}

void QECommonKits::checkToAppendFooterView(UITableViewDataSource* dataSource, UITableViewDelegate* delegate,
                                           UITableView* tableView, const std::shared_ptr<UIView>& footerView) {
    if (tableView == nullptr) return;
    const CGRect frame = tableView->frame();
    // The footer is set only when the content is strictly shorter than the table: 304 in a table
    // of 480 qualifies, exactly 480 does not. Otherwise a footer set earlier is removed, so the
    // check must be repeated after the data changes.
    if (footerView && calcTableCellTotalHeight(dataSource, delegate, tableView) < frame.size.height) {
        qe_applyBarShadow(*footerView);
        footerView->setFrame(CGRectMake(frame.origin.x, frame.origin.y, frame.size.width, 0));
        tableView->setTableFooterView(footerView);
    } else {
        tableView->setTableFooterView(nullptr);
    }
}

std::shared_ptr<UIView> QECommonKits::createDoubleHeightFooterForTableView(UITableView* tableView) {
    if (tableView == nullptr) return nullptr;
    const CGRect b = tableView->bounds();
    auto footer = std::make_shared<UIView>(b);
    // The white child is twice as high as the footer, so clipping must be off for its lower half
    // to show. The footer's own frame keeps the height of the table's bounds.
    footer->setClipsToBounds(false);
    auto white = std::make_shared<UIView>(CGRectMake(b.origin.x, b.origin.y, b.size.width, b.size.height * 2));
    white->setBackgroundColor(UIColor::whiteColor());
    footer->addSubview(white);
    return footer;
}
