// The browser's address box driven through the keyboard: typed texts that
// open as addresses or become searches, the search field with each engine
// and its suffix, the engine menu and the stored engine, the progress bar on
// the virtual clock, the history drop-down with its clear row, and the
// buttons. PNGs go to $NIMBERA_UI_SNAPSHOT_DIR.
#include "detect/DetectInputBoxViewController.h"

#include <gtest/gtest.h>

#include "core/FZAppData.h"
#include "core/FZDetectData.h"
#include "core/FZLogicCenter.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "detect/FZLogicQuicklink.h"
#include "platform/app_environment.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIImageView.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

// Logs the calls of the address box in order. A missing address is written as "load nil", which
// keeps it apart from an empty one, "load ".
class Browser : public DetectInputBoxViewControllerDelegate {
  public:
    void inputBoxDidTappedClose(DetectInputBoxViewController*) override { log.push_back("close"); }
    void inputBoxDidTappedStop(DetectInputBoxViewController*) override { log.push_back("stop"); }
    void inputBoxDidTappedRefreshWithUrl(DetectInputBoxViewController*, const std::string& url) override {
        log.push_back("refresh " + url);
    }
    void inputBoxViewControllerDidFinishInputUrl(DetectInputBoxViewController*,
                                                 const std::optional<std::string>& url) override {
        log.push_back("load " + url.value_or("nil"));
    }
    std::vector<std::string> log;
};

class AddressBox : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        NSUserDefaults::resetStandardUserDefaults();
        centre = std::make_shared<FZLogicCenter>();
        quicklinks = std::make_shared<FZLogicQuicklink>();
        // The fixture keeps its own reference to this module so that a test can add history
        // entries through it before the box is made.
        centre->setQuicklinkLogic(quicklinks);
        FZSupportCore::shareSupportCore()->setLogicLayer(centre);
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setBackgroundColor(UIColor::colorWithRGB(0xf1f1f1));
        window->makeKeyAndVisible();
        // The report record is shared by the process, so it is set to values that the tests never
        // expect: -1 is neither a promoter (0, 1, 3) nor an engine (0, 2) checked below.
        auto report = qe_globalClassObject<FZReportData>();
        report->iActionPromoter = -1;
        report->strKey.clear();
        report->iSearhEngine = -1;
    }
    void TearDown() override {
        // The random source is static, and the progress test gives it a lambda that refers to a
        // local variable, so it must be removed before anything can call it again.
        DetectInputBoxViewController::setRandomSource(nullptr);
        // The box is null when a test ends before make() has run.
        if (box) box->view()->removeFromSuperview();
        box.reset();
        window.reset();
        qe_globalClassObject<FZDetectData>()->marDetectHistoryList.clear();
        qe_globalClassObject<FZAppData>()->defaultAppSearchEngine = 0;
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
        UIDriver::reset();
    }
    // Sets the default engine's user up last: a test stores its engine or history first and then
    // calls this. It may be called twice in one test; the caller then takes the old box's view out
    // of the window beforehand.
    void make() {
        box = std::make_shared<DetectInputBoxViewController>();
        box->delegate = browser;
        box->view()->setFrame(CGRectMake(0, 20, 320, 44));
        window->addSubview(box->view());
        // The bar starts just outside the left edge with width 24, the width it must return to
        // after a load. It is a view of the test's window that the box is merely given to drive.
        bar = std::make_shared<UIImageView>(CGRectMake(-24, 61, 24, 6));
        bar->setBackgroundColor(UIColor::colorWithRGB(0x2d74bb));
        window->addSubview(bar);
        box->setProgressView(bar);
        driver.runUntilIdle();
    }
    // The line feed acts as the return key and submits the text. The pauses let the box open and
    // collapse again. A failed ASSERT leaves just this helper, so the test goes on and its own
    // checks then fail too.
    void typeInto(const std::shared_ptr<UITextField>& field, const std::string& text) {
        ASSERT_TRUE(driver.tap(field));
        driver.advance(0.4);
        ASSERT_TRUE(driver.type(text + "\n"));
        driver.advance(0.4);
    }
    CGFloat barWidth() const { return bar->frame().size.width; }

    AppEnvironment env;
    UIDriver driver;
    std::shared_ptr<FZLogicCenter> centre;
    std::shared_ptr<FZLogicQuicklink> quicklinks;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<Browser> browser = std::make_shared<Browser>();
    std::shared_ptr<DetectInputBoxViewController> box;
    std::shared_ptr<UIImageView> bar;
};

