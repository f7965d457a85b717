// The words of the statistics tables (shortened, escaped) and the order in
// which records leave: the settings after a sign-in before the login, the
// local-play record before the offline-play one. The engine is the fake
// behind the seam; records are read from its calls in the order they came.
#include "statistics/FZReportEventTables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/FZLogicLogin.h"
#include "app/fakes/fake_ozr.h"
#include "core/FZAppData.h"
#include "core/FZDeviceData.h"
#include "core/FZLogicCenter.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/QECommonKits_FZ_test_hooks.h"
#include "platform/app_environment.h"
#include "platform/ns_error.h"
#include "platform/secure_store.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicPlayerStatistics.h"
#include "statistics/FZLogicVodSpeedTest.h"
#include "statistics/FZReportInterface.h"

namespace {

using namespace FZReportEventTables;

// The limit is counted in bytes but the cut in characters: up to 254 bytes pass unchanged, and
// from 255 on the first 84 characters are kept, less an escape the cut would split.
TEST(FZReportEventTablesWords, Shortened) {
    const std::string a84(84, 'a');
    // With 83 letters before %E6, the 84th character is the "%", so it is dropped and 83 remain.
    // With 82, the cut falls after "%E" and 82 remain. With 81, the escape fills places 82 to 84
    // exactly and stays.
    struct Case {
        std::string what, text, expected;
    } cases[] = {
        {"254 bytes stay whole", std::string(254, 'x'), std::string(254, 'x')},
        {"255 bytes give 84 characters", std::string(255, 'x'), std::string(84, 'x')},
        {"characters, not bytes", std::string(100, 'y') + "猫" + std::string(200, 'z'), std::string(84, 'y')},
        {"multibyte characters whole", std::string(83, 'y') + "猫猫" + std::string(200, 'z'),
         std::string(83, 'y') + "猫"},
        {"an escape the cut would split goes whole (one digit in)",
         std::string(83, 'b') + "%E6%92" + std::string(200, 'c'), std::string(83, 'b')},
        {"an escape the cut would split goes whole (two digits in)",
         std::string(82, 'b') + "%E6%92" + std::string(200, 'c'), std::string(82, 'b')},
        {"an escape that ends at the cut stays", std::string(81, 'b') + "%E6%92" + std::string(200, 'c'),
         std::string(81, 'b') + "%E6"},
    };
    for (const Case& c : cases) EXPECT_EQ(shortened(c.text), c.expected) << c.what;
}

TEST(FZReportEventTablesWords, Escaped) {
    EXPECT_EQ(escaped("a b"), "a%20b");
    // Address separators pass unchanged here, unlike in the record text, where "&", "=" and "#"
    // inside a value become %26, %3D and %23.
    EXPECT_EQ(escaped("http://h.invalid/p?x=1&y=@z#f"), "http://h.invalid/p?x=1&y=@z#f");
    EXPECT_EQ(escaped("100%"), "100%25");
    // A character outside ASCII is escaped byte by byte, so this one turns into three escapes,
    // nine characters in all.
    EXPECT_EQ(escaped("猫"), "%E7%8C%AB");
    EXPECT_EQ(escaped("a\"<>\\^`{|}"), "a%22%3C%3E%5C%5E%60%7B%7C%7D");
    EXPECT_EQ(escaped(""), "");
    EXPECT_EQ(flag(true), "1");
    EXPECT_EQ(flag(false), "0");
}

// The fixture builds a real logic centre around the fake engine, so the tests see the order in
// which the parts together hand over records. The report logic under test is the one the centre
// holds.
class FZReportOrderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Stored settings and credentials are reset before anything is built, so that values left
        // by an earlier test cannot reach the records.
        SecureStore::resetDefaultStore();
        NSUserDefaults::resetStandardUserDefaults();
        // A fixed clock keeps the time the same on each run; TearDown takes it away again with a
        // null function.
        QECommonKits_FZ_setClock([] { return int64_t{1700000000}; });
        auto device = qe_globalClassObject<FZDeviceData>();
        device->strPeerId = "0123456789ABCDEF";
        device->strSystemVersion = "12.1";
        device->strModel = "iPad4,1";
        auto app = qe_globalClassObject<FZAppData>();
        app->strAppVersion = "1.2.3";
        app->strChannelId = "0x10800000";
        qe_globalClassObject<FZUserData>()->ullUserId = 77;
        centre = std::make_shared<FZLogicCenter>();
        centre->setVodSpeedTestLogic(std::make_shared<FZLogicVodSpeedTest>());
        // The centre is installed in the shared core, which outlives the test, so TearDown must
        // set it back to null.
        FZSupportCore::shareSupportCore()->setLogicLayer(centre);
        logic = centre->reportLogic;
    }
    void TearDown() override {
        // The queue is drained first, while the fake engine still exists: members are destroyed
        // after TearDown, and a record sent later would miss it.
        EXPECT_TRUE(FZReportInterface::defaultReportInterface()->waitUntilSent(30));
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
        // The rows are set through static calls, so rows a test has replaced would otherwise still
        // apply in the next one.
        FZLogicReport::clearEventRows();
        QECommonKits_FZ_setClock(nullptr);
        SecureStore::resetDefaultStore();
    }
    // The record names handed to the engine so far, in order.
    std::vector<std::string> names() {
        EXPECT_TRUE(FZReportInterface::defaultReportInterface()->waitUntilSent(30));
        std::vector<std::string> out;
        // The prefix with "u=" is 18 characters, and the name runs from there to the first "&". A
        // sent record has that "&", because the sender refuses one that lacks u1.
        for (const std::string& c : fake.calls())
            if (c.rfind("ozr_report_post(u=", 0) == 0) out.push_back(c.substr(18, c.find('&') - 18));
        return out;
    }

    AppEnvironment env;
    FakeOzr fake;
    std::shared_ptr<FZLogicCenter> centre;
    std::shared_ptr<FZLogicReport> logic;
};

