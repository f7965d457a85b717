// The network monitor over the reachability service's test hook and the fake
// engine: the first report counts, repeats do not, stale network boxes close,
// the engine learns the link type, and the status is always read fresh.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/FZAssistLayer.h"
#include "core/FZMessageDescription.h"
#include "core/NSNotification_FZ.h"
#include "app/fakes/fake_ozr.h"
#include "platform/app_environment.h"
#include "platform/notification_center.h"
#include "platform/reachability.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

// Feeds chosen reachability statuses to FZAssistLayer and watches its two outputs: the status
// notifications, kept in posts and posters, and the link type calls in the fake engine's log,
// picked out by netTypes(). The monitor has to be made before a status is set, and the results are
// checked as soon as setStatusForTesting returns. The observer captures the fixture, so TearDown
// removes it before the fixture goes away.
class NetworkMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->makeKeyAndVisible();
        QEFramework::getObj()->initPropertyOfType(2);
        NSNotificationCenter::defaultCenter().addObserver(
            this,
            [this](const NSNotification& n) {
                posts.push_back(NSNotification_FZ::parameter(n).integerValue());
                posters.push_back(n.object());
            },
            kFZNotificationNetworkStatusChanged);
    }
    void TearDown() override {
        NSNotificationCenter::defaultCenter().removeObserver(this);
        UIDriver::reset();
        resetAppEnvironment();
    }
    std::vector<std::string> netTypes() const {
        std::vector<std::string> out;
        for (const auto& c : engine.calls())
            if (c.rfind("ozr_set_net_type", 0) == 0) out.push_back(c);
        return out;
    }

    AppEnvironment env;
    FakeOzr engine;
    UIDriver driver;
    std::shared_ptr<UIWindow> window;
    std::vector<int64_t> posts;
    std::vector<const NSObject*> posters;
};

TEST_F(NetworkMonitorTest, FirstReportCountsRepeatsDoNot) {
    struct Step {
        int status;
        std::vector<int64_t> posts;
        std::vector<std::string> netTypes;
    };
    for (int first : {0, 1, 2}) {
        SCOPED_TRACE(first);
        // Every round needs a monitor that has handled nothing yet. The reset also drops the
        // observer from SetUp, which is why one is added again below; were both present, posts
        // would hold two entries per report.
        resetAppEnvironment();
        engine.calls();
        posts.clear();
        NSNotificationCenter::defaultCenter().addObserver(
            this, [this](const NSNotification& n) { posts.push_back(NSNotification_FZ::parameter(n).integerValue()); },
            kFZNotificationNetworkStatusChanged);
        auto monitor = FZAssistLayer::make();
        // -1 is none of the statuses 0, 1 and 2, so even a first report of 0 differs from it and
        // counts as a change.
        EXPECT_EQ(FZAssistLayer::lastHandledStatus(), -1);
        // Taken after the monitor was made, so that only calls caused by the report are counted.
        const size_t before = netTypes().size();
        Reachability::setStatusForTesting(first);
        // Indexed by status. The engine's numbers do not follow the same order: status 1 gives
        // 524288 and status 2 the smaller 262144.
        const char* expected[] = {"ozr_set_net_type(0)", "ozr_set_net_type(524288)", "ozr_set_net_type(262144)"};
        ASSERT_EQ(posts, std::vector<int64_t>({first}));
        ASSERT_EQ(netTypes().size(), before + 1);
        EXPECT_EQ(netTypes().back(), expected[first]);
        Reachability::setStatusForTesting(first);
        EXPECT_EQ(posts.size(), 1u) << "a repeat posts nothing";
        EXPECT_EQ(netTypes().size(), before + 1) << "and tells the engine nothing";
        NSNotificationCenter::defaultCenter().removeObserver(this);
    }
}

TEST_F(NetworkMonitorTest, AChangeClosesOnlyAStaleNetworkBox) {
    auto monitor = FZAssistLayer::make();
    Reachability::setStatusForTesting(1);
    ASSERT_EQ(posts, std::vector<int64_t>({1}));
    // The sender is the monitor itself, so an observer can tell whose report it received.
    EXPECT_EQ(posters.back(), monitor.get());

    FZMessageDescription::showDescriptionByCode(104);
    driver.advance(0.3);
    Reachability::setStatusForTesting(2);  // Wi-Fi to mobile data
    EXPECT_EQ(QECommonKits::getCurrentMessageBox(), nullptr) << "the stale box is closed";
    EXPECT_TRUE(UIAlertView::visibleAlerts().empty());

    FZMessageDescription::showDescriptionByCode(201);
    driver.advance(0.3);
    // A real change from 2 to 1, so the box survives because of its code and not because the
    // report was a repeat.
    Reachability::setStatusForTesting(1);
    ASSERT_NE(QECommonKits::getCurrentMessageBox(), nullptr);
    EXPECT_EQ(QECommonKits::getCurrentMessageBox()->title(), "登录成功") << "another box stays";
    EXPECT_EQ(UIAlertView::visibleAlerts().size(), 1u);
    EXPECT_EQ(posts, std::vector<int64_t>({1, 2, 1}));

    // The last status was 1, so 102 is paired with 0 and 103 with 1. Each step is then a change; a
    // repeated status would be ignored and leave the box open.
    for (int code : {102, 103}) {
        FZMessageDescription::showDescriptionByCode(code);
        Reachability::setStatusForTesting(code == 102 ? 0 : 1);
        EXPECT_EQ(QECommonKits::getCurrentMessageBox(), nullptr) << code;
    }
}

TEST_F(NetworkMonitorTest, StatusIsReadFreshBeforeAnyNotification) {
    auto monitor = FZAssistLayer::make();
    Reachability::setStatusForTesting(1);
    // Drops the post for status 1, so that the empty check below speaks only for the change to 2.
    posts.clear();
    NSNotificationCenter::defaultCenter().removeObserver(monitor.get());  // it hears nothing from now on
    Reachability::setStatusForTesting(2);
    EXPECT_TRUE(posts.empty());
    EXPECT_EQ(monitor->networkStatus(), 2) << "a fresh reading, not the last change";
    // The value given to the setter does not affect the getter: 0 is set and 2 is still read.
    monitor->setNetworkStatus(0);
    EXPECT_EQ(monitor->networkStatus(), 2);
    // Takes the forced status away. The machine's real status is not known here, so the monitor is
    // compared with a direct reading instead of a number.
    Reachability::setStatusForTesting(std::nullopt);
    EXPECT_EQ(monitor->networkStatus(), Reachability::reachabilityForInternetConnection()->currentReachabilityStatus());
}

}  // namespace
