// The detecting browser on the scripted web engine: typed addresses and
// their schemes, the load decision of every navigation (downloadable links,
// "download.php", the custom scheme with three and four fields, the
// sentinel page), detection results and the badge with its sound and guide,
// a stale result, the page-open statistics, favourites, the prompted
// offline task with its result box and "查看", and the file-list question.
// PNGs go to $NIMBERA_UI_SNAPSHOT_DIR.
#include <algorithm>

#include "app/detect/detect_browser_fixture.h"
#include "detect/GKPBadgeView.h"
#include "ui/UIButton.h"
#include "ui/UITextField.h"

namespace detect_test {
namespace {

using Browser = BrowserBench;

TEST_F(Browser, StartsOnTheHomeGridWithTheToolbarOff) {
    open();
    EXPECT_EQ(browser->title(), "找资源");
    // The web view is created by the first page load and dropped again by homeAction, so code that
    // touches it has to allow for null on the home grid.
    EXPECT_EQ(browser->webView, nullptr);
    EXPECT_FALSE(browser->quicklinkVC->view()->isHidden());
    for (const auto& b : {browser->backButton, browser->forwardButton, browser->homeButton, browser->saveButton})
        EXPECT_FALSE(b->isEnabled());
    EXPECT_TRUE(browser->badgeView->isHidden());
    EXPECT_TRUE(nav->isNavigationBarHidden());
    driver.snapshot("browser-home");
}

TEST_F(Browser, TypedAddressesKeepTheirSchemeAndAreEscaped) {
    open();
    // Three forms of one address: as typed, as handed to the engine, and as shown in the input
    // box. Text without a scheme gets http, and the colon before a port is not mistaken for one.
    // Escaping applies to the engine's copy alone: a space becomes %20 and 中 becomes its UTF-8
    // bytes %E4%B8%AD, while the box keeps the readable text.
    struct Case {
        std::string typed, loaded, shown;
    } cases[] = {
        {"127.0.0.1:8/a.html", "http://127.0.0.1:8/a.html", "http://127.0.0.1:8/a.html"},
        {"https://secure.invalid/p", "https://secure.invalid/p", "https://secure.invalid/p"},
        {"http://site.invalid/a b/中", "http://site.invalid/a%20b/%E4%B8%AD", "http://site.invalid/a b/中"},
        {"ftp://files.invalid/x", "ftp://files.invalid/x", "ftp://files.invalid/x"},
        {"about:blank", "about:blank", "about:blank"},
    };
    for (const auto& c : cases) {
        browser->loadUlr(c.typed);
        ASSERT_NE(engine(), nullptr);
        EXPECT_EQ(engine()->loaded.back(), c.loaded) << c.typed;
        EXPECT_EQ(browser->inputBoxVC->urlTF->text(), c.shown) << c.typed;
        // Lets the page finish before the next address is typed, so that one load does not cut off
        // another and the detection calls can be counted afterwards.
        settle();
    }
    EXPECT_TRUE(browser->quicklinkVC->view()->isHidden());
    // Each address of more than 9 characters was detected, about:blank not.
    std::vector<std::string> detected;
    // rfind with position 0 is a prefix test, so a call counts when it starts with this function
    // name. about:blank has 11 characters, so the length limit is not what keeps it out; five
    // loads leave four detections.
    for (const auto& call : ozr.calls())
        if (call.rfind("ozr_detect_resource(", 0) == 0) detected.push_back(call);
    EXPECT_EQ(detected.size(), 4u);
    EXPECT_EQ(box(), "") << "no page failed";
}

TEST_F(Browser, DownloadableLinksAskFirstAndCancelLeavesThePage) {
    ozr.downloadableUrls = {"http://files.invalid/film.mp4"};
    open();
    browser->loadUlr("http://files.invalid/film.mp4");
    EXPECT_EQ(box(), "链接可下载|确认添加任务到离线空间？");
    EXPECT_EQ(boxTag(), DetectViewController::kDownloadableBoxTag);
    // The load decision comes before the web view is created: an address that can be downloaded is
    // asked about without an engine existing at all.
    EXPECT_EQ(browser->webView, nullptr) << "nothing loads";
    driver.snapshot("browser-box-135");
    ASSERT_TRUE(driver.tap("取消"));
    settle(0.4);
    EXPECT_TRUE(creator->created.empty());

    // An ordinary page has to be open now, because the links below are followed from inside the
    // engine, which exists once something has loaded.
    browser->loadUlr("site.invalid/index.html");
    settle();
    const size_t loads = engine()->loaded.size();
    // A clicked link to a downloadable file, then one ending in download.php
    // that the engine does not classify.
    for (const std::string link : {"http://files.invalid/film.mp4", "http://site.invalid/get/download.php"}) {
        // navigate() returns the load decision, and false means that the engine must not follow
        // the link. The address is kept in downloadableURL, since the answer to the box comes
        // later and has to know what was asked about.
        EXPECT_FALSE(engine()->navigate(link)) << link;
        EXPECT_EQ(box(), "链接可下载|确认添加任务到离线空间？") << link;
        EXPECT_EQ(browser->downloadableURL, link);
        ASSERT_TRUE(driver.tap("取消"));
        settle(0.4);
    }
    // The count of loads and the current address together show that the refused links neither
    // started a load nor disturbed the open page.
    EXPECT_EQ(engine()->loaded.size(), loads);
    EXPECT_EQ(engine()->currentURL(), "http://site.invalid/index.html");
    EXPECT_TRUE(creator->created.empty());
}

TEST_F(Browser, ConfirmedLinkCreatesTheTaskAndViewOpensIt) {
    ozr.downloadableUrls = {"http://files.invalid/film.mp4"};
    open();
    browser->loadUlr("site.invalid/index.html");
    settle();
    EXPECT_FALSE(engine()->navigate("http://files.invalid/film.mp4"));
    ASSERT_TRUE(driver.tap("确定"));
    settle(0.4);
    ASSERT_EQ(creator->created.size(), 1u);
    // A plain link carries no file name, so the task is created under a fixed "unknown file name"
    // text. Links of the custom scheme bring their own name.
    EXPECT_EQ(creator->created[0], (std::vector<std::string>{"未知文件名", "http://files.invalid/film.mp4"}));
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionPromoter, 3);
    // box() gives title and message joined by "|"; nothing stands before the bar, so this box has
    // no title.
    EXPECT_EQ(box(), "|创建离线任务成功!");
    EXPECT_EQ(boxTag(), DetectViewController::kCreatedBoxTag);
    driver.snapshot("browser-box-136");

