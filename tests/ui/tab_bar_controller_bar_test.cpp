// A tab bar controller given another bar: the bar's own height (its
// sizeThatFits) places it and sizes the tabs' views above it; the bar takes
// taps and selects as the plain one does, and a controller without a bar of
// its own keeps the plain 49-point bar. PNG: a taller bar.
#include "ui/UITabBarController.h"
#include "ui/UITabBarItem.h"
#include "views_test_support.h"

namespace {

class TallBar : public UITabBar {
  public:
    CGSize sizeThatFits(CGSize size) const override { return CGSize{size.width, 60}; }
};

using TabBarControllerBarTest = ViewsTest;

TEST_F(TabBarControllerBarTest, TheBarsOwnHeightPlacesItAndTheTabs) {
    struct Case {
        const char* what;
        std::shared_ptr<UITabBar> bar;
        CGFloat height;
    };
    const Case cases[] = {
        {"another bar", std::make_shared<TallBar>(), 60},
        {"no bar given", nullptr, 49},
    };
    for (const Case& c : cases) {
        auto tab = c.bar ? std::make_shared<UITabBarController>(c.bar) : std::make_shared<UITabBarController>();
        if (c.bar) EXPECT_EQ(tab->tabBar(), c.bar) << c.what;
        auto one = std::make_shared<UIViewController>(), two = std::make_shared<UIViewController>();
        one->setTitle("一");
        two->setTitle("二");
        one->tabBarItem()->setTitle("一");
        two->tabBarItem()->setTitle("二");
        tab->setViewControllers({one, two});
        window->setRootViewController(tab);
        driver.runUntilIdle();
        const CGRect b = tab->view()->bounds();
        EXPECT_EQ(tab->tabBar()->frame(), CGRectMake(0, b.size.height - c.height, b.size.width, c.height)) << c.what;
        EXPECT_EQ(one->view()->frame(), CGRectMake(0, 0, b.size.width, b.size.height - c.height)) << c.what;
        ASSERT_TRUE(driver.tap("二")) << c.what;
        EXPECT_EQ(tab->selectedIndex(), 1) << c.what;
        EXPECT_EQ(two->view()->frame(), CGRectMake(0, 0, b.size.width, b.size.height - c.height)) << c.what;
        if (c.bar) driver.snapshot("tab-bar-controller-another-bar");
        window->setRootViewController(nullptr);
        driver.runUntilIdle();
    }
}

}  // namespace