TEST_F(FZReportOrderTest, SettingsAfterSignInBeforeTheLogin) {
    qe_globalClassObject<FZUserData>()->strUsername = "mora";
    qe_globalClassObject<FZReportData>()->iActionPromoter = 0;
    // The login record is begun first but must leave last: it waits for the sign-in response, and
    // the four settings records go ahead of it.
    logic->report(FZReportEventLogin);
    centre->loginLogic->responseCaddraLogin(nullptr, Value());
    EXPECT_EQ(names(), (std::vector<std::string>{"fz_iphone_download_accelerate_switch",
                                                 "fz_iphone_3G_protection_switch", "fz_iphone_set_download_task_num",
                                                 "fz_iphone_filename_filter_switch", "fz_iphone_login"}));
    // With the observer gone, a later login notification cannot complete this record a second
    // time.
    EXPECT_FALSE(logic->isObserving("rspLogin:"));
}

TEST_F(FZReportOrderTest, LocalPlayBeforeOfflinePlay) {
    // Both events get the same table and the same completion, so a single notification ends both
    // and the order cannot come from separate triggers.
    FZReportEventRows rows;
    rows.table = commonUpTo(5);
    rows.completion = kFZNotificationPlayerStatisticsFinished;
    // the offline-play record starts first; the local-play record still leaves first
    FZLogicReport::setEventRows(FZReportEventOstrelPlay, rows);
    FZLogicReport::setEventRows(FZReportEventLocalPlay, rows);
    logic->report(FZReportEventOstrelPlay);
    logic->report(FZReportEventLocalPlay);
    EXPECT_TRUE(logic->isObserving(kFZNotificationPlayerStatisticsFinished));
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationPlayerStatisticsFinished, Value(), nullptr);
    EXPECT_EQ(names(), (std::vector<std::string>{"fz_iphone_local_play", "fz_iphone_ostrel_play"}));
    EXPECT_FALSE(logic->isObserving(kFZNotificationPlayerStatisticsFinished));
    // Both pending records must be emptied after sending, so that nothing of them is left for the
    // next play.
    EXPECT_FALSE(logic->mdicLocalPlayReport().has_value());
    EXPECT_FALSE(logic->mdicOstrelPlayReport().has_value());
}

// Starting the record uses up its inputs: bJustStart goes from true to false, and iActionPromoter
// 3 moves into u12 as text and is set to -1.
TEST_F(FZReportOrderTest, TheStartRecordLeavesOnlyWithItsEnd) {
    auto bag = qe_globalClassObject<FZReportData>();
    bag->bJustStart = true;
    bag->iActionPromoter = 3;
    logic->report(FZReportEventStart);
    EXPECT_FALSE(bag->bJustStart);
    EXPECT_EQ(bag->iActionPromoter, -1);
    ASSERT_TRUE(logic->mdicStartReport().has_value());
    // u8 is still open although u12 is filled. The record text stops at the first missing key, so
    // sending in this state would carry nothing past u7.
    EXPECT_EQ(logic->mdicStartReport()->count("u8"), 0u);
    EXPECT_EQ(logic->mdicStartReport()->at("u12").stringValue(), "3");
    // names() waits for the queue, so an empty list means that nothing was handed over, not that
    // it is late.
    EXPECT_TRUE(names().empty());
    // without a device model the record ends before it
    qe_globalClassObject<FZDeviceData>()->strModel.clear();
    logic->report(FZReportEventStart);
    EXPECT_EQ(logic->mdicStartReport()->count("u10"), 0u);
    // The first record held u12, so its absence shows that a second start replaces the pending
    // record instead of merging into it.
    EXPECT_EQ(logic->mdicStartReport()->count("u12"), 0u);
}

}  // namespace