    // "查看" while the offline list does not hold the task: nothing opens.
    qe_globalClassObject<FZDetectData>()->ullOstrelTaskIdCreated = 77;
    // The created id is set to 77 by hand, but the offline list does not contain it yet. The
    // button must then close the box and open nothing, instead of falling back to some other row.
    ASSERT_TRUE(driver.tap("查看"));
    settle(0.4);
    EXPECT_TRUE(opener->log.empty());

    // With the task in row 1 of the list it opens there.
    auto other = std::make_shared<FZOstrelCellData>();
    // Task 5 occupies row 0 so that the result "open 1" can come about just by matching the id 77.
    other->ullTaskId = 5;
    auto task = std::make_shared<FZOstrelCellData>();
    task->ullTaskId = 77;
    qe_globalClassObject<FZOstrelData>()->marOstrelList = {other, task};
    // The first "查看" closed the result box, so the link has to be followed and confirmed again to
    // get another one.
    EXPECT_FALSE(engine()->navigate("http://files.invalid/film.mp4"));
    ASSERT_TRUE(driver.tap("确定"));
    settle(0.4);
    ASSERT_TRUE(driver.tap("查看"));
    settle(0.4);
    EXPECT_EQ(opener->log, (std::vector<std::string>{"open 1"}));
}

TEST_F(Browser, CreationFailuresShowTheirMessages) {
    ozr.downloadableUrls = {"http://files.invalid/film.mp4"};
    open();
    struct Case {
        int64_t code;
        std::string shown;
    } cases[] = {
        {102409, "离线任务已存在"},
        {107538, "您的离线空间已满，请清理后重试"},
        {-19, "您的离线空间已满，请清理后重试"},
        {11, "获取资源种子失败"},
        {-15, "获取资源种子失败"},
        {7, "未知错误"},
        {-24, ""},
        {3, "创建离线任务失败"},
    };
    for (const auto& c : cases) {
        // The reply code must be in place before the box is confirmed, because the creation is
        // answered from it. Loading the downloadable address anew brings the question back for
        // each code.
        creator->replyCode = c.code;
        browser->loadUlr("http://files.invalid/film.mp4");
        ASSERT_TRUE(driver.tap("确定")) << c.code;
        settle(0.4);
        const std::string shown = box();
        EXPECT_NE(shown.find(c.shown), std::string::npos) << c.code << " " << shown;
        // The find() above accepts any text when the expected one is empty, so the silent code -24
        // gets this stricter check as well.
        if (c.shown.empty()) EXPECT_EQ(shown, "") << c.code;
        closeBox();
    }
    // Without the right to create, the offline space is not asked.
    authority->allowed = false;
    // replyCode still holds 3 from the last case, whose message is a different one. The
    // out-of-space text, together with an unchanged number of requests, shows that the right to
    // create is checked after the confirmation and before the request.
    const size_t asked = creator->created.size();
    browser->loadUlr("http://files.invalid/film.mp4");
    ASSERT_TRUE(driver.tap("确定"));
    settle(0.4);
    EXPECT_EQ(box(), "创建失败|您的离线空间已满，请清理后重试。");
    EXPECT_EQ(creator->created.size(), asked);
}

TEST_F(Browser, CustomSchemeLinksNeverLoadAndOnlyFourFieldsAsk) {
    ozr.downloadableUrls = {"http://files.invalid/film.mp4"};
    open();
    browser->loadUlr("site.invalid/index.html");
    settle();
    const size_t loads = engine()->loaded.size();
    // The link is split at "||". The first one has four fields, "a", "url=...", "name=..." and
    // "z", and its address is downloadable, so it asks. The second has three fields and the fourth
    // has five. The third has four, but the engine does not class its address as downloadable. The
    // last shows that the scheme is recognised in capitals too.
    struct Case {
        std::string link;
        bool asks;
    } cases[] = {
        {"scheme://a||url=http%3A%2F%2Ffiles.invalid%2Ffilm.mp4||name=%E7%94%B5%E5%BD%B1||z", true},
        {"scheme://a||url=http://files.invalid/film.mp4||name=film", false},
        {"scheme://a||url=http://files.invalid/page.html||name=page||z", false},
        {"scheme://a||b||c||d||e", false},
        {"SCHEME://a", false},
    };
    for (const auto& c : cases) {
        // The refusal does not depend on the question: a link of this scheme is kept from the
        // engine even when its fields are unusable.
        EXPECT_FALSE(engine()->navigate(c.link)) << c.link;
        EXPECT_EQ(!box().empty(), c.asks) << c.link;
        if (c.asks) {
            driver.snapshot("browser-custom-scheme-prompt");
            // One case gets this far, which is why a single creation is expected after the loop.
            ASSERT_TRUE(driver.tap("确定"));
            settle(0.4);
            closeBox();
        }
    }
    EXPECT_EQ(engine()->loaded.size(), loads);
    ASSERT_EQ(creator->created.size(), 1u);
    // Both fields are percent-decoded before the task is created: the address gets its colon and
    // slashes back, and %E7%94%B5%E5%BD%B1 becomes the two characters of the name.
    EXPECT_EQ(creator->created[0], (std::vector<std::string>{"电影", "http://files.invalid/film.mp4"}));
    // A window that a script opens goes through the same decision.
    EXPECT_FALSE(engine()->navigate("scheme://a||url=x||name=y||z", UIWebViewNavigationTypeOther));
}

TEST_F(Browser, SentinelFileListAndBlackListAreRefusedSilently) {
    // The forbidden list is filled before the page opens, and its entry is a bare host without
    // scheme or path.
    qe_globalClassObject<FZDetectData>()->marDetectForbidenUrlList = {"blocked.invalid"};
    open();
    browser->loadUlr("site.invalid/index.html");
    settle();
    // Two separate rules refuse these links, the sentinel path and the forbidden list. Unlike a
    // downloadable link they bring up no box, and the open page stays where it is.
    for (const std::string link : {"http://portal.invalid/stophere", "http://blocked.invalid/x.html"}) {
        EXPECT_FALSE(engine()->navigate(link, UIWebViewNavigationTypeOther)) << link;
        EXPECT_EQ(box(), "") << link;
    }
    EXPECT_EQ(engine()->currentURL(), "http://site.invalid/index.html");
}

TEST_F(Browser, BadgeSoundAndGuideFollowTheNavigation) {
    const std::string page = "http://site.invalid/page.html";
    // Three records of different kinds go into one answer; the badge shows their total and the
    // resource list takes all of them.
    ozr.detectPages[page] = {resourceRecord(1, 0, "a.mp4", "http://h.invalid/a.mp4", 1 << 20),
                             resourceRecord(2, 0, "b.zip", "http://h.invalid/b.zip"),
                             resourceRecord(3, 3, "c.avi", "ed2k://|file|c.avi|1|0123456789ABCDEF0123456789ABCDEF|/")};
    open();
    // The guide depends on the key being absent, not on its value. Showing the guide stores false,
    // and tests that must not see it store false themselves beforehand.
    EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->objectForKey("FirstDetectFound").isNil());
    browser->loadUlr("site.invalid/page.html");
    settle();
    EXPECT_EQ(badge(), "3");
    EXPECT_TRUE(browser->resourceButton->isEnabled());
    EXPECT_EQ(sounds->played, (std::vector<std::string>{"found_complete.wav"}));
    EXPECT_EQ(qe_globalClassObject<FZDetectData>()->marDetectResourceList.size(), 3u);
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->boolForKey("FirstDetectFound"));
    EXPECT_NE(app->objUILayer->maskGuideVC, nullptr) << "the guide showed";
    driver.snapshot("browser-page-badge");

    // A second result of the same navigation: the count, no sound.
    browser->detectingURL = page;
    // A result names the page it belongs to. detectingURL is set to the same address just before,
    // so that the result counts as current; the sound must still stay at one, because it belongs
    // to the navigation and not to the result.
    NSNotificationCenter_FZ::postNotificationName(FZDetectNotificationDetectResource, Value(ValueArray{Value(page)}),
                                                  nullptr);
    settle();
    EXPECT_EQ(badge(), "3");
    EXPECT_EQ(sounds->played.size(), 1u);

    // The reload button is a new navigation: the sound again; the guide not.
    app->objUILayer->maskGuideVC.reset();
    settle(1.1);
    browser->inputBoxVC->refreshAction();
    settle();
    // The same page with the same three resources sounds again, since a reload starts a new
    // navigation.
    EXPECT_EQ(sounds->played.size(), 2u);
    EXPECT_EQ(app->objUILayer->maskGuideVC, nullptr) << "the guide shows once per installation";

    // Home resets the badge and drops the page.
    browser->homeAction();
    EXPECT_EQ(badge(), "hidden");
    EXPECT_FALSE(browser->resourceButton->isEnabled());
    EXPECT_EQ(browser->webView, nullptr);
}

