// The offline-space logic against the fake engine, for what the real engine
// cannot be made to give: an unreadable task record, a name that is not
// UTF-8, deliveries whose totals never meet and a list that never comes;
// and the lookups and the filter over rows made from records.
#include <gtest/gtest.h>

#include "app/fakes/fake_ozr.h"
#include "core/FZErrorDomains.h"
#include "offline_test_support.h"
#include "core/QECommonKits_FZ.h"
#include "ozr_status.h"

namespace {

using offline_test::OfflineTest;
using offline_test::ostrelTask;

// Here nothing arrives by itself: a request is recorded by the fake engine, and the test delivers
// the answers one at a time with the fire calls.
class OstrelFakeTest : public OfflineTest {
  protected:
    // Builds one delivery for the request made last. It takes the engine's latest action id, so it
    // has to be called after the request it answers. The space figures mean 1000 - 400 = 600 used.
    OZR_OSTREL_LIST_RESULT list(uint32_t total, uint32_t received, int32_t result = 0) {
        OZR_OSTREL_LIST_RESULT r{};
        r.action_id = engine.lastActionId;
        r.result = result;
        r.total_tasks = total;
        r.tasks_received = received;
        r.total_space = 1000;
        r.available_space = 400;
        return r;
    }
    FakeOzr engine;
};

TEST_F(OstrelFakeTest, AnUnreadableRecordKeepsTheRowsBeforeItAndFails) {
    engine.ostrelTasks = {ostrelTask(1, 8, "a.mp4"), ostrelTask(2, 8, "b.mp4"), ostrelTask(3, 8, "c.mp4"),
                          ostrelTask(4, 8, "d.mp4")};
    // The status is kept by task id, so the third of the four records fails. Reading stops there:
    // rows 1 and 2 stay, and task 4 is left out although its record is good.
    engine.ostrelTaskInfoStatus[3] = OZR_ERR_NOT_FOUND;
    FZOstrelRows rows;
    std::shared_ptr<NSError> error = ostrel->reloadOstrelTask(FZOstrelMaskKept, rows);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), FZOzrErrorDomain);
    EXPECT_EQ(error->code(), OZR_ERR_NOT_FOUND);
    EXPECT_EQ(error->localizedDescription(), "获取离线任务信息失败");
    EXPECT_EQ(ids(rows), (std::vector<uint64_t>{1, 2}));

    // the same fault in a delivery: posted, the refresh ends, statistics complete
    ostrel->reqRefreshOstrelTask();
    // 4 of 4 would complete the list and lead on to the expired list. The bad record ends the
    // refresh instead, so no expired request goes out.
    ASSERT_TRUE(engine.fireOstrelList(list(4, 4)));
    ASSERT_TRUE(waitFor(kFZNotificationRspRefreshOstrel));
    EXPECT_EQ(named(kFZNotificationRspRefreshOstrel)[0].error()->code(), OZR_ERR_NOT_FOUND);
    EXPECT_FALSE(ostrel->isRefreshing);
    EXPECT_TRUE(data()->bOstrelListComplete);
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->lResult, OZR_ERR_NOT_FOUND);
    EXPECT_EQ(engine.callCount("ozr_ostrel_refresh_overdue_task_list"), 0u);
}

TEST_F(OstrelFakeTest, RowsFromRecords) {
    // These bytes are not valid UTF-8, and the row gets a placeholder name in place of the whole
    // name, its ending included.
    OZR_OSTREL_TASK_INFO bad = ostrelTask(7, 8, "\xff\xfe.mp4");
    std::strcpy(bad.download_url, "http://127.0.0.1/\xff");
    std::strcpy(bad.cookie, "k=v");
    std::strcpy(bad.origin_url, "http://127.0.0.1/\xc4\xe3.mp4");  // GB18030
    // Bytes 0 to 19 become 40 upper-case digits, from 00 to 13, with the leading zero of each byte
    // kept.
    for (int i = 0; i < 20; ++i) bad.cid[i] = static_cast<uint8_t>(i);
    bad.days_left = 3;
    bad.sub_file_count = 2;
    bad.finished_sub_files = 1;
    std::strcpy(bad.file_type, "mp4");
    engine.ostrelTasks = {bad, ostrelTask(8, 32, "")};
    FZOstrelRows rows;
    ASSERT_EQ(ostrel->reloadOstrelTask(FZOstrelMaskAll, rows), nullptr);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->strTaskName, "未知文件名");
    // The type is worked out from the placeholder, not from the .mp4 of the unreadable name.
    EXPECT_EQ(rows[0]->iFileType, QECommonKits_FZ::getFileTypeFromName("未知文件名"));
    // A download address that cannot be read becomes empty, while the origin address below is
    // decoded from GB18030.
    EXPECT_EQ(rows[0]->strURL, "");
    EXPECT_EQ(rows[0]->strCookie, "k=v");
    EXPECT_EQ(rows[0]->strOriginURL, "http://127.0.0.1/你.mp4");
    EXPECT_EQ(rows[0]->strCidHex, "000102030405060708090A0B0C0D0E0F10111213");
    EXPECT_EQ(rows[0]->uLeftDays, 3u);
    EXPECT_EQ(rows[0]->uSubNum, 2u);
    EXPECT_EQ(rows[0]->uFinishNum, 1u);
    // Two sub-files alone do not make a row a BitTorrent one.
    EXPECT_FALSE(rows[0]->bIsBt);
    EXPECT_EQ(rows[1]->strTaskName, "") << "an empty name stays empty";
    EXPECT_EQ(rows[1]->iFileType, QECommonKits_FZ::FZFileTypeNoExtension);
    // masks select by state bit
    ASSERT_EQ(ostrel->reloadOstrelTask(FZOstrelMaskExpired, rows), nullptr);
    // State 32 passes the expired mask and state 8 does not. The call replaces the two rows
    // already in the vector instead of adding to them.
    EXPECT_EQ(ids(rows), (std::vector<uint64_t>{8}));
}

