// The add-quick-link screen driven as a person would: the typed form with its
// checks and messages, the recommended sites and the history with their add
// and delete buttons and the statistics of each addition, a tap on a row
// opening the site, and the back item. PNGs of each tab go to
// $NIMBERA_UI_SNAPSHOT_DIR.
#include "detect/DetectAddQuicklinkViewController.h"

#include <gtest/gtest.h>

#include "core/FZDetectData.h"
#include "core/FZLogicCenter.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "detect/FZLogicQuicklink.h"
#include "platform/app_environment.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "statistics/FZLogicReport.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

class Events : public FZLogicReport {
  public:
    void report(int64_t event) override {
        auto p = qe_globalClassObject<FZReportData>();
        log.push_back(std::to_string(event) + " " + std::to_string(p->iActionPromoter) + " " + p->strName + " " +
                      p->strURL + " " + std::to_string(p->lResult));
    }
    std::vector<std::string> log;
};

// Stands for the browser behind the screen and keeps the addresses it is asked to open, in order.
class Browser : public DetectAddQuicklinkViewControllerDelegate {
  public:
    void addQuicklinkViewControllerDidSelectLink(DetectAddQuicklinkViewController*, const std::string& url) override {
        opened.push_back(url);
    }
    std::vector<std::string> opened;
};

class AddQuicklinkScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        NSUserDefaults::resetStandardUserDefaults();
        centre = std::make_shared<FZLogicCenter>();
        events = std::make_shared<Events>();
        centre->setReportLogic(events);
        // The screen has no centre passed to it, so the test's centre goes into the shared support
        // core. TearDown must take it out again, because the core outlives the fixture.
        FZSupportCore::shareSupportCore()->setLogicLayer(centre);
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setBackgroundColor(UIColor::whiteColor());
        window->makeKeyAndVisible();
        QEFramework::getObj()->initPropertyOfType(2);  // the message boxes
    }
    // A message box left by a failed check is closed first, while the window and the screen are
    // still there.
    void TearDown() override {
        QECommonKits::killCurrentMessageBox();
        nav.reset();
        screen.reset();
        window.reset();
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
        UIDriver::reset();
    }
    // Not part of SetUp, so a test can fill the recommended sites, the history or the links before
    // the screen reads them. A plain home screen lies underneath to give the back action somewhere
    // to return to.
    void show() {
        home = std::make_shared<UIViewController>();
        nav = std::make_shared<UINavigationController>();
        nav->pushViewController(home, false);
        window->addSubview(nav->view());
        nav->view()->setFrame(CGRectMake(0, 0, 320, 480));
        screen = std::make_shared<DetectAddQuicklinkViewController>();
        screen->delegate = browser;
        nav->pushViewController(screen, false);
        driver.runUntilIdle();
    }
    // The text of the message box shown (title and message), "" for none;
    // the box is closed.
    std::string message() {
        // Lets a box that was just requested appear before it is looked up; the second advance
        // lets the closed one go, so the next call cannot find it again.
        driver.advance(0.3);
        auto box = QECommonKits::getCurrentMessageBox();
        if (!box) return "";
        // The bar separates the two parts, so "请输入标题!|" means a box with a title and an empty
        // message.
        std::string text = box->title() + "|" + box->message();
        QECommonKits::killCurrentMessageBox();
        driver.advance(0.3);
        return text;
    }
    // Asks the table anew at each use instead of keeping the cell, so a check after a tap sees the
    // row as it is then. The result is null when the table has no such cell or the cell is of
    // another class.
    std::shared_ptr<AddQuicklinkCell> row(long r) {
        return std::dynamic_pointer_cast<AddQuicklinkCell>(
            screen->tableView->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(r, 0)));
    }
    // Reads the stored list and not the screen, so it shows what an addition or a deletion really
    // saved.
    std::vector<std::string> quicklinks() {
        std::vector<std::string> out;
        for (const auto& q : qe_globalClassObject<FZDetectData>()->marDetectQuicklinkList)
            out.push_back(q->strQuicklinkURL);
        return out;
    }

    AppEnvironment env;
    UIDriver driver;
    std::shared_ptr<FZLogicCenter> centre;
    std::shared_ptr<Events> events;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<Browser> browser = std::make_shared<Browser>();
    std::shared_ptr<UIViewController> home;
    std::shared_ptr<UINavigationController> nav;
    std::shared_ptr<DetectAddQuicklinkViewController> screen;
};

