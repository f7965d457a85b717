// The tab bar controller with its own item views: tab list edits, item view
// frames, images and title labels before and after a selection, a tap on an
// item, the bar's own titles switched off; the skinned bar's height. PNG:
// three tabs with the second selected.
#include "qe_framework/QETabBarController.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qe_framework/QEFramework.h"
#include "ui/NSBundle.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UINavigationController.h"
#include "ui/UITabBarItem.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace fs = std::filesystem;

namespace {

// Checks the tab bar controller against image files written for each test. The fixture puts an off
// and an on picture per tab into a temporary directory, points the image search path there and
// prepares three controllers; addAll turns them into tabs, and shows tells which picture an item
// view has. Layout tests put the controller in the window, let the driver run and call refreshView
// before reading frames. The search path, image cache, skin and bundle path are shared settings,
// so a change to them must be undone before the next test.
class TabBarControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        // mkdtemp writes the real name over the X's, so the pattern must be a writable array.
        char pattern[] = "/tmp/qe-tabs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (int i = 0; i < 3; ++i) {
            writePng("tab" + std::to_string(i) + "_off.png", 0.55, 0.55, 0.6);
            writePng("tab" + std::to_string(i) + "_on.png", 0.2, 0.5, 0.95);
        }
        UIImage::setImageSearchPath({root_});
        // Without this, a picture cached under the same name from another directory could be
        // answered.
        UIImage::clearImageCache();
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->makeKeyAndVisible();
        tabs = std::make_shared<QETabBarController>();
        // The middle entry is a placeholder that the navigation controller below replaces. That
        // one gets no title here, so its label text has to come from the controller inside it.
        for (const char* title : {"首页", "", "我的"}) {
            auto c = std::make_shared<UIViewController>();
            c->setTitle(title);
            controllers.push_back(c);
        }
        auto nav = std::make_shared<UINavigationController>();
        auto first = std::make_shared<UIViewController>();
        first->setTitle("下载");
        nav->setViewControllers({first}, false);
        controllers[1] = nav;
    }
    // The views go before the driver is reset. The error_code overload keeps a failed removal from
    // throwing.
    void TearDown() override {
        tabs.reset();
        controllers.clear();
        window.reset();
        UIImage::setImageSearchPath({});
        UIImage::clearImageCache();
        UIDriver::reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // ready to be loaded.
    void writePng(const std::string& name, double r, double g, double b) {
        const std::vector<uint8_t> bytes = UIImagePNGRepresentation(UIImage::imageWithColor(r, g, b, 1, {20, 20}));
        std::ofstream(root_ + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void addAll() {
        for (int i = 0; i < 3; ++i)
            tabs->addViewController(controllers[i], "tab" + std::to_string(i) + "_off.png",
                                    "tab" + std::to_string(i) + "_on.png");
    }
    // Compares pointers, which relies on imageNamed answering the same cached object for a name. A
    // missing item view gives false, so expecting true also checks that the view was built.
    bool shows(int tab, const char* state) {
        auto view = tabs->getItemView(tab);
        return view && view->image() == UIImage::imageNamed("tab" + std::to_string(tab) + "_" + state + ".png");
    }

    std::string root_;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<QETabBarController> tabs;
    std::vector<std::shared_ptr<UIViewController>> controllers;
    UIDriver driver;
};

TEST_F(TabBarControllerTest, TabListEdits) {
    EXPECT_EQ(tabs->addViewController(controllers[0], "a", "b"), 0);
    EXPECT_EQ(tabs->addViewController(controllers[1], "", ""), 1);
    // A controller already in the list keeps its index, and the second pair of names must win: "a"
    // and "b" are not files here, while shows(0, "on") below needs the real picture.
    EXPECT_EQ(tabs->addViewController(controllers[0], "tab0_off.png", "tab0_on.png"), 0) << "names replaced";
    tabs->removeViewController(controllers[2].get());  // not a tab
    tabs->removeViewController(controllers[1].get());
    tabs->refreshView();
    EXPECT_EQ(tabs->viewControllers().size(), 1u);
    EXPECT_TRUE(shows(0, "on"));
    EXPECT_EQ(tabs->getItemView(1), nullptr);
    EXPECT_EQ(tabs->getItemView(-1), nullptr);
}

TEST_F(TabBarControllerTest, ItemViewsFramesImagesAndLabels) {
    auto sample = std::make_shared<UILabel>(CGRectMake(0, 32, 106, 14));
    sample->setTextColor(UIColor::colorWithWhite(0.7, 1));
    sample->setFont(UIFont::systemFontOfSize(10));
    auto sampleSelected = std::make_shared<UILabel>(CGRectMake(0, 32, 106, 14));
    sampleSelected->setTextColor(UIColor::whiteColor());
    sampleSelected->setFont(UIFont::boldSystemFontOfSize(10));
    tabs->setSampleLabel(sample);
    tabs->setSampleLabelSelected(sampleSelected);
    addAll();
    window->setRootViewController(tabs);
    driver.runUntilIdle();
    const CGRect barFrame = tabs->tabBar()->frame();
    // A height of 49.5, with the bottom edge kept in place, gives the item views a fraction to
    // drop: 320 / 3 = 106.67 becomes 106 and 49.5 becomes 49. The item views are read after
    // refreshView has applied the new bar frame.
    tabs->tabBar()->setFrame(CGRectMake(0, barFrame.origin.y + barFrame.size.height - 49.5, 320, 49.5));
    tabs->refreshView();
    ASSERT_NE(tabs->getItemView(2), nullptr);
    EXPECT_EQ(tabs->getItemView(3), nullptr);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const CGRect f = tabs->getItemView(i)->frame();
        EXPECT_EQ(f.size, CGSizeMake(106, 49));
        // The dropped width is split between both sides: item 0 is centred on 53.33, so its view
        // starts at 0.33.
        EXPECT_NEAR(f.origin.x + f.size.width / 2, 320.0 / 3 * (i + 0.5), 0.01) << "centred on the item";
    }
    EXPECT_TRUE(shows(0, "on")) << "tab 0 before any selection";
    EXPECT_TRUE(shows(1, "off"));
    EXPECT_EQ(tabs->getItemLabel(1)->text(), "下载") << "the navigation controller's first title";
    // Item labels take their look from the two samples: the selected one for tab 0, the plain one
    // for tab 1. The tap below swaps them.
    EXPECT_EQ(tabs->getItemLabel(0)->font(), sampleSelected->font());
    EXPECT_EQ(tabs->getItemLabel(1)->font(), sample->font());
    EXPECT_FALSE(tabs->tabBar()->showsItemContent()) << "the bar's own titles are off";

    ASSERT_TRUE(driver.tap(tabs->getItemView(1)));
    EXPECT_EQ(tabs->selectedIndex(), 1);
    EXPECT_TRUE(shows(1, "on"));
    EXPECT_TRUE(shows(0, "off"));
    EXPECT_EQ(tabs->getItemLabel(1)->textColor(), sampleSelected->textColor());
    EXPECT_EQ(tabs->getItemLabel(0)->textColor(), sample->textColor());
    driver.advance(0.5);
    driver.snapshot("qe-tab-bar-controller");

    tabs->setSelectedIndex(2);
    EXPECT_EQ(tabs->selectedIndex(), 2);
    EXPECT_TRUE(shows(2, "on"));
    EXPECT_TRUE(shows(1, "off"));
    tabs->setSelectedViewController(std::make_shared<UIViewController>());  // not a tab
    EXPECT_EQ(tabs->selectedIndex(), 2);
}

// After addAll alone there are no item views yet, and an index set at that point is ignored, so
// callers must select once the views are built.
TEST_F(TabBarControllerTest, SelectionBeforeTheItemViewsExistDoesNothing) {
    addAll();
    tabs->setSelectedIndex(2);
    EXPECT_NE(tabs->selectedIndex(), 2);
}

TEST_F(TabBarControllerTest, TheInterfaceFilesControllerHasTheSkinnedBar) {
    writePng("tabbar_bk.png", 0.15, 0.15, 0.2);
    auto config = QEFramework::getConfig();
    const tagSQEValueConfig saved = config->QEVC();
    tagSQEValueConfig vc = saved;
    vc.fTabBarDefHeight = 55;
    // The fractions show that the caps lose their decimals: 4.7 becomes 4, not 5, and 3.2 becomes
    // 3.
    vc.fTabBarBKLeftCap = 4.7f;
    vc.fTabBarBKTopCap = 3.2f;
    config->setQEVC(vc);
    config->imgTabBarBK = "tabbar_bk.png";
    // Restores the shared skin from a destructor, because a failed ASSERT returns from the test at
    // once and would skip plain statements at the end.
    struct RestoreSkin {
        std::shared_ptr<QEFrameworkConfig> config;
        tagSQEValueConfig saved;
        ~RestoreSkin() {
            config->setQEVC(saved);
            config->imgTabBarBK = "";
            NSBundle::setMainBundlePath("");
        }
    } restore{config, saved};
    NSBundle::setMainBundlePath(std::string(NIMBERA_SOURCE_DIR) + "/support/qe_framework/resources");

    std::shared_ptr<QETabBarController> made = QETabBar::createControllerForMe();
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made, QETabBar::createControllerForMe()) << "a new controller each time";
    auto bar = std::dynamic_pointer_cast<QETabBar>(made->tabBar());
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(bar->imgBK(), nullptr);
    EXPECT_EQ(bar->imgBK()->leftCapWidth(), 4);
    EXPECT_EQ(bar->imgBK()->topCapHeight(), 3);
    EXPECT_FALSE(bar->showsItemContent());

    // addAll, shows and TearDown work on the fixture's member, so the new controller has to
    // replace it.
    tabs = made;
    auto sample = std::make_shared<UILabel>(CGRectMake(0, 36, 106, 14));
    sample->setTextColor(UIColor::colorWithWhite(0.7, 1));
    sample->setFont(UIFont::systemFontOfSize(10));
    tabs->setSampleLabel(sample);
    addAll();
    window->setRootViewController(tabs);
    driver.runUntilIdle();
    tabs->refreshView();
    const CGRect b = tabs->view()->bounds();
    EXPECT_EQ(bar->frame(), CGRectMake(0, b.size.height - 55, b.size.width, 55)) << "the skin's height";
    EXPECT_EQ(controllers[0]->view()->frame(), CGRectMake(0, 0, b.size.width, b.size.height - 55));
    ASSERT_NE(tabs->getItemView(2), nullptr);
    EXPECT_EQ(tabs->getItemView(2)->frame().size, CGSizeMake(106, 55));

    ASSERT_TRUE(driver.tap(tabs->getItemView(2)));
    EXPECT_EQ(tabs->selectedIndex(), 2);
    EXPECT_TRUE(shows(2, "on"));
    EXPECT_TRUE(shows(0, "off"));
    EXPECT_EQ(controllers[2]->view()->frame().size.height, b.size.height - 55);
    driver.advance(0.5);
    driver.snapshot("qe-tab-bar-from-interface-file");
}

