// The framework's navigation controller and bar: pushes during an animated
// push are dropped, back titles from the previous screen or "返回", the
// will-pop notice to the screen and the delegate, the title-area button that
// scrolls the top table to its top, the width rules of the back and text
// buttons at their minimum and maximum, image buttons and the bar's fixed
// height. PNG: a pushed screen with its skinned back button.
#include "qe_framework/QENavigationController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qe_framework/QEFramework.h"
#include "qe_framework/QENavigationBar.h"
#include "ui/CGContext.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UIImage.h"
#include "ui/UILabel.h"
#include "ui/UINavigationItem.h"
#include "ui/UITableView.h"
#include "ui/UITableViewCell.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

// Points at the running fixture's log from SetUp to TearDown and is null outside that span. The
// screens and the listener write through it unchecked, so they must not be called before SetUp has
// set it. One shared list lets a test check the order of notices across both kinds of receiver.
std::vector<std::string>* gLog = nullptr;

// A screen whose view is a table of 40 rows; it hears pops and title taps.
class Screen : public UIViewController, public QENavigationControllerDelegate, public UITableViewDataSource {
  public:
    explicit Screen(const std::string& title) { setTitle(title); }
    // The table is kept in a field as well as being the view, so a test can reach its offset
    // without a cast.
    void loadView() override {
        table = std::make_shared<UITableView>(CGRectMake(0, 0, 320, 436));
        setView(table);
    }
    // The call to view() forces loadView, without which table would still be null on the next
    // line. shared_from_this needs an owning shared_ptr, so this cannot run from the constructor.
    // Tests also pass it as a button action because it takes no arguments; those buttons are built
    // and measured but not tapped.
    void attach() {
        view();
        table->setDataSource(std::dynamic_pointer_cast<UITableViewDataSource>(shared_from_this()));
    }
    long numberOfRowsInSection(UITableView*, long) override { return 40; }
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* t, const NSIndexPath& ip) override {
        // A reused cell still shows its former row, so the text is set on both paths, not just for
        // a new cell. Rows count from 0 and the label from 1: row 0 of "首页" reads "首页 第1行".
        auto cell = t->dequeueReusableCellWithIdentifier("c");
        if (!cell) cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "c");
        cell->textLabel()->setText(title() + " 第" + std::to_string(ip.row + 1) + "行");
        return cell;
    }
    // The prefix "screen" tells this entry from the listener's "delegate" one for the same pop.
    void controller(UIViewController* c, QENavigationController*) override {
        gLog->push_back("screen willPop " + c->title());
    }
    void onNaviTitleViewTapped(QENavigationController*) override { gLog->push_back("screen title tapped"); }
    std::shared_ptr<UITableView> table;
};

// Logs the same two notices as Screen under another prefix, plus didShow, which Screen does not
// override. A didShow entry therefore has to come from the delegate.
class Listener : public QENavigationControllerDelegate {
  public:
    void controller(UIViewController* c, QENavigationController*) override {
        gLog->push_back("delegate willPop " + c->title());
    }
    void onNaviTitleViewTapped(QENavigationController*) override { gLog->push_back("delegate title tapped"); }
    // The animated flag is ignored, so animated and plain transitions log the same text.
    void didShowViewController(UINavigationController*, UIViewController* c, bool) override {
        gLog->push_back("delegate didShow " + c->title());
    }
};

class NavigationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        gLog = &log;
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        auto config = QEFramework::getConfig();
        // The configuration is shared by all users of getConfig, so its values are kept here for
        // TearDown. The local vc starts from them, which leaves fields not set below as they were,
        // and nothing takes effect until setQEVC.
        saved = config->QEVC();
        tagSQEValueConfig vc = saved;
        vc.fNaviDefHeight = 44;
        // The width test repeats this height, the caps and the maximum of 80 as plain numbers, so
        // a change here needs the same change there.
        vc.fNaviBtnDefHeight = 30;
        vc.fNaviBKLeftCap = 10;
        vc.fNaviBKTopCap = 10;
        vc.fNaviBackBtnLeftCap = 15;
        vc.fNaviBackBtnTopCap = 10;
        vc.fNaviBackBtnMaxWidth = 80;
        vc.fNaviBtnLeftCap = 10;
        vc.fNaviBtnTopCap = 10;
        vc.fNaviBtnMaxWidth = 80;
        config->setQEVC(vc);
        config->imgNaviBK = "navi_bg";
        config->imgNaviBackBtnNormal = "navi_back_btn_new";
        config->imgNaviBackBtnDown = "navi_back_btn_down_new";
        config->imgNaviBtnNormal = "navi_btn";
        config->imgNaviBtnDown = "navi_btn_down";
        config->clrNaviBtnText = UIColor::whiteColor();
        config->fontNaviButton = UIFont::boldSystemFontOfSize(12);
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
    }
    // The window goes first, while the log pointer and the skin are still set, in case releasing
    // the screens calls back into them. The log pointer is cleared last because the fixture, and
    // the vector with it, is about to be destroyed. The values return to the saved ones, but image
    // names, colour and font are emptied, not restored.
    void TearDown() override {
        window.reset();
        auto config = QEFramework::getConfig();
        config->setQEVC(saved);
        config->imgNaviBK = config->imgNaviBackBtnNormal = config->imgNaviBackBtnDown = "";
        config->imgNaviBtnNormal = config->imgNaviBtnDown = "";
        config->clrNaviBtnText = nullptr;
        config->fontNaviButton = nullptr;
        UIImage::setImageSearchPath({});
        UIDriver::reset();
        gLog = nullptr;
    }
    // Attaching is a separate step after make_shared because it needs the owning pointer. The view
    // is therefore loaded before the screen is pushed.
    std::shared_ptr<Screen> screen(const std::string& title) {
        auto s = std::make_shared<Screen>(title);
        s->attach();
        return s;
    }
    // Running until idle settles the first layout, so later frame checks and taps work on final
    // positions. No delegate is set yet, so showing the root leaves no entry in the log.
    std::shared_ptr<QENavigationController> show(const std::shared_ptr<UIViewController>& root) {
        auto nav = QENavigationController::make(root);
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
        driver.runUntilIdle();
        return nav;
    }
    // Gives null for a missing item and for a custom view that is not a UIButton. Callers that use
    // the result directly rely on the item being there.
    static std::shared_ptr<UIButton> buttonOf(const std::shared_ptr<UIBarButtonItem>& item) {
        return item ? std::dynamic_pointer_cast<UIButton>(item->customView()) : nullptr;
    }

    UIDriver driver;
    // Each test gets a fresh fixture, so the log starts empty without a clear.
    std::vector<std::string> log;
    std::shared_ptr<UIWindow> window;
    tagSQEValueConfig saved;
};