// The form stops at the first check that fails: title, then address, then whether the address is
// valid, then whether it is already there. With both fields empty only the title message appears.
TEST_F(AddQuicklinkScreen, TheFormChecksInOrderAndAddsWithAScheme) {
    show();
    EXPECT_EQ(screen->title(), "添加我的导航");
    ASSERT_TRUE(driver.tap("手动输入"));
    EXPECT_EQ(screen->currentIndex, 3);
    EXPECT_TRUE(screen->tableView->isHidden());
    EXPECT_FALSE(screen->manualView->isHidden());
    // The order of the cases matters: "twice" is a duplicate only because "no scheme" added the
    // same address just before it.
    struct Case {
        const char* what;
        std::string title, url, shown;
        bool added;
    } cases[] = {
        {"empty both", "", "", "请输入标题!|", false},
        {"blank address", "站", "   ", "请输入网址!|", false},
        {"scheme without host", "站", "http://", "网址不合法，请重新输入|", false},
        {"not a URL", "站", "http://exa mple", "网址不合法，请重新输入|", false},
        {"no scheme", " 示例 ", "example.invalid", "提示|添加成功!", true},
        {"twice", "示例", "http://example.invalid", "该链接已经被收藏|", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused entry keeps its text in the form, so both fields are emptied before the next
        // case types into them.
        screen->linkTitleTF->setText("");
        screen->linkUrlTF->setText("");
        events->log.clear();
        ASSERT_TRUE(driver.tap(screen->linkTitleTF));
        // The return key moves to the address field; there it saves.
        ASSERT_TRUE(driver.type(c.title + "\n"));
        ASSERT_TRUE(driver.type(c.url + "\n"));
        EXPECT_EQ(message(), c.shown);
        if (c.added) {
            // The link is stored with a scheme and a closing slash, while the report below carries
            // the address without the slash and the title without its blanks.
            EXPECT_EQ(quicklinks(), (std::vector<std::string>{"http://example.invalid/"}));
            EXPECT_EQ(screen->linkTitleTF->text(), "");
            EXPECT_EQ(screen->linkUrlTF->text(), "");
            EXPECT_EQ(events->log, (std::vector<std::string>{"24 3 示例 http://example.invalid 0"}));
        } else if (c.what == std::string("twice")) {
            // On a duplicate the typed address stays for correction. Unlike the failed checks,
            // which report nothing, it is recorded, with result -17.
            EXPECT_EQ(screen->linkUrlTF->text(), "http://example.invalid");
            EXPECT_EQ(events->log, (std::vector<std::string>{"24 3 示例 http://example.invalid -17"}));
        } else {
            EXPECT_TRUE(events->log.empty());
        }
    }
    screen->linkTitleTF->setText("示例");
    screen->linkUrlTF->setText("example.invalid");
    driver.snapshot("add-quicklink-tab3");
    EXPECT_TRUE(screen->existUrlInQuicklinkList("example.invalid/"));
    EXPECT_FALSE(screen->existUrlInQuicklinkList("example.invalid"));
}

// A row shows either its add or its delete button, depending on whether the site is among the
// quick links, and a tap on one must swap them at once.
TEST_F(AddQuicklinkScreen, RecommendedSitesAddAndRemoveAndOpen) {
    auto data = qe_globalClassObject<FZDetectData>();
    for (int i = 1; i <= 3; ++i) {
        auto site = std::make_shared<FZDetectRecommendedUrlData>();
        site->strWebsiteName = "推荐" + std::to_string(i);
        site->strWebsiteUrl = "http://rec" + std::to_string(i) + ".invalid";
        data->marDetectRecommendedUrlList.push_back(site);
    }
    // Added before the screen opens, so the middle row has to start with its delete button while
    // the first starts with its add button.
    ASSERT_EQ(centre->quicklinkLogic->addQuicklinkWithParam(ValueArray{Value("推荐2"), Value("http://rec2.invalid")}),
              0);
    show();
    EXPECT_EQ(screen->currentIndex, 1);
    ASSERT_EQ(screen->tableView->numberOfRowsInSection(0), 3);
    EXPECT_EQ(row(0)->titleLabel->text(), "推荐1");
    EXPECT_EQ(row(0)->subtitleLabel->text(), "http://rec1.invalid");
    EXPECT_FALSE(row(0)->addButton->isHidden());
    EXPECT_TRUE(row(0)->deleteButton->isHidden());
    EXPECT_TRUE(row(1)->addButton->isHidden());
    EXPECT_FALSE(row(1)->deleteButton->isHidden());
    driver.snapshot("add-quicklink-tab1");

    // Deleting removes the link just added and brings the add button back in the same row.
    ASSERT_TRUE(driver.tap(row(1)->deleteButton));
    EXPECT_TRUE(quicklinks().empty());
    EXPECT_FALSE(row(1)->addButton->isHidden());
    ASSERT_TRUE(driver.tap(row(0)->addButton));
    EXPECT_EQ(quicklinks(), (std::vector<std::string>{"http://rec1.invalid/"}));
    EXPECT_FALSE(row(0)->deleteButton->isHidden());
    EXPECT_EQ(events->log.back(), "24 1 推荐1 http://rec1.invalid 0");
    EXPECT_TRUE(message().empty()) << "the buttons show no message";

    // The label's superview is tapped to hit the row itself and not one of its buttons. The site
    // opens with its address as listed, without the slash that a stored link gets, and promoter 4
    // marks this way in.
    ASSERT_TRUE(driver.tap(row(2)->titleLabel->superview()));
    EXPECT_EQ(browser->opened, (std::vector<std::string>{"http://rec3.invalid"}));
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 4);
}

