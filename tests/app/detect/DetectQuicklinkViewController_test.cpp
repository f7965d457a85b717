// The quick-link home grid driven as a person would: the add tile alone or
// after the links, the taps that open a link or the add screen, the long
// press into edit mode (the lift opens nothing), the tap that leaves it, the
// delete buttons, and the grid following the count of quick links. PNGs of
// the grid and of the grid in edit mode go to $NIMBERA_UI_SNAPSHOT_DIR.
#include "detect/DetectQuicklinkViewController.h"

#include <gtest/gtest.h>

#include "core/FZDetectData.h"
#include "core/FZLogicCenter.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "detect/FZLogicQuicklink.h"
#include "platform/app_environment.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UILabel.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

class Events : public FZLogicReport {
  public:
    void report(int64_t event) override { events.push_back(event); }
    std::vector<int64_t> events;
};

class Browser : public DetectQuicklinkViewControllerDelegate {
  public:
    void quicklinkViewControllerDidSelectLink(DetectQuicklinkViewController*, const std::string& url) override {
        log.push_back("open " + url);
    }
    void quicklinkViewControllerDidSelectAdd(DetectQuicklinkViewController*) override { log.push_back("add"); }
    std::vector<std::string> log;
};

class QuicklinkGrid : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        NSUserDefaults::resetStandardUserDefaults();
        centre = std::make_shared<FZLogicCenter>();
        events = std::make_shared<Events>();
        centre->setReportLogic(events);
        FZSupportCore::shareSupportCore()->setLogicLayer(centre);
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setBackgroundColor(UIColor::whiteColor());
        window->makeKeyAndVisible();
    }
    void TearDown() override {
        screen.reset();
        window.reset();
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
        UIDriver::reset();
    }
    void addLinks(int n) {
        for (int i = 0; i < n; ++i) {
            const std::string name = "站点" + std::to_string(i + 1);
            ASSERT_EQ(centre->quicklinkLogic->addQuicklinkWithParam(
                          ValueArray{Value(name), Value("http://site" + std::to_string(i + 1) + ".invalid")}),
                      0);
        }
    }
    void show() {
        screen = DetectQuicklinkViewController::make();
        screen->delegate = browser;
        auto v = screen->view();
        v->setFrame(CGRectMake(0, 20, 320, 367));
        window->addSubview(v);
        screen->viewWillAppear(false);
        driver.runUntilIdle();
    }
    std::shared_ptr<QuicklinkGridView> tile(long row, long column) {
        return std::dynamic_pointer_cast<QuicklinkGridView>(screen->gridView()->cellForRow(row, column));
    }
    long cells() { return screen->numberCellsInGridView(screen->gridView().get()); }

    AppEnvironment env;
    UIDriver driver;
    std::shared_ptr<FZLogicCenter> centre;
    std::shared_ptr<Events> events;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<Browser> browser = std::make_shared<Browser>();
    std::shared_ptr<DetectQuicklinkViewController> screen;
};

TEST_F(QuicklinkGrid, WithoutLinksTheAddTileStandsAloneAndALongPressDoesNothing) {
    show();
    EXPECT_EQ(cells(), 1);
    auto add = tile(0, 0);
    ASSERT_TRUE(add);
    EXPECT_FALSE(add->addMark->isHidden());
    EXPECT_TRUE(add->titleView->isHidden());
    EXPECT_TRUE(add->deleteButton->isHidden());
    driver.snapshot("quicklink-grid-empty");
    ASSERT_TRUE(driver.press(add.get(), 1.0));
    EXPECT_FALSE(screen->gridViewIsEditing);
    EXPECT_FALSE(screen->deleteTapGesture);
    ASSERT_TRUE(driver.tap(add));
    EXPECT_EQ(browser->log, (std::vector<std::string>{"add"}));
}

TEST_F(QuicklinkGrid, ThreeLinksFillARowAndTheAddTileStartsTheNext) {
    addLinks(3);
    show();
    EXPECT_EQ(cells(), 4);
    EXPECT_EQ(screen->gridView()->numberOfRowsInSection(0), 2);
    const CGFloat xs[] = {1, 107, 213};
    for (long c = 0; c < 3; ++c) {
        auto t = tile(0, c);
        ASSERT_TRUE(t) << c;
        EXPECT_EQ(t->frame().origin.x, xs[c]) << c;
        EXPECT_EQ(t->frame().size.height, 105) << c;
        EXPECT_EQ(t->titleLabel->text(), "站点" + std::to_string(c + 1));
        EXPECT_FALSE(t->titleView->isHidden()) << "no site picture: the title bar over the placeholder";
        EXPECT_TRUE(t->deleteButton->isHidden());
    }
    ASSERT_TRUE(tile(1, 0));
    EXPECT_FALSE(tile(1, 0)->addMark->isHidden());
    EXPECT_FALSE(tile(1, 1));
    driver.snapshot("quicklink-grid-three");

    ASSERT_TRUE(driver.tap(tile(0, 1)));
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 2);
    ASSERT_TRUE(driver.tap(tile(1, 0)));
    EXPECT_EQ(browser->log, (std::vector<std::string>{"open http://site2.invalid/", "add"}));
}

