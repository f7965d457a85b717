// The detecting browser in the desktop window with the real web engine and
// the running download engine: a loopback site whose script sets the title
// and rewrites an element, with a video link, a "download.php" link, custom
// scheme links of four and three fields and a script that opens the
// sentinel page. The engine's detection gives the badge count; the video
// link asks (box 135) and "取消" leaves the page; the four-field link asks;
// the sentinel is refused; the page's picture is not blank; the resource
// list creates an offline task and "查看" opens it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account/FZLogicAuthority.h"
#include "common/child_process.h"
#include "common/test_util.h"
#include "core/AppDelegate.h"
#include "core/FZDetectData.h"
#include "core/FZLogicCenter.h"
#include "core/FZOstrelData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/NSNotificationCenter_FZ.h"
#include "detect/DetectResourceViewController.h"
#include "detect/DetectViewController.h"
#include "detect/FZLogicDetect.h"
#include "detect/FZLogicQuicklink.h"
#include "detect/GKPBadgeView.h"
#include "engine/manager/link_parser.h"
#include "engine/runtime/pw_network.h"
#include "engine/services/ostrel_detect.h"
#include "host/gtk/display_test_util.h"
#include "host/gtk/gtk_host.h"
#include "ozr_api.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "statistics/FZLogicReport.h"
#include "ui/UIApplication.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UINavigationController.h"
#include "ui/UIScreen.h"
#include "ui/UITableView.h"
#include "ui/UIWebView.h"
#include "ui/UIWindow.h"

namespace {

// Port 0 lets the system choose a free port. The socket is already listening when the number is
// printed, and the flush passes it on at once, so whoever has read that line can connect. The port
// sits in a list because page() needs it before it is known. The title and the paragraph are
// rewritten by script, which shows that the web engine really ran it. The raw string hands the
// backslashes to Python unchanged.
constexpr const char* kSite = R"PY(
import http.server, sys
port = [0]
def page():
    base = "http://127.0.0.1:%d" % port[0]
    return ("<html><head><title>Loading</title></head><body style='background:#2a6ad0'>"
      "<p id='msg'>original</p>"
      "<a id='mp4' href='" + base + "/files/movie.mp4'>movie</a> "
      "<a id='php' href='" + base + "/get/download.php'>get</a> "
      "<a id='four' href='scheme://x||url=" + base + "/files/film.mp4||name=%E7%94%B5%E5%BD%B1||end'>four</a> "
      "<a id='three' href='scheme://x||url=" + base + "/files/film.mp4||name=film'>three</a> "
      "<button id='stop' onclick=\"location.href='" + base + "/stophere'\">stop</button>"
      "<script>document.title='Local site';document.getElementById('msg').textContent='rewritten';</script>"
      "</body></html>").encode()
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path == "/index.html":
            body = page(); kind = "text/html; charset=utf-8"
        elif self.path.startswith("/files/") or self.path.startswith("/get/"):
            body = b"\0" * 1024; kind = "application/octet-stream"
        else:
            body = b"<html><body>elsewhere</body></html>"; kind = "text/html"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
port[0] = s.server_address[1]
print(port[0], flush=True)
s.serve_forever()
)PY";

// Takes the place of the statistics so that nothing is reported during the test.
class SilentReport : public FZLogicReport {
  public:
    void report(int64_t) override {}
};

class Authority : public FZLogicAuthority {
  public:
    // With this answer the creation requests get as far as Creator.
    bool ostrelRenewalAndCreatLimit() override { return true; }
};

// The offline space: records the creation and answers it at once with the
// new task in row 0 of the offline list.
class Creator : public FZDetectOstrelService {
  public:
    void reqCreateOstrelTaskByParam(const ValueArray& param) override {
        // The second parameter is kept, or an empty string if there is none, so each request adds
        // one entry and the tests can count them.
        created.push_back(param.size() > 1 ? param[1].stringValue() : "");
        auto task = std::make_shared<FZOstrelCellData>();
        task->ullTaskId = 4242;
        // The list and the created id must both be in place before the notification goes out,
        // since its receivers may read them. The id matches the task in row 0, which is how "查看"
        // can arrive at that row.
        qe_globalClassObject<FZOstrelData>()->marOstrelList = {task};
        qe_globalClassObject<FZDetectData>()->ullOstrelTaskIdCreated = 4242;
        NSNotificationCenter_FZ::postNotificationName("rspCreatOstrelTask:", Value(), nullptr);
    }
    void reqCreateMutiOstrelTaskByParam(const ValueArray&) override {}
    // No link counts as being in the offline space already.
    bool isBtTorrentUrlInOstrel(const std::string&) override { return false; }
    std::vector<std::string> created;
};

