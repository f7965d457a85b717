// What the cloud-play screen tests share: the cloud-play fixture (signed-in
// member, loopback cloud-play fake) with the UI coordinator, a tab bar over
// the cloud tab's navigation controller, a file-open screen whose player is a
// recording double, the framework's message box, the skin's pictures and the
// driver on the virtual clock.
#pragma once

#include <string>
#include <vector>

#include "cloud/VodTableViewCell.h"
#include "cloud/VodViewController.h"
#include "core/AppDelegate.h"
#include "core/FZAppData.h"
#include "core/FZUILayer.h"
#include "core/FileOpenViewController.h"
#include "platform/notification_center.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "ui/UIApplication.h"
#include "ui/UIImage.h"
#include "ui/UINavigationController.h"
#include "ui/UITabBarController.h"
#include "ui/UITableView.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"
#include "ui_testing/UITestDriver.h"
#include "vod_test_support.h"
#include "app/fakes/player_double.h"

namespace vod_test {

using ::PlayerDouble;

class VodScreenTest : public VodTest {
  protected:
    void SetUp() override {
        VodTest::SetUp();
        UIDriver::reset();
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        QEFramework::getObj()->initPropertyOfType(2);
        app = std::make_shared<AppDelegate>();
        UIApplication::sharedApplication()->setDelegate(app);
        app->objUILayer = std::make_shared<FZUILayer>();
        player = std::make_shared<PlayerDouble>();
        app->objUILayer->fileOpenVC = player;
        qe_globalClassObject<FZUserData>()->enumLoginState = 1;
        NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowVodView");
        NSUserDefaults::standardUserDefaults()->setBool(false, "FirstShowFolderView");
        data()->marVodList.clear();
        data()->marSubFileList.clear();
        data()->mdicVodListIndexForIndexPath.clear();
        data()->mdicRowsForSection.clear();
        data()->iTaskNum = 0;
        VodScreenshotLoader::clearCache();
        network(1);
    }
    void TearDown() override {
        QECommonKits::killCurrentMessageBox();
        VodScreenshotLoader::waitUntilIdle(30);
        NSNotificationCenter::defaultCenter().removeObserver(&offsetsAtReply);
        window.reset();
        tabs.reset();
        nav.reset();
        screen.reset();
        if (app) app->objUILayer.reset();
        UIApplication::sharedApplication()->setDelegate(nullptr);
        app.reset();
        player.reset();
        qe_globalClassObject<FZUserData>()->enumLoginState = 0;
        UIDriver::reset();
        UIImage::setImageSearchPath({});
        VodTest::TearDown();
    }
    // The list screen as the cloud tab's root, in a tab bar, in a window;
    // its first pull-down goes out as its view loads. Each list reply's
    // arrival records the table's offset before the screen acts on it.
    void show() {
        NSNotificationCenter::defaultCenter().addObserver(
            &offsetsAtReply,
            [this](const NSNotification&) {
                if (screen) offsetsAtReply.push_back(table()->contentOffset().y);
            },
            kFZNotificationRspVodPlayList);
        screen = std::make_shared<VodViewController>();
        nav = std::make_shared<UINavigationController>();
        nav->setViewControllers({screen});
        tabs = std::make_shared<UITabBarController>();
        tabs->setViewControllers({nav});
        app->objUILayer->rootVC = tabs;
        app->objUILayer->vodVC = screen;
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(tabs);
        window->makeKeyAndVisible();
        driver.runUntilIdle();
    }
    // Runs until the screen has seen n list replies, then lets it settle.
    void waitForList(size_t n) {
        ASSERT_TRUE(waitFor(kFZNotificationRspVodPlayList, n));
        driver.advance(1);
    }
    UITableView* table() const { return screen->tableView.lock().get(); }
    VodTableViewCell* cell(long section, long row) const {
        return dynamic_cast<VodTableViewCell*>(table()->cellForRowAtIndexPath(NSIndexPath{section, row}).get());
    }
    // The title of the message box shown now ("" when none).
    static std::string boxTitle() {
        auto box = QECommonKits::getCurrentMessageBox();
        return box ? box->title() : std::string("(none)");
    }
    size_t routeCount(const std::string& route) const {
        size_t n = 0;
        for (const auto& r : requests())
            if (r["route"] == route) ++n;
        return n;
    }

    UITestDriver driver;
    std::shared_ptr<AppDelegate> app;
    std::shared_ptr<PlayerDouble> player;
    std::shared_ptr<VodViewController> screen;
    std::shared_ptr<UINavigationController> nav;
    std::shared_ptr<UITabBarController> tabs;
    std::shared_ptr<UIWindow> window;
    std::vector<double> offsetsAtReply;
};

}  // namespace vod_test