TEST_F(OstrelFakeTest, TotalsThatNeverMeetEndTheListPhaseAtTheSecondDelivery) {
    ostrel->reqRefreshOstrelTask();
    // 100 of 250: the rows so far are posted, and the expired list has to wait.
    ASSERT_TRUE(engine.fireOstrelList(list(250, 100)));
    ASSERT_TRUE(waitFor(kFZNotificationRspRefreshOstrel, 1));
    EXPECT_EQ(engine.callCount("ozr_ostrel_refresh_overdue_task_list"), 0u);
    // 200 is still short of 250, yet the second delivery ends the list phase and sends the expired
    // request. Waiting for equal totals would leave the refresh hanging.
    ASSERT_TRUE(engine.fireOstrelList(list(250, 200)));
    ASSERT_TRUE(waitFor(kFZNotificationRspRefreshOstrel, 2));
    EXPECT_EQ(engine.callCount("ozr_ostrel_refresh_overdue_task_list"), 1u);
    // All zero means result 0, an expired list that came without an error.
    OZR_OSTREL_OVERDUE_RESULT overdue{};
    ASSERT_TRUE(engine.fireOstrelOverdue(overdue));
    ASSERT_TRUE(waitFor(kFZNotificationRspRefreshOstrel, 3));
    EXPECT_FALSE(ostrel->isRefreshing);
    EXPECT_TRUE(data()->bOstrelListComplete);
    EXPECT_EQ(named(kFZNotificationRspRefreshOstrel)[2].parameter, Value());
}

TEST_F(OstrelFakeTest, WatchdogEndsARefreshThatHearsNothing) {
    struct Case {
        const char* name;
        int deliveries;  // before the silence
    };
    for (const Case& c : {Case{"no delivery", 0}, Case{"first page only", 1}}) {
        SCOPED_TRACE(c.name);
        seen.clear();
        ostrel->reqRefreshOstrelTask();
        ASSERT_TRUE(ostrel->isRefreshing);
        if (c.deliveries == 1) {
            ASSERT_TRUE(engine.fireOstrelList(list(250, 100)));
            ASSERT_TRUE(waitFor(kFZNotificationRspRefreshOstrel, 1));
        }
        // 0 or 1, depending on whether the first page was delivered; the timeout has to add
        // exactly one reply to it.
        const size_t before = named(kFZNotificationRspRefreshOstrel).size();
        // The clock is moved by hand: one second short of the limit, where nothing may happen,
        // then two more, which is one past it. The reply is posted while the clock moves, so no
        // wait follows.
        env.advance(FZLogicOstrel::refreshWatchdogSeconds() - 1);
        EXPECT_TRUE(ostrel->isRefreshing) << "still waiting";
        env.advance(2);
        ASSERT_EQ(named(kFZNotificationRspRefreshOstrel).size(), before + 1);
        std::shared_ptr<NSError> error = named(kFZNotificationRspRefreshOstrel).back().error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), FZLogicErrorDomain);
        EXPECT_EQ(error->code(), FZOstrelRefreshTimeoutCode);
        EXPECT_FALSE(ostrel->isRefreshing);
        EXPECT_TRUE(data()->bOstrelListComplete);
    }
    // a new refresh goes out
    const size_t requests = engine.callCount("ozr_ostrel_refresh_task_list");
    ostrel->reqRefreshOstrelTask();
    // A timed-out refresh leaves no mark behind that would keep the next request from reaching the
    // engine.
    EXPECT_EQ(engine.callCount("ozr_ostrel_refresh_task_list"), requests + 1);
    // an ended refresh has no watchdog left
    ASSERT_TRUE(engine.fireOstrelList(list(0, 0)));
    // Neither timeout case got as far as the expired list, so the first call of this kind belongs
    // to the new refresh.
    ASSERT_TRUE(waitUntil([&] { return engine.callCount("ozr_ostrel_refresh_overdue_task_list") > 0; }));
    OZR_OSTREL_OVERDUE_RESULT overdue{};
    ASSERT_TRUE(engine.fireOstrelOverdue(overdue));
    ASSERT_TRUE(waitUntil([&] { return !ostrel->isRefreshing; }));
    const size_t posted = seen.size();
    // Twice the limit after a normal end: a watchdog still running would post its timeout here.
    env.advance(FZLogicOstrel::refreshWatchdogSeconds() * 2);
    EXPECT_EQ(seen.size(), posted);
}