TEST_F(Browser, AStaleOrFailedResultChangesNothing) {
    const std::string slow = "http://slow.invalid/page.html";
    const std::string fast = "http://fast.invalid/page.html";
    // The slow page has no resources scripted at first, so its own visit leaves the badge hidden.
    // Its five records are added after the browser has moved on to the fast page.
    ozr.detectPages[fast] = {resourceRecord(1, 0, "a.mp4", "http://h.invalid/a.mp4"),
                             resourceRecord(2, 0, "b.mp4", "http://h.invalid/b.mp4")};
    open();
    browser->loadUlr(slow);
    settle();
    EXPECT_EQ(badge(), "hidden");
    browser->loadUlr(fast);
    settle();
    EXPECT_EQ(badge(), "2");
    // The slow page's answer comes late with five resources.
    for (uint32_t i = 0; i < 5; ++i)
        ozr.detectPages[slow].push_back(resourceRecord(10 + i, 0, "x.mp4", "http://h.invalid/x.mp4"));
    // The second argument is the result code: 0 delivers the five resources, 4 further down
    // reports a failure. If the address of the answer were not compared with the current page, the
    // badge would change from 2 to 5.
    ASSERT_TRUE(ozr.fireDetect(slow, 0));
    settle();
    EXPECT_EQ(badge(), "2");
    // A failed detection leaves the badge at 0.
    const std::string broken = "http://broken.invalid/page.html";
    browser->loadUlr(broken);
    // Fired before settle(), while this page is still the one being detected, so that the failure
    // itself is tested and not the check for stale results. The badge falls from 2 to hidden
    // because the new navigation had already reset it.
    ASSERT_TRUE(ozr.fireDetect(broken, 4));
    settle();
    EXPECT_EQ(badge(), "hidden");
    EXPECT_FALSE(browser->resourceButton->isEnabled());
}