// Decides between address and search for texts typed into the address field. Both kinds count as
// promoter 0, and the box must collapse to its height of 44 afterwards.
TEST_F(AddressBox, TypedTextsOpenAsAddressesOrBecomeSearches) {
    // Engine 2 is stored, yet the expected searches are built with engine 1: the address field
    // does not follow the chosen engine.
    qe_globalClassObject<FZAppData>()->defaultAppSearchEngine = 2;
    make();
    // A dot alone does not make an address: "a.b.cd" opens as typed, but "a.com" is searched for.
    // Texts with a dot at the very start or end and texts with letters outside ASCII become
    // searches too.
    struct Case {
        std::string typed;
        bool search;
    } cases[] = {
        {"site.invalid/x", false}, {"a.b.cd", false}, {"a.com", true},         {"localhost", true},
        {"abcdef.", true},         {".abcdef", true}, {"中文.网站.com", true}, {"résumé.invalid", true},
    };
    for (const auto& c : cases) {
        browser->log.clear();
        // Put back for each case, so that the 0 checked below was written by this entry and not by
        // the one before.
        qe_globalClassObject<FZReportData>()->iActionPromoter = -1;
        typeInto(box->urlTF, c.typed);
        const std::string expected = c.search ? DetectInputBoxViewController::searchAddress(1, c.typed) : c.typed;
        EXPECT_EQ(browser->log, (std::vector<std::string>{"load " + expected})) << c.typed;
        EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 0) << c.typed;
        EXPECT_EQ(box->view()->frame().size.height, 44) << "collapsed again";
        box->urlTF->setText("");
    }
    EXPECT_NE(DetectInputBoxViewController::searchAddress(1, "a b").find("a%20b"), std::string::npos);
    // Empty text: nothing.
    browser->log.clear();
    typeInto(box->urlTF, "");
    EXPECT_TRUE(browser->log.empty());
}