TEST_F(NavigationTest, APushDuringAnAnimatedPushIsDroppedAndAcceptedAfterwards) {
    auto home = screen("首页");
    auto nav = show(home);
    auto listener = std::make_shared<Listener>();
    nav->setDelegate(listener);
    EXPECT_EQ(nav->delegate(), listener);
    EXPECT_FALSE(home->navigationItem()->leftBarButtonItem()) << "the root gets no back button";
    EXPECT_TRUE(std::dynamic_pointer_cast<QENavigationBar>(nav->navigationBar())) << "the framework's bar";

    auto list = screen("下载列表");
    auto detail = screen("详情");
    nav->pushViewController(list, true);
    // The flag is up as soon as the push returns, before any time has passed. That is what makes
    // the next three calls refusable.
    EXPECT_TRUE(nav->bIsAnimating);
    // The stack stays at home and list, hence 2 and not 3.
    nav->pushViewController(detail, true);
    EXPECT_EQ(nav->viewControllers().size(), 2u) << "dropped during the animation";
    EXPECT_FALSE(detail->navigationItem()->leftBarButtonItem()) << "a dropped screen gets no back button";
    EXPECT_FALSE(nav->popViewControllerAnimated(true)) << "pops are dropped too";
    EXPECT_TRUE(nav->popToRootViewControllerAnimated(true).empty());
    // Time moves only through the driver. These 0.4 seconds carry the push past its end, which
    // lowers the flag and sends didShow. The log then holds that one entry, so the refused pops
    // gave no willPop notice either.
    driver.advance(0.4);
    EXPECT_FALSE(nav->bIsAnimating);
    EXPECT_EQ(log, (std::vector<std::string>{"delegate didShow 下载列表"}));

    // The very screen that was dropped is pushed again, which shows that the refusal left nothing
    // behind on it.
    nav->pushViewController(detail, true);
    driver.advance(0.4);
    ASSERT_EQ(nav->viewControllers().size(), 3u);
    auto back = buttonOf(detail->navigationItem()->leftBarButtonItem());
    ASSERT_TRUE(back);
    // With home, list and detail on the stack, the button on detail names list and the one on list
    // names home.
    EXPECT_EQ(back->titleForState(UIControlStateNormal), "下载列表");
    EXPECT_EQ(buttonOf(list->navigationItem()->leftBarButtonItem())->titleForState(UIControlStateNormal), "首页");
    driver.snapshot("navigation-pushed-with-back-button");

    // The back button pops: the screen, then the delegate, hear of it first.
    log.clear();
    // The log was cleared just before, since two didShow entries from the pushes would otherwise
    // come ahead of the pop's three.
    driver.tap(back);
    driver.advance(0.4);
    EXPECT_EQ(nav->topViewController(), list);
    EXPECT_EQ(log,
              (std::vector<std::string>{"screen willPop 详情", "delegate willPop 详情", "delegate didShow 下载列表"}));
    EXPECT_FALSE(detail->navigationItem()->leftBarButtonItem()) << "the popped screen's left item is cleared";

    // Setting no delegate takes the controller off the platform's delegate.
    nav->setDelegate(nullptr);
    // The qualified call reads the base class's own delegate, bypassing the delegate() of
    // QENavigationController that returned the listener earlier.
    EXPECT_FALSE(nav->UINavigationController::delegate());
}

TEST_F(NavigationTest, BackTitlesComeFromThePreviousScreenOrFallBack) {
    auto untitled = screen("");
    auto nav = show(untitled);
    auto next = screen("设置");
    // Pushes without animation leave no transition to wait for, so the result can be read and the
    // next push made at once.
    nav->pushViewController(next, false);
    EXPECT_EQ(buttonOf(next->navigationItem()->leftBarButtonItem())->titleForState(UIControlStateNormal), "返回");

    // A screen with its own left item keeps it; its title becomes the back title.
    auto own = screen("关于");
    // The button starts as "自带" so that the later check can tell a rewritten title from an
    // untouched one. The item itself must stay the same object.
    auto item = QENavigationBar::createBackButtonForMe("自带", own, &Screen::attach);
    own->navigationItem()->setLeftBarButtonItem(item);
    nav->pushViewController(own, false);
    EXPECT_EQ(own->navigationItem()->leftBarButtonItem(), item);
    EXPECT_EQ(buttonOf(item)->titleForState(UIControlStateNormal), "设置");
    EXPECT_EQ(buttonOf(item)->titleForState(UIControlStateSelected), "设置");

    // The first screen with its own left item gets the back title too.
    auto first = screen("根");
    auto firstItem = QENavigationBar::createBackButtonForMe("原来", first, &Screen::attach);
    first->navigationItem()->setLeftBarButtonItem(firstItem);
    // Built without a root, so the push below supplies the first screen. There is no previous
    // title to use, hence the fallback. A root without its own item gets no button at all.
    auto solo = std::make_shared<QENavigationController>();
    solo->pushViewController(first, false);
    EXPECT_EQ(buttonOf(firstItem)->titleForState(UIControlStateNormal), "返回");
}

