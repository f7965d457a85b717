// The local downloads screen over the real engine, downloading from nginx
// on 127.0.0.1 (slowed by limit_rate so that the task keeps running), driven
// by a finger: tapping the running row shows "操作中" until the engine has
// paused the task and only then "暂停"; on mobile data with the protection
// on the paused row asks instead of resuming, with it off it resumes; a row
// expanded and deleted with "确定" leaves neither the file nor the row.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "common/test_util.h"
#include "core/AppDelegate.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZLocalData.h"
#include "core/FZLogicApp.h"
#include "core/FZModularManager.h"
#include "core/FZUILayer.h"
#include "core/NSString_FZ.h"
#include "engine/kernel/http_test_util.h"
#include "engine/runtime/loopback_settings.h"
#include "offline/LocalTableViewCell.h"
#include "offline/LocalViewController.h"
#include "offline_test_support.h"
#include "platform/notification_center.h"
#include "platform/reachability.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "ui/UIActionSheet.h"
#include "ui/UIApplication.h"
#include "ui/UIButton.h"
#include "ui/UIImage.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UIWindow.h"
#include "ui_testing/UITestDriver.h"

namespace {

using httptest::Nginx;
using offline_test::OfflineTest;

constexpr uint64_t kFileSize = 8 << 20;

class LocalScreenEngineE2E : public OfflineTest {
  protected:
    void SetUp() override {
        OfflineTest::SetUp();
        UIDriver::reset();
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        QEFramework::getObj()->initPropertyOfType(2);
        FZSupportCore::shareSupportCore()->assistLayer = std::make_shared<FZAssistLayer>();
        ASSERT_EQ(0, ::mkdir((dir.path() + "/www").c_str(), 0755));
        ASSERT_TRUE(test_util::write_file(dir.path() + "/www/film.mp4", std::string(kFileSize, 'x')));
        nginx = std::make_unique<Nginx>(dir.path(), "    location / { limit_rate 128k; }");
        ASSERT_TRUE(nginx->ready());
        FZSupportCore::shareSupportCore()->setModularManager(std::make_shared<FZModularManager>());
        const std::string data = dir.path() + "/engine";
        downloads = dir.path() + "/downloads";
        ASSERT_EQ(0, ::mkdir(data.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(downloads.c_str(), 0755));
        enginetest::loopback_store();
        ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
        ASSERT_EQ(0, ozr_set_download_path(downloads.c_str(), static_cast<uint32_t>(downloads.size())));
        ASSERT_EQ(0, ozr_set_task_notify_callback(&FZLogicApp::taskNotify));
        engineUp = true;
    }
    void TearDown() override {
        NSNotificationCenter::defaultCenter().removeObserver(this);
        QECommonKits::killCurrentMessageBox();
        Reachability::setStatusForTesting(std::nullopt);
        UIApplication::sharedApplication()->setDelegate(nullptr);
        app.reset();
        screen.reset();
        nav.reset();
        window.reset();
        UIDriver::reset();
        UIImage::setImageSearchPath({});
        if (engineUp) ozr_uninit();
        nginx.reset();
        FZSupportCore::shareSupportCore()->assistLayer = nullptr;
        OfflineTest::TearDown();
    }
    uint32_t create(const std::string& name) {
        const std::string url = "http://127.0.0.1:" + std::to_string(nginx->port()) + "/" + name;
        OZR_CREATE_TASK_PARAM p{};
        p.kind = OZR_TASK_CREATE_BY_URL;
        p.url = url.c_str();
        p.url_length = static_cast<uint32_t>(url.size());
        uint32_t id = 0;
        EXPECT_EQ(0, ozr_create_task(&p, &id)) << name;
        return id;
    }
    static uint32_t state(uint32_t id) {
        OZR_TASK_INFO info{};
        return ozr_get_task_info(id, &info) == 0 ? info.state : 99;
    }
    // Runs the main loop and the virtual clock (the screen's animations and
    // the bridge's poll) until done() or the real-time deadline.
    bool waitScreen(const std::function<bool()>& done, double seconds = 60) {
        for (int slice = 0; slice < static_cast<int>(seconds * 20); ++slice) {
            if (RunLoop::main().runUntil(done, 0.05)) return true;
            driver.advance(0.05);
        }
        return done();
    }
    void show() {
        screen = std::make_shared<LocalViewController>();
        nav = UINavigationController::make(screen);
        app = std::make_shared<AppDelegate>();
        UIApplication::sharedApplication()->setDelegate(app);
        app->objUILayer = std::make_shared<FZUILayer>();
        app->objUILayer->rootVC = nav;
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
        driver.runUntilIdle();
    }
    std::shared_ptr<LocalTableViewCell> cellAt(long row) {
        return std::dynamic_pointer_cast<LocalTableViewCell>(
            screen->table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(row, 0)));
    }
    // The overlay shows the text and takes the touches (it may still be
    // fading in, so the label is looked for in the overlay itself).
    bool overlay(const std::string& text) const {
        return screen->loadingView->isUserInteractionEnabled() && hasLabel(*screen->loadingView, text);
    }
    static bool hasLabel(const UIView& v, const std::string& text) {
        if (v.isHidden()) return false;
        if (auto* label = dynamic_cast<const UILabel*>(&v); label && label->text() == text) return true;
        for (const auto& sub : v.subviews())
            if (hasLabel(*sub, text)) return true;
        return false;
    }