TEST_F(OstrelFakeTest, RefusedRequestsPostTheEngineCode) {
    // The engine refuses the call itself. The error is posted before the request returns, so it is
    // checked without a wait, and the logic is free for the next refresh.
    engine.setStatus("ozr_ostrel_refresh_task_list", 1726);
    ostrel->reqRefreshOstrelTask();
    ASSERT_EQ(named(kFZNotificationRspRefreshOstrel).size(), 1u);
    EXPECT_EQ(named(kFZNotificationRspRefreshOstrel)[0].error()->code(), 1726);
    EXPECT_EQ(named(kFZNotificationRspRefreshOstrel)[0].error()->localizedDescription(), "获取离线任务失败");
    EXPECT_FALSE(ostrel->isRefreshing);

    engine.setStatus("ozr_ostrel_refresh_task_list", 0);
    engine.setStatus("ozr_ostrel_refresh_overdue_task_list", 1726);
    ostrel->reqRefreshOstrelTask();
    ASSERT_TRUE(engine.fireOstrelList(list(0, 0)));
    // The replies are counted from the start of the test: 0 is the refusal above, 1 the empty
    // list, 2 the refused expired list, told apart by its text.
    ASSERT_TRUE(waitFor(kFZNotificationRspRefreshOstrel, 3));
    EXPECT_EQ(named(kFZNotificationRspRefreshOstrel)[1].parameter, Value());
    EXPECT_EQ(named(kFZNotificationRspRefreshOstrel)[2].error()->localizedDescription(), "获取离线过期任务失败");
    EXPECT_FALSE(ostrel->isRefreshing);
    EXPECT_TRUE(data()->bOstrelListComplete);
}

TEST_F(OstrelFakeTest, SpaceFigures) {
    // A value the deliveries cannot produce, so that a figure left alone can be told from one
    // worked out anew.
    data()->ullOstrelUsedSpace = 77;
    ostrel->reqRefreshOstrelTask();
    OZR_OSTREL_LIST_RESULT r = list(1, 0);
    r.total_space = 100;
    r.available_space = 300;  // more available than the quota: used stays
    // 100 - 300 has no unsigned result, so the used figure stays at 77 while the total is still
    // taken over.
    ASSERT_TRUE(engine.fireOstrelList(r));
    ASSERT_TRUE(waitFor(kFZNotificationOstrelSpaceChanged));
    EXPECT_EQ(data()->ullOstrelTotalSpace, 100u);
    EXPECT_EQ(data()->ullOstrelUsedSpace, 77u);
    r.total_space = 1000;
    r.available_space = 250;
    // A second delivery for the same request, now with figures that fit: 1000 - 250 = 750.
    ASSERT_TRUE(engine.fireOstrelList(r));
    ASSERT_TRUE(waitFor(kFZNotificationOstrelSpaceChanged, 2));
    EXPECT_EQ(data()->ullOstrelUsedSpace, 750u);
}