TEST_F(Browser, PageOpenIsRecordedOncePerPageAndOnEveryFailure) {
    open();
    ScriptedWebBackend::titles()["http://site.invalid/a.html"] = "Page A";
    browser->loadUlr("site.invalid/a.html");
    settle();
    EXPECT_EQ(events->count(23), 1u);
    // A log entry holds the event number, the address and the result code; 0 stands for a page
    // that opened.
    EXPECT_NE(std::find(events->log.begin(), events->log.end(), "23 http://site.invalid/a.html 0"), events->log.end());
    // A picture of the page two seconds after its first finish.
    EXPECT_EQ(DetectPageImageCache::shared().imageForKey("http://site.invalid/a.html"), nullptr);
    // The cache is checked on both sides of the two-second delay: empty right after the page
    // finished, filled after a further 2.1 seconds. The snapshot count shows that one picture was
    // taken.
    settle(2.1);
    EXPECT_NE(DetectPageImageCache::shared().imageForKey("http://site.invalid/a.html"), nullptr);
    EXPECT_EQ(engine()->snapshots, 1);
    // The page finishes again by itself: not recorded again.
    engine()->navigate("http://site.invalid/a.html", UIWebViewNavigationTypeOther);
    settle();
    EXPECT_EQ(events->count(23), 1u);
    // The reload button records it again.
    browser->inputBoxVC->refreshAction();
    settle();
    EXPECT_EQ(events->count(23), 2u);
    // History got the page with its title.
    const auto& history = qe_globalClassObject<FZDetectData>()->marDetectHistoryList;
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0]->strHistoryName, "Page A");
    // Failures: recorded each time; only real failures show a box.
    struct Case {
        long code;
        bool shows;
    } cases[] = {{-1003, true}, {-999, false}, {102, false}, {-1009, false}, {-1001, true}};
    for (const auto& c : cases) {
        // The sign is turned so that each code gets an address of its own: -1003 gives "down1003",
        // while the positive 102 gives "down-102".
        const std::string url = "http://down" + std::to_string(-c.code) + ".invalid/";
        // The failure must be scripted before the load, as the engine looks it up by address. The
        // count is taken per case, since the failures add up in the same log.
        ScriptedWebBackend::failures()[url] = c.code;
        const size_t before = events->count(23);
        browser->loadUlr(url);
        settle();
        EXPECT_EQ(events->count(23), before + 1) << c.code;
        EXPECT_EQ(events->log.back(), "23 " + url + " " + std::to_string(c.code));
        // Comparing two truth values checks both directions at once: the box must appear for the
        // codes that show it and must be missing for the others.
        EXPECT_EQ(box() == "网页加载失败|您可以尝试刷新界面，或返回上一个界面", c.shows) << c.code;
        closeBox();
    }
}