    test_util::TempDir dir{"local_screen_engine"};
    std::string downloads;
    std::unique_ptr<Nginx> nginx;
    bool engineUp = false;
    UITestDriver driver;
    std::shared_ptr<AppDelegate> app;
    std::shared_ptr<LocalViewController> screen;
    std::shared_ptr<UINavigationController> nav;
    std::shared_ptr<UIWindow> window;
};

TEST_F(LocalScreenEngineE2E, PauseResumeAndDeleteARunningDownload) {
    const uint32_t id = create("film.mp4");
    ASSERT_TRUE(waitUntil([&] { return state(id) == 1; }));
    // What the overlay and the engine say when the screen hears the reply:
    // this observer is registered before the screen's and so runs first.
    struct AtReply {
        bool overlay = false;
        uint32_t engineState = 99;
    };
    std::vector<AtReply> atPause, atResume;
    auto& nc = NSNotificationCenter::defaultCenter();
    nc.addObserver(
        this,
        [&](const NSNotification&) {
            atPause.push_back({overlay("操作中"), state(id)});
        },
        kFZNotificationRspPauseLocalFile);
    nc.addObserver(
        this,
        [&](const NSNotification&) {
            atResume.push_back({overlay("操作中"), state(id)});
        },
        kFZNotificationRspResumeLocalFile);
    show();
    ASSERT_EQ(screen->table->numberOfRowsInSection(0), 1);
    // live progress: the status poll every 2 s redraws the running row
    const std::string total = fz_stringWithFileSize(kFileSize);
    const auto progressing = [&] {
        auto cell = cellAt(0);
        return cell && cell->sizeL->text().find("/" + total + " | ") != std::string::npos &&
               cell->localProgressView->progress() > 0;
    };
    ASSERT_TRUE(waitScreen(progressing)) << cellAt(0)->sizeL->text();
    EXPECT_FALSE(cellAt(0)->percentL->isHidden());
    EXPECT_TRUE(cellAt(0)->downloadStateL->isHidden()) << "a running row shows no state word";
    EXPECT_EQ(cellAt(0)->sizeL->text().substr(cellAt(0)->sizeL->text().size() - 2), "/s") << cellAt(0)->sizeL->text();
    const float before = cellAt(0)->localProgressView->progress();
    ASSERT_TRUE(waitScreen([&] { return cellAt(0)->localProgressView->progress() > before; })) << "it moves on";

    // pause: the overlay until the engine has paused the task
    ASSERT_TRUE(driver.choose(0));
    if (atPause.empty()) EXPECT_TRUE(overlay("操作中"));
    ASSERT_TRUE(waitScreen([&] { return !atPause.empty(); }));
    EXPECT_TRUE(atPause[0].overlay) << "shown until the reply";
    EXPECT_EQ(atPause[0].engineState, 2u) << "the engine had paused the task";
    driver.runUntilIdle();
    EXPECT_FALSE(overlay("操作中"));
    EXPECT_EQ(cellAt(0)->downloadStateL->text(), "暂停");
    EXPECT_FALSE(cellAt(0)->downloadStateL->isHidden());

    // on mobile data with the protection on: the protection's alert, no resume
    auto appData = qe_globalClassObject<FZAppData>();
    appData->b3GProtected = true;
    Reachability::setStatusForTesting(2);
    driver.runUntilIdle();
    ASSERT_TRUE(driver.choose(0));
    auto box = QECommonKits::getCurrentMessageBox();
    ASSERT_TRUE(box && box->bIsVisible);
    EXPECT_EQ(box->tag(), kFZAlertTag3GProtected);
    EXPECT_EQ(box->message(), "已开启3G流量保护，是否去更改设置？");
    EXPECT_FALSE(overlay("操作中"));
    QECommonKits::killCurrentMessageBox();
    for (int i = 0; i < 10; ++i) driver.advance(0.1);
    EXPECT_EQ(state(id), 2u) << "still paused";

    // resume, protection off: again the overlay until the engine runs the
    // task (the engine's reports of its start, queued before the pause, are
    // gone by now)
    appData->b3GProtected = false;
    driver.runUntilIdle();
    atResume.clear();
    const size_t resumesBefore = named(kFZNotificationRspResumeLocalFile).size();
    ASSERT_TRUE(driver.choose(0));
    ASSERT_TRUE(waitScreen([&] { return !atResume.empty(); }));
    EXPECT_TRUE(atResume[0].overlay);
    ASSERT_GT(named(kFZNotificationRspResumeLocalFile).size(), resumesBefore);
    EXPECT_EQ(named(kFZNotificationRspResumeLocalFile)[resumesBefore].parameter, Value());
    EXPECT_TRUE(atResume[0].engineState == 1 || atResume[0].engineState == 0) << atResume[0].engineState;
    driver.runUntilIdle();
    EXPECT_FALSE(overlay("操作中"));
    // the next status polls redraw the row as running
    EXPECT_TRUE(waitScreen([&] { return cellAt(0)->downloadStateL->isHidden() && progressing(); }))
        << cellAt(0)->sizeL->text();
    driver.snapshot("local-list-engine.png");

    // delete: expand, the delete question, "确定"
    const std::string file = qe_globalClassObject<FZLocalData>()->marTaskList[0]->strTaskPath;
    ASSERT_TRUE(waitUntil([&] { return test_util::file_exists(file) || test_util::file_exists(file + ".td"); }));
    ASSERT_TRUE(driver.tap(cellAt(0)->stretchBtn));
    driver.advance(0.3);
    ASSERT_TRUE(driver.tap(cellAt(0)->deleteBtn));
    driver.advance(0.3);
    ASSERT_TRUE(screen->deleteSheet());
    ASSERT_TRUE(driver.tap("确定"));
    driver.advance(0.3);
    ASSERT_TRUE(waitScreen([&] { return !named(kFZNotificationRspRemoveLocalFile).empty(); }));
    EXPECT_EQ(named(kFZNotificationRspRemoveLocalFile)[0].parameter, Value());
    driver.runUntilIdle();
    EXPECT_FALSE(overlay("删除中"));
    EXPECT_EQ(screen->table->numberOfRowsInSection(0), 0);
    EXPECT_TRUE(screen->nofileView && screen->nofileView->superview());
    EXPECT_FALSE(test_util::file_exists(file));
    EXPECT_FALSE(test_util::file_exists(file + ".td"));
    EXPECT_EQ(state(id), 99u) << "no longer an engine task";
}

}  // namespace
