// The framework's common kits: addresses and links (through the open-URL
// recorder), version and device checks, the once-flag, image tips, table
// aids; and the view helpers for shadows, fades and a web view's scroll view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/device_facts.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "qe_framework/UIView_QEUI.h"
#include "qe_framework/UIWebView_QEUI.h"
#include "ui/CAAnimation.h"
#include "ui/NSBundle.h"
#include "ui/UIApplication.h"
#include "ui/UIScreen.h"
#include "ui/UITableView.h"
#include "ui/UITableViewCell.h"
#include "ui/UIViewController.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace fs = std::filesystem;

namespace {

// The driver supplies a fresh simulated application for each test; the framework's services are
// not switched on, since these helpers work without them.
class KitsTest : public ::testing::Test {
  protected:
    void SetUp() override { UIDriver::reset(); }
    // Model and system version are set through free functions, outside the fixture, so without
    // this reset one test's values would carry over into the next.
    void TearDown() override {
        device_facts_reset();
        UIDriver::reset();
    }
    UIDriver driver;
};

// Besides the count of parts and the limit of 255, the rows fix the stricter rules: an empty part,
// a sign, a trailing space, four digits such as "0001" and a non-ASCII character are refused.
TEST_F(KitsTest, IpAddressesHaveExactlyFourPartsOfUpTo255) {
    const struct {
        const char* text;
        bool valid;
    } rows[] = {
        {"192.168.1.1", true}, {"1.2.3.4", true},        {"0.0.0.0", true},      {"255.255.255.255", true},
        {"192.168.1", false},  {"192.168.1.256", false}, {"192.168.a.1", false}, {"1.2.3.4.5", false},
        {"1..3.4", false},     {"1.2.3.", false},        {".1.2.3", false},      {"", false},
        {"0001.2.3.4", false}, {"1.2.3.4 ", false},      {"-1.2.3.4", false},    {"1.2.3.\xEF\xBC\x91", false},
    };
    for (const auto& r : rows) EXPECT_EQ(QECommonKits::isIpValid(r.text), r.valid) << r.text;
}

// An address that already starts with http or https is opened as it stands, and capitals in the
// scheme do not matter. Anything else gets the http prefix, even one with another scheme, as the
// ftp row shows.
TEST_F(KitsTest, LinksGoThroughTheUrlOpener) {
    auto app = UIApplication::sharedApplication();
    const struct {
        const char* address;
        const char* opened;
    } rows[] = {
        {"www.example.com", "http://www.example.com"},   {"http://a.example/x", "http://a.example/x"},
        {"https://b.example/", "https://b.example/"},    {"HTTPS://c.example/", "HTTPS://c.example/"},
        {"ftp://d.example/", "http://ftp://d.example/"},
    };
    for (const auto& r : rows) {
        // Taking the count first proves that each call opens exactly one address; looking at the
        // last entry alone could match an older one.
        const size_t before = app->openedURLs().size();
        QECommonKits::stepInWebSite(r.address);
        ASSERT_EQ(app->openedURLs().size(), before + 1) << r.address;
        EXPECT_EQ(app->openedURLs().back(), r.opened);
    }
    EXPECT_TRUE(QECommonKits::stepInWebSite("example.org")) << "http opens";

    EXPECT_FALSE(QECommonKits::gotoAppstoreForRating("123456")) << "no store on this machine";
    // The rating link uses the store's own scheme, so the same call that failed above succeeds
    // once that scheme can be opened.
    app->setOpenableSchemes({"http", "https", "itms-apps"});
    EXPECT_TRUE(QECommonKits::gotoAppstoreForRating("123456"));
    EXPECT_EQ(app->openedURLs().back(),
              "itms-apps://itunes.apple.com/WebObjects/MZStore.woa/wa/"
              "viewContentsUserReviews?type=Purple+Software&id=123456");
    // The identifier is percent-escaped, "&" to %26 and "=" to %3D, so it stays one value and
    // cannot add a parameter to the query. Searching backwards for "id=" cuts off just that last
    // part.
    QECommonKits::gotoAppstoreForRating("1&x=2");
    EXPECT_EQ(app->openedURLs().back().substr(app->openedURLs().back().rfind("id=")), "id=1%26x%3D2");
}

// The number before the first dot is compared as a whole: "10.3" counts as 10, not as 1. Text
// without a number counts as below 5, and a major number too large for 64 bits must still count as
// not below, rather than wrap round or fail.
TEST_F(KitsTest, VersionBelow5ComparesTheWholeMajorNumber) {
    const struct {
        const char* version;
        bool below;
    } rows[] = {
        {"4.3.5", true}, {"5.0", false}, {"6.1", false},
        {"10.3", false}, {"1", true},    {"12", false},
        {"", true},      {"x", true},    {"99999999999999999999.1", false},
    };
    for (const auto& r : rows) {
        device_facts_set_system_version(r.version);
        EXPECT_EQ(QECommonKits::getIOSVersion(), r.version);
        EXPECT_EQ(QECommonKits::iosVersionBelow5(), r.below) << r.version;
    }
}

// Below version 5 the helper answers with the container of a controller, from 5 on with the
// controller that presented it. So the same child gives root at 4.2 and null at 6.0, where only
// the presented controller has an answer.
TEST_F(KitsTest, ParentOfAControllerDependsOnTheSystemVersion) {
    auto window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
    auto root = std::make_shared<UIViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto child = std::make_shared<UIViewController>();
    root->addChildViewController(child);
    auto presented = std::make_shared<UIViewController>();
    root->presentViewController(presented, false);

    device_facts_set_system_version("4.2");
    EXPECT_EQ(QECommonKits::getParentViewControllerOf(child.get()), root);
    device_facts_set_system_version("6.0");
    EXPECT_EQ(QECommonKits::getParentViewControllerOf(child.get()), nullptr);
    EXPECT_EQ(QECommonKits::getParentViewControllerOf(presented.get()), root);
    EXPECT_EQ(QECommonKits::getParentViewControllerOf(nullptr), nullptr);
    root->dismissViewControllerAnimated(false);
}

// In these rows a device is slow when its screen scale is 1 or its model is "iPod touch", and
// retina follows from a scale of 2 alone. The fourth row is both at once, so neither result can be
// derived from the other.
TEST_F(KitsTest, DeviceChecks) {
    const struct {
        const char* model;
        CGSize points;
        CGFloat scale;
        bool low, retina;
    } rows[] = {
        {"iPhone", {320, 480}, 1, true, false}, {"iPhone", {320, 480}, 2, false, true},
        {"iPhone", {320, 568}, 2, false, true}, {"iPod touch", {320, 480}, 2, true, true},
        {"Linux", {320, 568}, 1, true, false},
    };
    for (const auto& r : rows) {
        device_facts_set_model(r.model);
        UIScreen::configureMainScreen(r.points, r.scale);
        EXPECT_EQ(QECommonKits::deviceIsLowPerformance(), r.low) << r.model << " " << r.scale;
        EXPECT_EQ(QECommonKits::deviceIsRetina(), r.retina) << r.model << " " << r.scale;
    }
    EXPECT_EQ(QECommonKits::getPeerid().size(), 16u);

    // The helper returns the flag's value and clears it in the same call, so just the first caller
    // sees true. A null pointer gives false.
    bool flag = true;
    EXPECT_TRUE(QECommonKits::judgeBoolForOnce(&flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(QECommonKits::judgeBoolForOnce(&flag));
    EXPECT_FALSE(QECommonKits::judgeBoolForOnce(nullptr));
}

TEST_F(KitsTest, AppVersionFromTheMainBundle) {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/qe-version-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    NSBundle::setMainBundlePath(dir);
    // The folder is still empty, so a missing information file gives no value instead of an error.
    // Finding the version two lines further on shows that this miss is not remembered.
    EXPECT_EQ(QECommonKits::getAppVersion(), std::nullopt);
    // The stream is a temporary, destroyed at the end of the statement; that flushes and closes
    // the file before the next line reads it.
    std::ofstream(dir + "/Info.json") << R"({"CFBundleVersion": "3.2.1", "CFBundleName": "nimbera"})";
    EXPECT_EQ(QECommonKits::getAppVersion(), std::optional<std::string>("3.2.1"));
    // The bundle path is shared by the whole process, so it is moved off the folder before the
    // folder is deleted.
    NSBundle::setMainBundlePath("");
    fs::remove_all(dir);
}

TEST_F(KitsTest, ImageTipsSitInAWhiteContainerOnce) {
    auto host = std::make_shared<UIView>(CGRectMake(0, 0, 300, 200));
    auto tip = std::make_shared<UIView>(CGRectMake(10, 10, 50, 50));
    auto container = QECommonKits::appendImageTip(tip, host.get());
    ASSERT_NE(container, nullptr);
    // The container takes the host's width and twice its height: 300 by 400 for a host of 300 by
    // 200.
    EXPECT_EQ(container->frame(), CGRectMake(0, 0, 300, 400));
    ASSERT_NE(container->backgroundColor(), nullptr);
    EXPECT_TRUE(container->backgroundColor()->isEqual(*UIColor::whiteColor()));
    EXPECT_EQ(tip->superview(), container);
    EXPECT_EQ(container->superview().get(), host.get());

    // Placing the same tip again builds a new container and takes the old one out of the host, so
    // the host still has one subview instead of a growing pile.
    auto again = QECommonKits::appendImageTip(tip, host.get());
    EXPECT_NE(again, container);
    EXPECT_EQ(host->subviews().size(), 1u) << "the earlier placement went away";
    // Removal goes through the tip's superview: the container leaves the host and the tip leaves
    // the container, so the tip can be placed again.
    QECommonKits::removeImageTip(tip);
    EXPECT_TRUE(host->subviews().empty());
    EXPECT_EQ(tip->superview(), nullptr);
    QECommonKits::removeImageTip(tip);  // no superview: ignored
    QECommonKits::removeImageTip(nullptr);
    EXPECT_EQ(QECommonKits::appendImageTip(nullptr, host.get()), nullptr);
}

// A table source whose answers the test sets directly. An empty optional stands for a method the
// source does not implement, which is different from answering 0.
struct Rows : UITableViewDataSource, UITableViewDelegate {
    std::optional<long> sections;
    long rows = 0;
    std::optional<CGFloat> header;
    CGFloat rowHeight = 50;
    long numberOfRowsInSection(UITableView*, long) override { return rows; }
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView*, const NSIndexPath&) override {
        return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "c");
    }
    std::optional<long> numberOfSectionsInTableView(UITableView*) override { return sections; }
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView*, const NSIndexPath&) override { return rowHeight; }
    std::optional<CGFloat> heightForHeaderInSection(UITableView*, long) override { return header; }
};