// With engine 0 the suffix is added to the text in the field itself, and the report's key carries
// it as well. Engine 2 searches for the bare text.
TEST_F(AddressBox, SearchesUseTheChosenEngineAndEngineZerosSuffixOnce) {
    make();
    EXPECT_EQ(box->currentSearchEngine, 0) << "nothing stored";
    typeInto(box->searchTF, "film");
    const std::string withSuffix = std::string("film ") + DetectInputBoxViewController::kSearchSuffix;
    EXPECT_EQ(box->searchTF->text(), withSuffix);
    EXPECT_EQ(browser->log.back(), "load " + DetectInputBoxViewController::searchAddress(0, withSuffix));
    auto report = qe_globalClassObject<FZReportData>();
    EXPECT_EQ(report->iActionPromoter, 3);
    EXPECT_EQ(report->strKey, withSuffix);
    EXPECT_EQ(report->iSearhEngine, 0);
    // Searching the same text again adds nothing.
    ASSERT_TRUE(driver.tap(box->searchTF));
    // Only the return key is sent, so the search runs on the text left from before, which already
    // ends in the suffix.
    ASSERT_TRUE(driver.type("\n"));
    EXPECT_EQ(box->searchTF->text(), withSuffix);

    // The menu: engine 2, then a search with it.
    box->searchTF->setText("");
    ASSERT_TRUE(driver.tap(box->searchTF));
    driver.advance(0.4);
    ASSERT_TRUE(driver.tap(box->searchEngineView));
    ASSERT_NE(box->searchEnginesMenu, nullptr);
    EXPECT_TRUE(box->searchEnginesMenu->optionButtons[0]->isSelected());
    driver.snapshot("address-box-engine-menu");
    // Held here so that the second tap can be checked to leave the same menu object in place, and
    // so that its option buttons can still be reached afterwards.
    auto menu = box->searchEnginesMenu;
    ASSERT_TRUE(driver.tap(box->searchEngineView)) << "a second tap leaves the menu open";
    EXPECT_EQ(box->searchEnginesMenu, menu);
    ASSERT_TRUE(driver.tap(menu->optionButtons[2]));
    // Choosing an option changes the engine of this box and closes the menu in one step.
    EXPECT_EQ(box->currentSearchEngine, 2);
    EXPECT_EQ(box->searchEnginesMenu, nullptr);
    ASSERT_TRUE(driver.tap(box->searchTF));
    ASSERT_TRUE(driver.type("song\n"));
    EXPECT_EQ(browser->log.back(), "load " + DetectInputBoxViewController::searchAddress(2, "song"));
    EXPECT_EQ(report->iSearhEngine, 2);

    // Not stored: a new box starts with the stored engine again.
    box->view()->removeFromSuperview();
    // The first box had switched to engine 2. The new one starts with 1, so the choice belonged to
    // the old box and the stored value alone sets the beginning.
    qe_globalClassObject<FZAppData>()->defaultAppSearchEngine = 1;
    make();
    EXPECT_EQ(box->currentSearchEngine, 1);
    // An engine outside 0..2 gives no address.
    box->currentSearchEngine = 5;
    typeInto(box->searchTF, "x");
    EXPECT_EQ(browser->log.back(), "load nil");
}

// Follows one load along the virtual clock. A tick comes every 0.3 and the drawn width is the
// progress plus 28, so progress 20 gives 48 and 40 gives 68.
TEST_F(AddressBox, TheProgressBarRunsOnTheClockAndFinishesFull) {
    unsigned step = 0;
    // The numbers run 20, 41, 62 and so on; each leaves 20 when divided by 21, which makes every
    // step of the bar 20 and the widths below predictable.
    DetectInputBoxViewController::setRandomSource([&step] { return 20 + 21 * (step++); });  // 20 each tick
    make();
    EXPECT_EQ(barWidth(), 24);
    box->startLoadingUrl("http://site.invalid/");
    EXPECT_FALSE(box->stopButton->isHidden());
    EXPECT_TRUE(box->refreshButton->isHidden());
    driver.advance(0.31);
    EXPECT_EQ(box->progress, 20u);
    EXPECT_EQ(barWidth(), 48);
    driver.advance(0.3);
    EXPECT_EQ(barWidth(), 68);
    // A second start of the same address, or about:blank, changes nothing.
    box->startLoadingUrl("http://site.invalid/");
    box->startLoadingUrl("about:blank");
    driver.advance(0.3);
    // Three ticks of 20. A repeated start that was not ignored would have begun again from the
    // start and shown less.
    EXPECT_EQ(box->progress, 60u);
    // The bar stops below 318.
    driver.advance(6);
    EXPECT_EQ(box->progress, 320u);
    // The tick from 300 to 320 passes the limit, so it ends the timer without drawing; the width
    // stays at 328 until the load finishes.
    EXPECT_EQ(barWidth(), 328) << "the last width drawn (300 + 28)";
    EXPECT_EQ(box->progressTimer, nullptr);
    box->finishLoadingUrl("http://site.invalid/");
    // Finishing draws the bar at 320 + 28 = 348. It stays full for half a second and then goes
    // back to 24, which the steps of 0.49 and 0.02 check from both sides.
    EXPECT_EQ(barWidth(), 348);
    EXPECT_TRUE(box->stopButton->isHidden());
    EXPECT_FALSE(box->refreshButton->isHidden());
    driver.advance(0.49);
    EXPECT_EQ(barWidth(), 348);
    driver.advance(0.02);
    EXPECT_EQ(barWidth(), 24);
    // A failure resets the bar; reload shows only with an address.
    box->refreshButton->setHidden(true);
    box->startLoadingUrl("http://other.invalid/");
    driver.advance(0.31);
    // The address field is still empty here, so the reload button stays hidden; the same call with
    // an address in the field shows it. A null error is accepted.
    box->failedLoadingWithError(nullptr);
    EXPECT_EQ(barWidth(), 24);
    EXPECT_TRUE(box->refreshButton->isHidden());
    box->urlTF->setText("http://other.invalid/");
    box->failedLoadingWithError(nullptr);
    EXPECT_FALSE(box->refreshButton->isHidden());
    // Reload asks again for the same address and restarts the bar.
    ASSERT_TRUE(driver.tap(box->refreshButton));
    EXPECT_EQ(browser->log.back(), "refresh http://other.invalid/");
    // Reload must forget the address being loaded. Otherwise the start that follows would count as
    // a repeat of the same address, be ignored, and leave the bar without a timer.
    EXPECT_EQ(box->strLoadingURL, "");
    box->startLoadingUrl("http://other.invalid/");
    EXPECT_NE(box->progressTimer, nullptr);
    ASSERT_TRUE(driver.tap(box->stopButton));
    EXPECT_EQ(browser->log.back(), "stop");
    ASSERT_TRUE(driver.tap(box->closeButton));
    EXPECT_EQ(browser->log.back(), "close");
}