TEST_F(Browser, FavouritesAddRemoveAndStayOffOnBlank) {
    open();
    // The blank page finishes loading like any other, so a finished load alone must not switch the
    // favourite button on.
    browser->loadUlr("about:blank");
    settle();
    EXPECT_FALSE(browser->saveButton->isEnabled());
    ScriptedWebBackend::titles()["http://site.invalid/fav.html"] = "Fav";
    browser->loadUlr("site.invalid/fav.html");
    settle();
    ASSERT_TRUE(browser->saveButton->isEnabled());
    ASSERT_TRUE(driver.tap(browser->saveButton));
    EXPECT_EQ(box(), "提示|收藏成功!");
    // The box has to go before the button can be tapped a second time. That tap removes the
    // favourite, following the selected state that the first one set.
    closeBox();
    EXPECT_TRUE(browser->saveButton->isSelected());
    EXPECT_EQ(events->log.back(), "24 http://site.invalid/fav.html 0");
    ASSERT_TRUE(driver.tap(browser->saveButton));
    EXPECT_FALSE(browser->saveButton->isSelected());
    // Favourites are kept in the quick-link list that also feeds the home grid, so an empty list
    // proves the removal.
    EXPECT_TRUE(qe_globalClassObject<FZDetectData>()->marDetectQuicklinkList.empty());
}