// The total height decides whether a table gets the shadow footer, so the sums are checked first
// and the footer on both sides of the limit after them.
TEST_F(KitsTest, TableHeightsAndTheShadowFooter) {
    auto table = std::make_shared<UITableView>(CGRectMake(0, 64, 320, 400));
    Rows data;
    const struct {
        std::optional<long> sections;
        long rows;
        std::optional<CGFloat> header;
        float total;
    } rows[] = {
        {std::nullopt, 3, std::nullopt, 150}, {2, 3, 20, 340}, {0, 3, 20, 0}, {-1, 3, 20, 0}, {1, 0, 10, 10},
    };
    // Without an answer for the sections one is assumed: 3 x 50 = 150. Two sections with headers
    // give 2 x (3 x 50 + 20) = 340. A count of 0 or below gives 0, and a section without rows
    // still adds its header, 10.
    for (const auto& r : rows) {
        data.sections = r.sections;
        data.rows = r.rows;
        data.header = r.header;
        EXPECT_EQ(QECommonKits::calcTableCellTotalHeight(&data, table.get()), r.total);
    }

    auto footer = std::make_shared<UIView>(CGRectMake(5, 5, 5, 5));
    data.sections = 1;
    data.rows = 3;  // 150 of 400: rows end above the bottom
    QECommonKits::checkToAppendFooterView(&data, table.get(), footer);
    EXPECT_EQ(table->tableFooterView(), footer);
    // The footer's own frame is thrown away. It gets the table's origin and width and a height of
    // 0, so it takes up no room itself and only carries the shadow.
    EXPECT_EQ(footer->frame(), CGRectMake(0, 64, 320, 0));
    EXPECT_EQ(footer->layer()->shadowOffset(), CGSizeMake(0, QEFramework::getConfig()->QEVC().fBarShadowHeight));
    EXPECT_FLOAT_EQ(footer->layer()->shadowOpacity(), 0.4f);
    // 8 x 50 = 400 equals the table's height exactly. The footer belongs only to rows that end
    // above the bottom, so at equality the one set before is taken away.
    data.rows = 8;  // 400: filled
    QECommonKits::checkToAppendFooterView(&data, table.get(), footer);
    EXPECT_EQ(table->tableFooterView(), nullptr);

    auto dbl = QECommonKits::createDoubleHeightFooterForTableView(table.get());
    ASSERT_NE(dbl, nullptr);
    EXPECT_EQ(dbl->frame(), table->bounds());
    // The outer view is as large as the table while its one subview is 2 x 400 = 800 high.
    // Clipping would cut the lower half off.
    EXPECT_FALSE(dbl->clipsToBounds());
    ASSERT_EQ(dbl->subviews().size(), 1u);
    EXPECT_EQ(dbl->subviews()[0]->frame().size, CGSizeMake(320, 800));
}

