// The file-open screen's play of a cloud video: nothing while signed out;
// signed in, the open-finished notification, statistics event 22, a network
// stream in the play data and the player screen presented from rootVC.
#include <gtest/gtest.h>

#include "core/FileOpenViewController.h"
#include "player/PlayerViewController.h"
#include "statistics/FZLogicReport.h"
#include "vod_screen_test_support.h"

namespace {

using vod_test::VodScreenTest;

// Drives one opener through two vodPlayWithStrURL calls that differ in the login state held by the
// shared FZUserData, and judges each by its side effects: notifications, report events, FZPlayData
// and what root presents. The fixture adds a window, a root controller and the opener to
// VodScreenTest, whose driver advances time so queued work has run before the checks. A player
// left on root is dismissed before the controllers are released.
class FileOpenVodPlayTest : public VodScreenTest {
  protected:
    void SetUp() override {
        VodScreenTest::SetUp();
        root = std::make_shared<UIViewController>();
        app->objUILayer->rootVC = root;
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        opener = std::make_shared<FileOpenViewController>();
        observe({kFZNotificationOpenFileFinished});
        driver.runUntilIdle();
    }
    void TearDown() override {
        if (root->presentedViewController()) root->dismissViewControllerAnimated(false);
        driver.advance(0.5);
        opener.reset();
        root.reset();
        VodScreenTest::TearDown();
    }
    std::shared_ptr<UIViewController> root;
    std::shared_ptr<FileOpenViewController> opener;
};

TEST_F(FileOpenVodPlayTest, PlaysOnlyForASignedInMember) {
    // Starting at 1 separates the outcomes: the refused play leaves 1, the accepted one writes 0.
    qe_globalClassObject<FZPlayData>()->movieType = 1;
    qe_globalClassObject<FZUserData>()->enumLoginState = 0;
    opener->vodPlayWithStrURL("http://127.0.0.1/n.mp4", "", 0);
    driver.advance(0.5);
    EXPECT_TRUE(named(kFZNotificationOpenFileFinished).empty());
    EXPECT_FALSE(root->presentedViewController());
    EXPECT_EQ(qe_globalClassObject<FZPlayData>()->movieType, 1);

    qe_globalClassObject<FZUserData>()->enumLoginState = 1;
    // Counted after the refused play, so events + 1 means exactly one report from the accepted
    // play, whatever was logged earlier.
    const size_t events = report->events.size();
    opener->vodPlayWithStrURL("http://127.0.0.1/n.mp4", "", 12);
    driver.advance(0.5);
    ASSERT_EQ(named(kFZNotificationOpenFileFinished).size(), 1u);
    EXPECT_EQ(named(kFZNotificationOpenFileFinished)[0].error(), nullptr);
    ASSERT_EQ(report->events.size(), events + 1);
    EXPECT_EQ(report->events.back(), FZReportEventOstrelPlay);
    EXPECT_EQ(qe_globalClassObject<FZPlayData>()->movieType, 0);
    EXPECT_TRUE(std::dynamic_pointer_cast<PlayerViewController>(root->presentedViewController()));
}

}  // namespace