TEST_F(Browser, BackAndForwardAreDetectedWhenTheyFinish) {
    const std::string a = "http://site.invalid/a.html", b = "http://site.invalid/b.html";
    ozr.detectPages[a] = {resourceRecord(1, 0, "a.mp4", "http://h.invalid/a.mp4")};
    // Page b is known to the engine but has no resources. Its visit hides the badge, so the "1"
    // seen later must come from a new detection of page a.
    ozr.detectPages[b] = {};
    // The first-use guide would cover the toolbar.
    NSUserDefaults::standardUserDefaults()->setBool(false, "FirstDetectFound");
    open();
    browser->loadUlr(a);
    settle(1.1);
    EXPECT_TRUE(engine()->navigate(b));
    settle(1.1);
    EXPECT_EQ(badge(), "hidden");
    ASSERT_TRUE(browser->backButton->isEnabled());
    // Going back does not pass through loadUlr, so the detection has to be started when the page
    // finishes.
    ASSERT_TRUE(driver.tap(browser->backButton));
    settle();
    EXPECT_EQ(engine()->currentURL(), a);
    EXPECT_EQ(badge(), "1");
    // Page a sounded on its first visit and again on the way back; page b found nothing and made
    // no sound.
    EXPECT_EQ(sounds->played.size(), 2u);
    EXPECT_TRUE(browser->forwardButton->isEnabled());
}

TEST_F(Browser, AFileListAsksBeforeItsTasksAreCreated) {
    open();
    const ValueArray items{Value(ValueArray{Value("a.mp4"), Value("http://h.invalid/a.mp4"), Value("1")}),
                           Value(ValueArray{Value("b.mp4"), Value("http://h.invalid/b.mp4"), Value("2")})};
    browser->detectLogicDidReceiveFileList(items);
    // The number in the question is taken from the length of the list, two here.
    EXPECT_EQ(box(), "页面文件列表|确认创建2个离线任务？");
    ASSERT_TRUE(driver.tap("取消"));
    settle(0.4);
    EXPECT_TRUE(creator->batches.empty());
    // Cancelling discards the list, so it is delivered again before the other answer is tried.
    browser->detectLogicDidReceiveFileList(items);
    ASSERT_TRUE(driver.tap("确定"));
    settle(0.4);
    // The two files go out as one batch, not as two separate creations.
    ASSERT_EQ(creator->batches.size(), 1u);
    EXPECT_EQ(creator->batches[0].size(), 2u);
}

TEST_F(Browser, PortalRewritesRunOnlyOnThePortalsOwnPages) {
    open();
    // The near misses pin down how the page is matched. The second address merely begins with the
    // portal's host name, the third carries the portal's address in its query, and the fourth
    // differs in the scheme alone. A prefix or substring search on the host name would let some of
    // them through.
    struct Case {
        std::string page;
        bool rewrites;
    } cases[] = {
        {"http://portal.invalid/list.html", true},
        {"http://portal.invalid.evil.invalid/list.html", false},
        {"http://evil.invalid/?http://portal.invalid", false},
        {"https://portal.invalid/list.html", false},
    };
    for (const auto& c : cases) {
        browser->loadUlr(c.page);
        settle();
        size_t rewrites = 0;
        // A rewrite is recognised by the sentinel path in its script, the same path that the load
        // decision refuses without a box.
        for (const auto& s : engine()->scripts)
            if (s.find("/stophere") != std::string::npos) ++rewrites;
        EXPECT_EQ(rewrites, c.rewrites ? 3u : 0u) << c.page;
        // The engine keeps its scripts from page to page, so they are cleared to let the next case
        // count from zero.
        engine()->scripts.clear();
    }
}

TEST_F(Browser, CloseAsksThePresenter) {
    // Stands in for the screen that presented the browser: it counts the requests to close and
    // agrees to them.
    struct Presenter : DetectViewControllerDelegate {
        bool detectViewControllerDidDismiss(DetectViewController*) override {
            ++asked;
            return true;
        }
        int asked = 0;
    };
    auto presenter = std::make_shared<Presenter>();
    open();
    // The delegate is set before the tap because closing is passed on to it; one tap must lead to
    // exactly one question.
    browser->delegate = presenter;
    ASSERT_TRUE(driver.tap(browser->inputBoxVC->closeButton));
    EXPECT_EQ(presenter->asked, 1);
}

}  // namespace
}  // namespace detect_test
