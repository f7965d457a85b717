// The browser's test bench: the real detect and quick-link logic on the fake
// engine, the scripted web engine, the UI coordinator with a sound player
// that counts, a creation double for prompted links and an opener double for
// the offline-space screen; the browser is the root of a navigation
// controller in a 320 by 480 window.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "account/FZLogicAuthority.h"
#include "app/detect/scripted_web_backend.h"
#include "app/fakes/fake_ozr.h"
#include "core/AppDelegate.h"
#include "core/FZDetectData.h"
#include "core/FZLogicCenter.h"
#include "core/FZOstrelData.h"
#include "core/FZReportData.h"
#include "core/FZSoundPlayer.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "detect/DetectResourceViewController.h"
#include "detect/DetectViewController.h"
#include "detect/FZLogicDetect.h"
#include "detect/FZLogicQuicklink.h"
#include "detect/GKPBadgeView.h"
#include "platform/app_environment.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "statistics/FZLogicReport.h"
#include "ui/UIApplication.h"
#include "ui/UIColor.h"
#include "ui/UINavigationController.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace detect_test {

// Plays nothing and reports success, so callers go on as if the sound had been heard; tests read
// the files asked for as "name.type" in call order.
class CountingSounds : public FZSoundPlayer {
  public:
    bool playSystemSound(const std::string& name, const std::string& type) override {
        played.push_back(name + "." + type);
        return true;
    }
    std::vector<std::string> played;
};

// Keeps each report as "event url result". The address and result do not come with the call but
// are read from the shared report data at that moment, so an entry shows what was set before
// reporting and does not change afterwards.
class Events : public FZLogicReport {
  public:
    void report(int64_t event) override {
        auto p = qe_globalClassObject<FZReportData>();
        log.push_back(std::to_string(event) + " " + p->strURL + " " + std::to_string(p->lResult));
    }
    std::vector<std::string> log;
    // Matches the number together with the blank behind it at the start of the entry, so counting
    // event 12 leaves out an entry of event 123.
    size_t count(int64_t event) const {
        size_t n = 0;
        for (const auto& l : log)
            if (l.rfind(std::to_string(event) + " ", 0) == 0) ++n;
        return n;
    }
};

// Permits creation until a test sets the flag to false.
class Authority : public FZLogicAuthority {
  public:
    bool ostrelRenewalAndCreatLimit() override { return allowed; }
    bool allowed = true;
};

// Creates nothing: records the request and, when told, posts the reply as
// the offline logic does.
class Creator : public FZDetectOstrelService {
  public:
    // The reply is posted inside this call, before it returns, so a caller sees its answer while
    // it is still in the request. Code 0 posts an empty value for success, another code posts an
    // error carrying it, and an empty optional posts nothing, which leaves the request pending.
    void reqCreateOstrelTaskByParam(const ValueArray& param) override {
        std::vector<std::string> fields;
        for (const auto& v : param) fields.push_back(v.stringValue());
        created.push_back(fields);
        if (replyCode) {
            Value reply;
            if (*replyCode != 0)
                reply = Value(NSError_FZ::errorWithDomain("FZLogicErrorDomain", static_cast<int32_t>(*replyCode), ""));
            NSNotificationCenter_FZ::postNotificationName("rspCreatOstrelTask:", reply, nullptr);
        }
    }
    // Batches are only kept; unlike a single request they get no reply whatever the reply code is.
    void reqCreateMutiOstrelTaskByParam(const ValueArray& items) override { batches.push_back(items); }
    bool isBtTorrentUrlInOstrel(const std::string&) override { return false; }
    std::vector<std::vector<std::string>> created;
    std::vector<ValueArray> batches;
    std::optional<int64_t> replyCode = 0;
};

// Writes each request as one line of text, so tests can check which way a row was opened and in
// what order; the navigation controller passed to the player is ignored.
class Opener : public DetectResourceOpener {
  public:
    void reqOpenVodVideo(int row) override { log.push_back("vod " + std::to_string(row)); }
    void openFileAtIndex(int row) override { log.push_back("open " + std::to_string(row)); }
    void vodPlay(const std::string& normal, const std::string& high, int start,
                 const std::shared_ptr<UINavigationController>&) override {
        log.push_back("play " + normal + " " + high + " " + std::to_string(start));
    }
    std::vector<std::string> log;
};

// Fills an engine record as the engine would hand it over. The record starts zeroed and each text
// is cut to one byte less than its field, so the last byte stays zero and even an overlong name or
// address is terminated.
inline OZR_DETECT_RESOURCE_INFO resourceRecord(uint32_t id, uint32_t kind, const std::string& name,
                                               const std::string& url, uint64_t size = 0) {
    OZR_DETECT_RESOURCE_INFO r{};
    r.resource_id = id;
    r.link_kind = kind;
    r.file_size = size;
    std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name - 1));
    std::memcpy(r.url, url.data(), std::min(url.size(), sizeof r.url - 1));
    return r;
}