class Opener : public DetectResourceOpener {
  public:
    void reqOpenVodVideo(int) override {}
    // Opening is just noted; the test checks which row was asked for and how often.
    void openFileAtIndex(int row) override { opened.push_back(row); }
    void vodPlay(const std::string&, const std::string&, int, const std::shared_ptr<UINavigationController>&) override {
    }
    std::vector<int> opened;
};

class DetectBrowserDisplayE2E : public ::testing::Test {
  protected:
    // An ASSERT that fails here leaves the remaining members null, and TearDown has to cope with
    // that.
    void SetUp() override {
        NIMBERA_NEED_DISPLAY();
        AppEnvironment::Options options;
        // The web engine, the download engine and the site run in real time, so the run loop needs
        // the real clock as well.
        options.virtualClock = false;
        env_ = std::make_unique<AppEnvironment>(options);
        RunLoop::main().setMainThread();
        UIScreen::configureMainScreen(CGSize{320, 480}, 2);
        host_ = std::make_shared<GtkHost>("nimbera browser test");
        host_->install();
        QEFramework::getObj()->initPropertyOfType(2);
        NSUserDefaults::standardUserDefaults()->setBool(false, "FirstDetectFound");

        site_ =
            std::make_unique<test_util::ChildProcess>(std::vector<std::string>{"/usr/bin/python3", "-c", kSite}, true);
        // The first line the child prints is its port. An empty line means that it did not start,
        // and no address could be built.
        ASSERT_FALSE(site_->line().empty()) << "the site did not start";
        base_ = "http://127.0.0.1:" + site_->line();
        // Points the download portal at the local site, so that the test does not depend on an
        // outside server.
        FZLogicDetect::setDownloadPortalAddress(base_);

        // The download engine, which fetches and scans the pages itself.
        link_select_extension_table(1);
        data_ = tmp_.path() + "/data";
        std::filesystem::create_directories(data_);
        ASSERT_EQ(0, ozr_init(data_.c_str(), static_cast<uint32_t>(data_.size())));
        // Set once ozr_init has succeeded, so TearDown does not shut down an engine that is not
        // running.
        engineUp_ = true;
        ozr_open_network(0);
        // The network opens in the background: the test waits for state 2 before it sets the
        // network type, then waits until that type can be read.
        ASSERT_TRUE(spin([] { return ozr_get_network_state() == 2; }));
        ASSERT_EQ(0, ozr_set_net_type(0x80000));
        ASSERT_TRUE(spin([] { return pw_get_network_type() != 0; }));

        centre_ = std::make_shared<FZLogicCenter>();
        auto detect = std::make_shared<FZLogicDetect>();
        // The same Creator is given to the browser below, so tasks from the resource list and from
        // a prompted link are counted in one place.
        detect->setOstrelService(creator_);
        detect->setAuthorityLogic(std::make_shared<Authority>());
        detect->setReportLogic(std::make_shared<SilentReport>());
        centre_->setDetectLogic(detect);
        centre_->setQuicklinkLogic(std::make_shared<FZLogicQuicklink>());
        centre_->setReportLogic(std::make_shared<SilentReport>());
        centre_->setAuthorityLogic(std::make_shared<Authority>());
        FZSupportCore::shareSupportCore()->setLogicLayer(centre_);
        app_ = std::make_shared<AppDelegate>();
        UIApplication::sharedApplication()->setDelegate(app_);
        app_->objUILayer = std::make_shared<FZUILayer>();
        DetectResourceViewController::setOpener(opener_);

        window_ = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        window_->setBackgroundColor(UIColor::whiteColor());
        browser_ = DetectViewController::make();
        browser_->ostrelService = creator_;
        nav_ = std::make_shared<UINavigationController>();
        nav_->pushViewController(browser_, false);
        window_->setRootViewController(nav_);
        window_->makeKeyAndVisible();
        // Waits for the first frame on the screen, as the snapshots need a window that has been
        // drawn.
        ASSERT_TRUE(spin([&] { return host_->presents() > 0; }, 10000));
    }
    void TearDown() override {
        QECommonKits::killCurrentMessageBox();
        // The views go first, while the logic layer, the engine and the host they work with still
        // exist; those are taken down after them.
        if (browser_) browser_->homeAction();
        nav_.reset();
        browser_.reset();
        window_.reset();
        // The opener, the delegate and the logic layer are held by objects that outlive the
        // fixture, so they are cleared by hand.
        DetectResourceViewController::setOpener(nullptr);
        if (app_) app_->objUILayer.reset();
        UIApplication::sharedApplication()->setDelegate(nullptr);
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
        if (engineUp_) {
            ozr_uninit();
            ostrel_detect_uninit();
        }
        env_.reset();
        UIHost::setCurrent(nullptr);
        host_.reset();
        // The condition is never met, so this runs the loop for the full 50 ms and lets work that
        // is still queued finish inside this test.
        hosttest::spin_until([] { return false; }, 50);
    }
    // Runs the GLib context (and with it the main queue) until done().
    static bool spin(const std::function<bool()>& done, int ms = 20000) { return hosttest::spin_until(done, ms); }
    // Gives "title|message", or an empty string when there is no box, when it is in no window or
    // when it is hidden. A box without a title therefore begins with "|".
    std::string box() {
        auto b = QECommonKits::getCurrentMessageBox();
        return b && b->window() != nullptr && !b->isHidden() ? b->title() + "|" + b->message() : "";
    }
    // Answers the box shown with its button, as a tap does.
    void answer(long button) {
        auto b = QECommonKits::getCurrentMessageBox();
        // A failure here returns from this helper, not from the test that called it.
        ASSERT_NE(b, nullptr);
        b->buttonTapped(button);
        // Half a second for the box to go away and for whatever the answer set off.
        spin([] { return false; }, 500);
    }
    std::string script(const std::string& text) {
        return browser_->webView->stringByEvaluatingJavaScriptFromString(text);
    }
    void snapshotWindow(const std::string& name) {
        // With the variable set, the pictures go to that directory; otherwise they go to the
        // temporary directory of the test.
        const char* dir = std::getenv("NIMBERA_UI_SNAPSHOT_DIR");
        const std::string path = std::string(dir != nullptr ? dir : tmp_.path().c_str()) + "/" + name + ".png";
        // Gives the window time to draw its latest state before it is written out.
        spin([] { return false; }, 300);
        EXPECT_TRUE(host_->writePng(path));
    }