// The shadow helpers are applied to one view in turn, so each check also shows that a helper
// overwrites what the one before it left.
TEST_F(KitsTest, ShadowsFadesAndTheWebScrollView) {
    UIView v(CGRectMake(0, 0, 100, 44));
    qe_applyBarShadow(v);
    EXPECT_EQ(v.layer()->shadowOffset(), CGSizeMake(0, QEFramework::getConfig()->QEVC().fBarShadowHeight));
    EXPECT_FLOAT_EQ(v.layer()->shadowOpacity(), 0.4f);
    EXPECT_TRUE(v.layer()->shadowColor()->isEqual(*UIColor::blackColor()));
    qe_removeBarShadow(v);
    EXPECT_EQ(v.layer()->shadowOffset(), CGSizeMake(0, 0));
    EXPECT_EQ(v.layer()->shadowOpacity(), 0);
    qe_applyDefaultShadow(v);
    EXPECT_EQ(v.layer()->shadowOffset(), CGSizeMake(1, 1));
    EXPECT_FLOAT_EQ(v.layer()->shadowOpacity(), 0.2f);
    qe_applyBarSharowWithOffset(v, CGSizeMake(2, 3), 0.7f, UIColor::redColor());
    EXPECT_EQ(v.layer()->shadowOffset(), CGSizeMake(2, 3));
    EXPECT_TRUE(v.layer()->shadowColor()->isEqual(*UIColor::redColor()));

    // Without a duration the fade lasts 0.3 s. It is stored under the caller's key, which is also
    // what finds and removes it later.
    qe_applyFadeAnimationWithKey(v, "fade");
    auto fade = std::dynamic_pointer_cast<CATransition>(v.layer()->animationForKey("fade"));
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(fade->type, kCATransitionFade);
    EXPECT_FLOAT_EQ(static_cast<float>(fade->duration), 0.3f);
    // Adding under a key in use replaces the animation there: the count stays 1 and the duration
    // becomes 1.5 s.
    qe_applyFadeAnimationWithKey(v, "fade", 1.5f);
    EXPECT_EQ(v.layer()->animationKeys().size(), 1u) << "one animation under the key";
    EXPECT_FLOAT_EQ(static_cast<float>(v.layer()->animationForKey("fade")->duration), 1.5f);
    qe_removeFadeAnimationWithKey(v, "fade");
    EXPECT_EQ(v.layer()->animationForKey("fade"), nullptr);

    // An ordinary view is enough, because the helper only searches the subviews. It gives null
    // when there are none, passes over a subview of another class, and takes the first scroll view
    // rather than the later one.
    UIView web(CGRectMake(0, 0, 320, 400));
    EXPECT_EQ(qe_getScrollView(web), nullptr);
    web.addSubview(std::make_shared<UIView>());
    auto inner = std::make_shared<UIScrollView>(CGRectMake(0, 0, 320, 400));
    web.addSubview(inner);
    web.addSubview(std::make_shared<UIScrollView>());
    EXPECT_EQ(qe_getScrollView(web), inner.get());
}

}  // namespace