TEST_F(OstrelFakeTest, OneTaskQueryRefreshesItsRowByTheTaskIdItCarries) {
    // The second id needs 61 bits, so a cut to 32 bits on the way to the engine or back would miss
    // its row.
    engine.ostrelTasks = {ostrelTask(5, 2, "old.mp4"), ostrelTask(0x1122334455667788ULL, 2, "big.mp4")};
    ASSERT_EQ(ostrel->reloadOstrelTask(FZOstrelMaskKept, data()->marOstrelList), nullptr);
    // Changes the engine's record after the rows were made; the row can show the new name only if
    // the answer makes the logic read the record again.
    engine.ostrelTasks[1] = ostrelTask(0x1122334455667788ULL, 8, "done.mp4");
    ostrel->reqQueryOneTaskInfo(0x1122334455667788ULL);
    EXPECT_EQ(engine.calls().back(), "ozr_ostrel_batch_query_task_info(1234605616436508552)");
    // The answer carries no id of its own here, so the id travels as the user data pointer and
    // comes back with it. In decimal it is the number in the call above.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(engine.ostrelQueryUserData), 0x1122334455667788ULL);
    ASSERT_TRUE(engine.fireOstrelQuery(0));
    ASSERT_TRUE(waitFor(kFZNotificationRspRefreshOneTask));
    // The notification carries the position of the row, 1, not the task id.
    EXPECT_EQ(named(kFZNotificationRspRefreshOneTask)[0].parameter.integerValue(), 1);
    EXPECT_EQ(data()->marOstrelList[1]->strTaskName, "done.mp4");
    EXPECT_EQ(data()->marOstrelList[1]->uTaskState, 8);

    // a failed query, and a task without a row, post nothing
    ostrel->reqQueryOneTaskInfo(5);
    ASSERT_TRUE(engine.fireOstrelQuery(1726));
    ostrel->reqQueryOneTaskInfo(99);
    // Task 99 now has a good record in the engine but no row in the shown list, so the successful
    // answer has nothing to refresh.
    engine.ostrelTasks.push_back(ostrelTask(99, 8, "x"));
    ASSERT_TRUE(engine.fireOstrelQuery(0));
    env.runUntilIdle();
    EXPECT_EQ(named(kFZNotificationRspRefreshOneTask).size(), 1u);
}

TEST_F(OstrelFakeTest, LookupsAndFilter) {
    engine.ostrelTasks = {ostrelTask(1, 8, "Café Movie.mp4"), ostrelTask(2, 8, "show.mkv"),
                          ostrelTask(3, 8, "bundle.mp4", 5), ostrelTask(4, 32, "old.avi")};
    std::strcpy(engine.ostrelTasks[1].origin_url, "http://127.0.0.1/show.mkv");
    ASSERT_EQ(ostrel->reloadOstrelTask(FZOstrelMaskAll, data()->marOstrelList), nullptr);
    auto& all = data()->marOstrelList;

    // Type 999 puts no limit on the type. A missing keyword and one made of white space both mean
    // no keyword.
    struct Case {
        int type;
        std::optional<std::string> keyword;
        std::vector<uint64_t> expected;
    };
    // Asked from the same function that types the rows, so the test does not depend on the number.
    const int video = QECommonKits_FZ::getFileTypeFromName("a.mp4");
    // Matching ignores case and accents: CAFÉ and cafe both find "Café Movie.mp4". The word bundle
    // finds row 3 with type 999 but nothing with the video type, which leaves that row out.
    const std::vector<Case> cases = {
        {999, std::nullopt, {1, 2, 3, 4}}, {999, std::string(" \t\r\n"), {1, 2, 3, 4}},
        {video, std::nullopt, {1, 2, 4}},  // no BitTorrent row for a type
        {999, std::string("CAFÉ"), {1}},   {999, std::string("cafe"), {1}},
        {999, std::string("MOVIE"), {1}},  {video, std::string("bundle"), {}},
        {999, std::string("bundle"), {3}},
    };
    // The expected {1, 2, 4} holds just as long as mp4, mkv and avi count as one type; if that
    // changes, the test stops here and not at a puzzling list.
    ASSERT_EQ(video, QECommonKits_FZ::getFileTypeFromName("a.mkv"));
    ASSERT_EQ(video, QECommonKits_FZ::getFileTypeFromName("a.avi"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.keyword.value_or("(nil)"));
        EXPECT_EQ(ids(ostrel->arrayByFileType(c.type, c.keyword)), c.expected);
    }
    // 999 without a keyword gives the shown rows themselves
    EXPECT_EQ(ostrel->arrayByFileType(999, std::nullopt), all);

    EXPECT_EQ(ostrel->getCellDataByOstrelid(4, 0), all[3]);
    // The second argument has to match as well: task 4 is found with 0 and not with 1.
    EXPECT_EQ(ostrel->getCellDataByOstrelid(4, 1), nullptr);
    EXPECT_EQ(ostrel->getCellDataByOstrelid(9, 0), nullptr);
    EXPECT_EQ(ostrel->getOstrelInfoByOrignUrl(std::string("http://127.0.0.1/show.mkv")), all[1]);
    // A missing address and an empty one both find no row.
    EXPECT_EQ(ostrel->getOstrelInfoByOrignUrl(std::nullopt), nullptr);
    EXPECT_EQ(ostrel->getOstrelInfoByOrignUrl(std::string("")), nullptr);
}

}  // namespace