// sizeThatFits ignores the size offered, smaller or larger: the width is the bar's own 300 and the
// height the configured 55.
TEST(QETabBarTest, HeightComesFromTheSkin) {
    UIDriver::reset();
    auto vc = QEFramework::getConfig()->QEVC();
    const float old = vc.fTabBarDefHeight;
    vc.fTabBarDefHeight = 55;
    QEFramework::getConfig()->setQEVC(vc);
    QETabBar bar(CGRectMake(0, 0, 300, 49));
    EXPECT_EQ(bar.sizeThatFits(CGSizeMake(10, 10)), CGSizeMake(300, 55));
    EXPECT_EQ(bar.sizeThatFits(CGSizeMake(1000, 1000)), CGSizeMake(300, 55));
    vc.fTabBarDefHeight = old;
    QEFramework::getConfig()->setQEVC(vc);
}

}  // namespace

namespace {

// The single item's 30 wide image sits in the middle of the 100 wide bar, so pixel (50, 18) is
// inside it and red; once item content is off, the same pixel must differ.
TEST(TabBarItemContentTest, ABarWithItemContentOffDrawsNoItemImages) {
    UIDriver::reset();
    auto bar = std::make_shared<UITabBar>(CGRectMake(0, 0, 100, 49));
    bar->setItems({std::make_shared<UITabBarItem>("t", UIImage::imageWithColor(1, 0, 0, 1, {30, 30}), 0)});
    bar->setSelectedItem(bar->items()[0]);
    bar->layoutIfNeeded();
    auto drawn = UIImage::imageFromView(*bar, bar->bounds(), 1);
    EXPECT_EQ(drawn->pixelARGB(50, 18), 0xffff0000u) << "the item's image";
    bar->setShowsItemContent(false);
    bar->layoutIfNeeded();
    drawn = UIImage::imageFromView(*bar, bar->bounds(), 1);
    EXPECT_NE(drawn->pixelARGB(50, 18), 0xffff0000u);
    UIDriver::reset();
}

}  // namespace