class BrowserBench : public ::testing::Test {
  protected:
    // Process-wide state is reset first, then the logic is wired and published through the shared
    // core, and the application objects follow. No browser is made here, so a test can still
    // change the doubles and shared data before calling open().
    void SetUp() override {
        UIDriver::reset();
        NSUserDefaults::resetStandardUserDefaults();
        QEFramework::getObj()->initPropertyOfType(2);
        // Has to be in place before open() makes the browser, so that its web view runs on the
        // scripted engine.
        ScriptedWebBackend::install();
        // The .invalid ending is reserved and never resolves, so a stray request to the portal
        // cannot reach a real server.
        FZLogicDetect::setDownloadPortalAddress("http://portal.invalid");
        centre = std::make_shared<FZLogicCenter>();
        detect = std::make_shared<FZLogicDetect>();
        detect->setOstrelService(creator);
        // The same double also goes to the centre below, so one flag decides for both ways of
        // asking.
        detect->setAuthorityLogic(authority);
        centre->setDetectLogic(detect);
        centre->setQuicklinkLogic(std::make_shared<FZLogicQuicklink>());
        centre->setReportLogic(events);
        centre->setAuthorityLogic(authority);
        FZSupportCore::shareSupportCore()->setLogicLayer(centre);
        app = std::make_shared<AppDelegate>();
        UIApplication::sharedApplication()->setDelegate(app);
        app->objUILayer = std::make_shared<FZUILayer>();
        app->objUILayer->soundPlayer = sounds;
        DetectResourceViewController::setOpener(opener);
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setBackgroundColor(UIColor::whiteColor());
    }
    // Takes the bench down from the outside in: message box, browser, window, then the static
    // hooks and shared lists, which would otherwise outlive the fixture.
    void TearDown() override {
        QECommonKits::killCurrentMessageBox();
        driver.runUntilIdle();
        // Null when the test never called open(). The page is left while navigation, window and
        // logic layer are still there for it to use.
        if (browser) browser->homeAction();
        // The window holds the navigation controller and that holds the browser, so dropping these
        // two pointers alone frees neither; they can go only once the window is released too.
        nav.reset();
        browser.reset();
        window.reset();
        DetectResourceViewController::setOpener(nullptr);
        if (app) app->objUILayer.reset();
        UIApplication::sharedApplication()->setDelegate(nullptr);
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
        ScriptedWebBackend::uninstall();
        DetectPageImageCache::shared().clear();
        auto data = qe_globalClassObject<FZDetectData>();
        data->marDetectResourceList.clear();
        data->marDetectResourceIDList.clear();
        data->marDetectHistoryList.clear();
        data->marDetectQuicklinkList.clear();
        qe_globalClassObject<FZOstrelData>()->marOstrelList.clear();
        UIDriver::reset();
    }
    // Call it once the test has prepared its data. The creation double is set before the push, so
    // the browser has it by the time its view appears.
    void open() {
        browser = DetectViewController::make();
        browser->ostrelService = creator;
        nav = std::make_shared<UINavigationController>();
        nav->pushViewController(browser, false);
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
        driver.runUntilIdle();
    }
    ScriptedWebBackend* engine() { return ScriptedWebBackend::last(); }
    // Title and text of the message box shown ("" for none); the box stays.
    std::string box() {
        driver.advance(0.3);
        auto b = QECommonKits::getCurrentMessageBox();
        // A box counts only while it is in a window and not hidden. Title "A" with text "B" gives
        // "A|B", and a shown box with both empty gives "|", which still differs from the "" for
        // none.
        return b && b->window() != nullptr && !b->isHidden() ? b->title() + "|" + b->message() : "";
    }
    // Unlike box(), this neither advances the time nor checks that the box is visible; -1 means
    // there is none.
    long boxTag() {
        auto b = QECommonKits::getCurrentMessageBox();
        return b ? b->tag() : -1;
    }
    void closeBox() {
        QECommonKits::killCurrentMessageBox();
        driver.advance(0.3);
    }
    // Queued work runs first, then time moves on for timers, and the last pass runs what those
    // timers queued.
    void settle(double seconds = 0.1) {
        driver.runUntilIdle();
        driver.advance(seconds);
        driver.runUntilIdle();
    }
    // Needs an opened browser. Hidden wins over the value, so "nil" means a visible badge without
    // one.
    std::string badge() {
        auto v = browser->badgeView->value();
        return browser->badgeView->isHidden() ? "hidden" : v.value_or("nil");
    }

    AppEnvironment env;
    UIDriver driver;
    FakeOzr ozr;
    std::shared_ptr<FZLogicCenter> centre;
    std::shared_ptr<FZLogicDetect> detect;
    // The doubles exist as soon as the fixture is built, before SetUp hands them out, and each
    // test gets new ones because the fixture is built anew for it.
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<Authority> authority = std::make_shared<Authority>();
    std::shared_ptr<Creator> creator = std::make_shared<Creator>();
    std::shared_ptr<Opener> opener = std::make_shared<Opener>();
    std::shared_ptr<CountingSounds> sounds = std::make_shared<CountingSounds>();
    std::shared_ptr<AppDelegate> app;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<UINavigationController> nav;
    std::shared_ptr<DetectViewController> browser;
};

}  // namespace detect_test