// Entries are added oldest first and must be listed newest first, so row 0 is the page added last.
TEST_F(AddQuicklinkScreen, HistoryRowsFollowTheHistoryOrderAndTheirMarks) {
    centre->quicklinkLogic->addHistoryWithParam(ValueArray{Value("旧页"), Value("http://old.invalid/")});
    centre->quicklinkLogic->addHistoryWithParam(ValueArray{Value("新页"), Value("http://new.invalid")});
    ASSERT_EQ(centre->quicklinkLogic->addQuicklinkWithParam(ValueArray{Value("旧"), Value("http://old.invalid")}), 0);
    show();
    ASSERT_TRUE(driver.tap("历史记录"));
    EXPECT_EQ(screen->currentIndex, 2);
    EXPECT_TRUE(screen->historyTabButton->isSelected());
    EXPECT_FALSE(screen->frequencyTabButton->isSelected());
    ASSERT_EQ(screen->tableView->numberOfRowsInSection(0), 2);
    EXPECT_EQ(row(0)->titleLabel->text(), "新页");
    EXPECT_EQ(row(1)->titleLabel->text(), "旧页");
    EXPECT_FALSE(row(0)->addButton->isHidden());
    EXPECT_FALSE(row(1)->deleteButton->isHidden()) << "compared with a trailing /";
    EXPECT_EQ(screen->tabIndicator->center().x, screen->historyTabButton->center().x);
    driver.snapshot("add-quicklink-tab2");
    ASSERT_TRUE(driver.tap(row(0)->addButton));
    EXPECT_EQ(events->log.back(), "24 2 新页 http://new.invalid 0");
    EXPECT_FALSE(row(0)->deleteButton->isHidden());

    // A button whose row went away adds nothing.
    auto stray = UIButton::buttonWithType(UIButtonTypeCustom);
    // The history holds two rows, so tag 9 matches none of them. The action is called directly
    // because no such button can be tapped on the screen.
    stray->setTag(9);
    const size_t before = events->log.size();
    screen->cellAddAction(stray.get());
    EXPECT_EQ(events->log.size(), before);

    // Back to the browser.
    screen->backAction();
    // Lets the pop finish; afterwards only the home screen from show() is left.
    driver.advance(1);
    EXPECT_EQ(nav->viewControllers().size(), 1u);
}

}  // namespace