TEST_F(QuicklinkGrid, LongPressEntersEditModeAndATapOutsideTheButtonsLeavesIt) {
    addLinks(3);
    show();
    // The lift after the press opens nothing: edit mode is on by then.
    ASSERT_TRUE(driver.press(tile(0, 2).get(), 1.0));
    EXPECT_TRUE(screen->gridViewIsEditing);
    ASSERT_TRUE(screen->deleteTapGesture);
    EXPECT_TRUE(browser->log.empty());
    EXPECT_EQ(cells(), 3);
    EXPECT_FALSE(tile(1, 0)) << "the add tile is gone";
    for (long c = 0; c < 3; ++c) EXPECT_FALSE(tile(0, c)->deleteButton->isHidden()) << c;
    driver.snapshot("quicklink-grid-editing");

    // A tap on a tile leaves edit mode without opening it.
    ASSERT_TRUE(driver.tap(tile(0, 0)));
    EXPECT_FALSE(screen->gridViewIsEditing);
    EXPECT_FALSE(screen->deleteTapGesture);
    EXPECT_TRUE(browser->log.empty());
    EXPECT_EQ(cells(), 4);
    EXPECT_TRUE(tile(0, 0)->deleteButton->isHidden());

    // A press on the add tile enters it too, and a tap beside the tiles leaves it.
    ASSERT_TRUE(driver.press(tile(1, 0).get(), 1.0));
    EXPECT_TRUE(screen->gridViewIsEditing);
    ASSERT_TRUE(driver.tapAt(CGPointMake(160, 360)));
    EXPECT_FALSE(screen->gridViewIsEditing);
    EXPECT_TRUE(browser->log.empty());
}

TEST_F(QuicklinkGrid, DeleteButtonsRemoveLinksAndTheLastOneEndsEditMode) {
    addLinks(2);
    show();
    ASSERT_TRUE(driver.press(tile(0, 0).get(), 1.0));
    ASSERT_TRUE(screen->gridViewIsEditing);
    events->events.clear();
    ASSERT_TRUE(driver.tap(tile(0, 1)->deleteButton));
    auto& links = qe_globalClassObject<FZDetectData>()->marDetectQuicklinkList;
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]->strQuicklinkName, "站点1");
    EXPECT_EQ(events->events, (std::vector<int64_t>{25}));
    EXPECT_TRUE(screen->gridViewIsEditing) << "one link is left";
    EXPECT_EQ(cells(), 1);
    EXPECT_FALSE(tile(0, 1));

    ASSERT_TRUE(driver.tap(tile(0, 0)->deleteButton));
    EXPECT_TRUE(links.empty());
    EXPECT_FALSE(screen->gridViewIsEditing);
    EXPECT_FALSE(screen->deleteTapGesture);
    EXPECT_EQ(cells(), 1);
    EXPECT_FALSE(tile(0, 0)->addMark->isHidden());
    EXPECT_TRUE(browser->log.empty());
    // A button of a tile that is not in the grid deletes nothing.
    addLinks(1);
    QuicklinkGridView stray(CGRectMake(0, 0, 105, 105));
    screen->deleteAction(stray.deleteButton.get());
    EXPECT_EQ(links.size(), 1u);
}

TEST_F(QuicklinkGrid, TheGridFollowsTheCountOfQuickLinks) {
    show();
    EXPECT_EQ(screen->gridView()->numberOfRowsInSection(0), 1);
    addLinks(3);  // added by the browser while the grid shows
    EXPECT_EQ(screen->gridView()->numberOfRowsInSection(0), 2);
    // The last one removed outside edit mode: the grid stays until it appears again.
    for (int i = 0; i < 2; ++i) centre->quicklinkLogic->removeQuicklinkByIndex(0);
    EXPECT_EQ(screen->gridView()->numberOfRowsInSection(0), 1);
    EXPECT_TRUE(tile(0, 1));
    centre->quicklinkLogic->removeQuicklinkByIndex(0);
    driver.runUntilIdle();
    EXPECT_TRUE(tile(0, 1)) << "not reloaded for the last removal";
    screen->viewWillAppear(false);
    driver.runUntilIdle();
    EXPECT_FALSE(tile(0, 1));
    EXPECT_TRUE(tile(0, 0));
}

}  // namespace