    test_util::TempDir tmp_{"detect_browser_e2e"};
    std::string data_, base_;
    bool engineUp_ = false;
    std::unique_ptr<test_util::ChildProcess> site_;
    std::unique_ptr<AppEnvironment> env_;
    std::shared_ptr<GtkHost> host_;
    std::shared_ptr<FZLogicCenter> centre_;
    std::shared_ptr<Creator> creator_ = std::make_shared<Creator>();
    std::shared_ptr<Opener> opener_ = std::make_shared<Opener>();
    std::shared_ptr<AppDelegate> app_;
    std::shared_ptr<UIWindow> window_;
    std::shared_ptr<UINavigationController> nav_;
    std::shared_ptr<DetectViewController> browser_;
};

TEST_F(DetectBrowserDisplayE2E, ALocalSiteShowsItsResourcesAndSendsOneToTheOfflineSpace) {
    const std::string index = base_ + "/index.html";
    // Typed as a person would: no scheme.
    browser_->loadUlr(index.substr(7));
    // The page starts with the title "Loading", so this title shows that the page's script has
    // run.
    ASSERT_TRUE(spin([&] { return browser_->strFinishedLoadWebName == "Local site"; }));
    EXPECT_EQ(script("document.getElementById('msg').textContent"), "rewritten");
    EXPECT_EQ(browser_->strFinishedLoaWebURL, index);

    // The engine's detection of the page gives the badge.
    ASSERT_TRUE(spin([&] { return !browser_->badgeView->isHidden(); }));
    // The number depends on what the engine finds, so the badge is compared with the list it was
    // made from and not with a fixed count.
    const size_t found = qe_globalClassObject<FZDetectData>()->marDetectResourceIDList.size();
    EXPECT_GT(found, 0u);
    EXPECT_EQ(browser_->badgeView->value(), std::to_string(found));
    EXPECT_TRUE(browser_->resourceButton->isEnabled());
    snapshotWindow("browser-e2e-page");

    // The video link asks first; "取消" leaves the page.
    script("document.getElementById('mp4').click()");
    ASSERT_TRUE(spin([&] { return !box().empty(); }));
    EXPECT_EQ(box(), "链接可下载|确认添加任务到离线空间？");
    // The address is held while the box is open, so that the answer can act on it.
    EXPECT_EQ(browser_->downloadableURL, base_ + "/files/movie.mp4");
    snapshotWindow("browser-e2e-box-135");
    // Button 0 is "取消". The page must still be the index and no task may have been asked for.
    answer(0);
    EXPECT_EQ(browser_->webView->request(), index);
    EXPECT_TRUE(creator_->created.empty());

    // "download.php" asks too.
    script("document.getElementById('php').click()");
    ASSERT_TRUE(spin([&] { return !box().empty(); }));
    EXPECT_EQ(browser_->downloadableURL, base_ + "/get/download.php");
    answer(0);

    // The four-field custom-scheme link asks with its decoded fields; the
    // three-field one does nothing; neither loads.
    script("document.getElementById('three').click()");
    // A box that should not come cannot be waited for, so the link gets 700 ms in which a wrong
    // one would appear.
    spin([] { return false; }, 700);
    EXPECT_EQ(box(), "");
    script("document.getElementById('four').click()");
    ASSERT_TRUE(spin([&] { return !box().empty(); }));
    // Taken from the link's url field, not from the custom-scheme address itself.
    EXPECT_EQ(browser_->downloadableURL, base_ + "/files/film.mp4");
    // The name stands in the link as %E7%94%B5%E5%BD%B1, the UTF-8 bytes of these two characters.
    EXPECT_EQ(browser_->strLinkClickedTaskName, "电影");
    answer(0);
    EXPECT_EQ(browser_->webView->request(), index);

    // The sentinel page that a script opens is refused.
    script("document.getElementById('stop').click()");
    // Waiting for the address shows that the navigation was really tried; without it the checks
    // below would also pass if the click had done nothing.
    ASSERT_TRUE(spin([&] { return browser_->currentRequestURL == base_ + "/stophere"; }));
    spin([] { return false; }, 700);
    EXPECT_EQ(browser_->webView->request(), index);
    EXPECT_EQ(box(), "");

    // The page's picture is not blank.
    WebSnapshot shot;
    ASSERT_TRUE(browser_->webView->snapshot(&shot));
    ASSERT_GT(shot.width, 0);
    // The background #2a6ad0 has red 42 and blue 208 and so passes both limits. White has a blue
    // of 255 but also a red of 255 and fails, so an empty picture is not taken for the page.
    bool coloured = false;
    for (size_t i = 0; i + 3 < shot.rgba.size() && !coloured; i += 4)
        coloured = shot.rgba[i + 2] > 150 && shot.rgba[i] < 100;  // the page's blue
    EXPECT_TRUE(coloured);
    // The page's picture is stored under its address some time after loading, so it is waited for
    // before the list is opened.
    ASSERT_TRUE(spin(
        [&] { return DetectPageImageCache::shared().imageForKey(browser_->webView->request()) != nullptr; }, 10000));

    // The list, a task created from its first row, then "查看" on the result.
    browser_->detectAction();
    ASSERT_TRUE(spin(
        [&] { return std::dynamic_pointer_cast<DetectResourceViewController>(nav_->topViewController()) != nullptr; }));
    // The wait above has just checked the type with a dynamic cast, so the static one is enough
    // here.
    auto list = std::static_pointer_cast<DetectResourceViewController>(nav_->topViewController());
    spin([] { return false; }, 500);
    snapshotWindow("browser-e2e-list");
    list->didSelectRowAtIndexPath(list->tableView.lock().get(), NSIndexPath::indexPathForRow(0, 0));
    // No waiting is needed: selecting the row has called the Creator by the time it returns.
    ASSERT_EQ(creator_->created.size(), 1u);
    // The entry is marked as taken, so the list can tell it from the others.
    EXPECT_TRUE(qe_globalClassObject<FZDetectData>()->marDetectResourceList[0]->bResourceDownloaded);
    list->backAction();
    spin([] { return false; }, 500);
    // A prompted link's task and its result box.
    script("document.getElementById('mp4').click()");
    ASSERT_TRUE(spin([&] { return !box().empty(); }));
    EXPECT_EQ(box(), "链接可下载|确认添加任务到离线空间？");
    // Button 1 confirms, where button 0 cancelled before.
    answer(1);
    // One task from the list and one from this link; the cancelled prompts have added none.
    EXPECT_EQ(creator_->created.size(), 2u);
    // The Creator posts its notification at once, and the result box follows from that. It has no
    // title, hence the leading "|".
    ASSERT_TRUE(spin([&] { return box() == "|创建离线任务成功!"; }, 5000)) << box();
    snapshotWindow("browser-e2e-box-136");
    answer(1);
    // Row 0 is where the Creator put its task. A single entry also shows that the task made from
    // the list did not open anything by itself.
    EXPECT_EQ(opener_->opened, (std::vector<int>{0}));
}

}  // namespace