TEST_F(NavigationTest, AScreenOfAnotherControllerLeavesItFirst) {
    auto home = screen("首页");
    auto nav = show(home);
    auto otherRoot = screen("别处");
    auto moved = screen("播放记录");
    auto other = QENavigationController::make(otherRoot);
    other->pushViewController(moved, false);
    ASSERT_EQ(other->viewControllers().size(), 2u);
    // The screen still belongs to the other controller here. Its stack falls from 2 to 1 in the
    // same call, and the back title now follows the new neighbour "首页" instead of "别处".
    nav->pushViewController(moved, false);
    EXPECT_EQ(other->viewControllers().size(), 1u) << "the other controller popped it, without animation";
    EXPECT_EQ(nav->topViewController(), moved);
    EXPECT_EQ(buttonOf(moved->navigationItem()->leftBarButtonItem())->titleForState(UIControlStateNormal), "首页");
}

TEST_F(NavigationTest, TitleAreaTapScrollsTheTopTableToTheTopFirst) {
    auto home = screen("首页");
    auto nav = show(home);
    auto listener = std::make_shared<Listener>();
    nav->setDelegate(listener);
    auto list = screen("列表");
    // The right button gives the title area a right-hand limit, which the width check below
    // depends on.
    list->navigationItem()->setRightBarButtonItem(
        QENavigationBar::createBarButtonForMe("编辑", "", "", "", list, &Screen::attach));
    nav->pushViewController(list, false);
    driver.runUntilIdle();
    const CGRect title = nav->fakeTitleView->frame();
    auto left = list->navigationItem()->leftBarButtonItem()->customView();
    auto right = list->navigationItem()->rightBarButtonItem()->customView();
    // The area starts 10 after the left button and stops 20 before the right one. If the left
    // button ends at 55 and the right one starts at 270, the area starts at 65 and is 270 - 65 -
    // 20 = 185 wide, ending at 250.
    EXPECT_EQ(title.origin.x, left->frame().origin.x + left->frame().size.width + 10);
    EXPECT_EQ(title.size.width, right->frame().origin.x - title.origin.x - 20);
    EXPECT_EQ(title.size.height, nav->navigationBar()->frame().size.height - 5);
    // The front of the subview list is the rearmost view, so the bar's buttons get a touch before
    // this one does.
    EXPECT_EQ(nav->navigationBar()->subviews().front(), nav->fakeTitleView) << "behind the bar's buttons";

    list->table->setContentOffset(CGPointMake(0, 600));
    log.clear();
    // The frame is in the bar's coordinates but the tap takes the window's, so y gets the 20 above
    // the bar.
    driver.tapAt(CGPointMake(title.origin.x + title.size.width / 2, 20 + title.size.height / 2));
    EXPECT_EQ(log, (std::vector<std::string>{"screen title tapped", "delegate title tapped"}));
    // The notices are checked before time moves, the offset after it, because the scroll is
    // animated.
    driver.advance(1);
    EXPECT_EQ(list->table->contentOffset().y, 0) << "the animated scroll to the top ended";
}