// The drop-down opens with the address field, and its last use decides what comes next: a page row
// loads and collapses, the clear row empties the list.
TEST_F(AddressBox, HistoryDropsDownWithItsClearRow) {
    quicklinks->addHistoryWithParam(ValueArray{Value("Old page"), Value("http://old.invalid/")});
    quicklinks->addHistoryWithParam(ValueArray{Value("New page"), Value("http://new.invalid/")});
    make();
    ASSERT_TRUE(driver.tap(box->urlTF));
    driver.advance(0.4);
    EXPECT_FALSE(box->historyListView->isHidden());
    EXPECT_GT(box->view()->frame().size.height, 400);
    // Two pages and the clear row. The clear row goes away with the last entry, so an empty
    // history has 0 rows and not 1.
    EXPECT_EQ(box->numberOfRowsInSection(nullptr, 0), 3);
    driver.snapshot("address-box-history");
    ASSERT_NE(UIDriver::findText("清除最近访问"), nullptr);
    ASSERT_TRUE(driver.tap("New page"));
    // The row is tapped by its title but loads its stored address, and promoter 1 marks the
    // history as the origin.
    EXPECT_EQ(browser->log.back(), "load http://new.invalid/");
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 1);
    EXPECT_TRUE(box->historyListView->isHidden());
    EXPECT_EQ(box->view()->frame().size.height, 44);
    // The clear row empties the history; then the list stays hidden.
    ASSERT_TRUE(driver.tap(box->urlTF));
    driver.advance(0.4);
    ASSERT_TRUE(driver.tap("清除最近访问"));
    EXPECT_TRUE(qe_globalClassObject<FZDetectData>()->marDetectHistoryList.empty());
    EXPECT_EQ(box->numberOfRowsInSection(nullptr, 0), 0);
    // The field is left through the cancel button, so that tapping it again opens the box afresh
    // and shows that an empty history keeps the list hidden.
    ASSERT_TRUE(driver.tap(box->cancelButton));
    driver.advance(0.4);
    ASSERT_TRUE(driver.tap(box->urlTF));
    driver.advance(0.4);
    EXPECT_TRUE(box->historyListView->isHidden());
    // A tap beside the fields collapses the box.
    ASSERT_TRUE(driver.tapAt(CGPointMake(160, 300)));
    driver.advance(0.4);
    EXPECT_EQ(box->view()->frame().size.height, 44);
}

}  // namespace