TEST_F(NavigationTest, ButtonWidthsFollowTheirRules) {
    TextStyle style;
    style.numberOfLines = 1;
    // Measures with the button's own font, so the expected widths follow the font the framework
    // picked. The button must exist, as its label is read unchecked.
    auto width = [&](const std::string& text, const std::shared_ptr<UIButton>& b) {
        style.font = b->titleLabel()->font();
        return UITextMeasure(text, 0, style).width;
    };
    auto target = screen("x");
    // Back buttons: L 15, M 80.
    EXPECT_FALSE(QENavigationBar::createBackButtonForMe("", target, &Screen::attach));
    auto shortBack = buttonOf(QENavigationBar::createBackButtonForMe("返回", target, &Screen::attach));
    const CGFloat tw = width("返回", shortBack);
    // The rule is text plus 12, and 3 more if that is under 40. A text 24 wide gives 36, then 39;
    // one 30 wide gives 42 and stays.
    CGFloat w = tw + 12;
    if (w < 40) w += 3;
    EXPECT_NEAR(shortBack->frame().size.width, w, 1e-4);
    EXPECT_EQ(shortBack->frame().size.height, 30);
    auto longBack =
        buttonOf(QENavigationBar::createBackButtonForMe("一个非常非常长的上一页标题", target, &Screen::attach));
    EXPECT_EQ(longBack->frame().size.width, 80) << "exactly the maximum";
    EXPECT_TRUE(longBack->titleLabel()->adjustsFontSizeToFitWidth());
    // The left inset is the same 12 that the width rule adds to the text.
    EXPECT_EQ(longBack->titleEdgeInsets(), UIEdgeInsetsMake(0, 12, 0, 0));

    // Text buttons: L 10, M 80, H 30.
    EXPECT_FALSE(QENavigationBar::createBarButtonForMe("", "", "", "", target, &Screen::attach));
    struct Case {
        const char* title;
        const char* icon;
    };
    const Case cases[] = {{"编", ""}, {"编辑", ""}, {"一个很长很长的按钮", ""}, {"刷新", "navi_btn"}};
    for (const Case& c : cases) {
        auto b = buttonOf(QENavigationBar::createBarButtonForMe(c.title, c.icon, "", "", target, &Screen::attach));
        ASSERT_TRUE(b) << c.title;
        const CGFloat t = width(c.title, b);
        // Without an icon the margin shrinks as the text grows. A text 12 wide gets 33.3 and ends
        // at 45.3, one 24 wide gets 16.7 and ends at 40.7, and one 108 wide would reach 111.7 and
        // is cut to 80. With an icon, a text 24 wide gives 14 + 24 + 20 = 58.
        CGFloat expected = *c.icon ? (30 - 16) + t + 20 : t + (80 / t) * 10 / 2;
        if (expected > 80) expected = 80;
        EXPECT_NEAR(b->frame().size.width, expected, 1e-3) << c.title;
        if (*c.icon) {
            EXPECT_TRUE(b->imageForState(UIControlStateNormal)) << c.title;
            // The insets leave a square for the icon: 30 - 8 - 8 = 14 high and, for a text 24
            // wide, 58 - 8 - 36 = 14 wide.
            EXPECT_EQ(b->imageEdgeInsets(), UIEdgeInsetsMake(8, 8, 8, t + 12)) << c.title;
        }
    }
    auto shortest = buttonOf(QENavigationBar::createBarButtonForMe("编", "", "", "", target, &Screen::attach));
    auto shorter = buttonOf(QENavigationBar::createBarButtonForMe("编辑", "", "", "", target, &Screen::attach));
    EXPECT_GT(shortest->frame().size.width - width("编", shortest),
              shorter->frame().size.width - width("编辑", shorter))
        << "shorter titles get wider margins";

    auto item = QENavigationBar::createBarButtonForMe("编辑", "", "", "", target, &Screen::attach);
    // Retitles an existing item in place; it is passed by reference, so it must not be null. With
    // an empty name for the pressed icon, the highlighted state shows the normal one.
    QENavigationBar::setBarButtonTitle("完成", "navi_btn", "", *item);
    auto b = buttonOf(item);
    EXPECT_EQ(b->titleForState(UIControlStateDisabled), "完成");
    EXPECT_EQ(b->imageForState(UIControlStateHighlighted), b->imageForState(UIControlStateNormal));

    auto img = QENavigationBar::createImgButtonForMe("navi_btn", "navi_btn_down", "", CGSizeMake(20, 20),
                                                     CGSizeMake(44, 30), target, &Screen::attach);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->customView()->frame().size, CGSizeMake(44, 30));
    ASSERT_EQ(img->customView()->subviews().size(), 1u);
    // The image is centred in the button: (44 - 20) / 2 = 12 and (30 - 20) / 2 = 5.
    EXPECT_EQ(img->customView()->subviews()[0]->frame(), CGRectMake(12, 5, 20, 20));

    QENavigationBar bar;
    EXPECT_TRUE(bar.imgBK);
    bar.setFrame(CGRectMake(0, 0, 320, 50));
    // Neither the requested 10 by 10 nor the frame's height of 50 counts. The height is the
    // configured 44, and the width matches the frame's 320.
    EXPECT_EQ(bar.sizeThatFits(CGSizeMake(10, 10)), CGSizeMake(320, 44));
}

}  // namespace
