// The local download logic against the fake engine, for what the real
// engine cannot be made to give: a full disk's failure code, a task that
// cannot be read, refusals of pause, resume and pause all, and counting the
// calls of the concurrent-task setting; and the engine's reports for tasks
// that are not listed.
#include <gtest/gtest.h>

#include <cstring>

#include "app/fakes/fake_ozr.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/NSNotificationCenter_FZ.h"
#include "offline_test_support.h"
#include "ozr_status.h"

namespace {

using offline_test::OfflineTest;

// Puts the fake engine under the local list logic. The tests set the engine's records and refusals
// first, then call the logic and read the rows it left in the shared FZLocalData object.
class LocalFakeTest : public OfflineTest {
  protected:
    // Adds one task to both places the fake engine answers from: the record by id and the list of
    // ids. A test that wants the two to disagree changes one of them afterwards. The name is
    // copied without a length check, so it has to fit file_name.
    void task(uint32_t id, uint32_t state, const char* name, uint32_t failure = 0) {
        OZR_TASK_INFO info;
        std::memset(&info, 0, sizeof info);
        info.task_id = id;
        info.state = state;
        std::strcpy(info.file_name, name);
        std::strcpy(info.directory, "/d");
        info.file_size = 100;
        info.failure_code = failure;
        engine.taskInfo[id] = info;
        // The order of the calls becomes the engine's order. The rows come out the other way
        // round: tasks 1, 2, 3 give row 0 to task 3.
        engine.allTaskIds.push_back(id);
    }
    static std::shared_ptr<FZLocalData> data() { return qe_globalClassObject<FZLocalData>(); }
    FakeOzr engine;
};

TEST_F(LocalFakeTest, FailureReasonsAndAnUnreadableTask) {
    // The reason text follows the failure code alone. Tasks 1 and 3 carry the no-space code in
    // states 4 and 3 and both get the text, while code 113 leaves it empty.
    task(1, 4, "full.mp4", FZLocalTaskNoSpaceCode);
    task(2, 4, "other.mp4", 113);
    task(3, 3, "done.mp4", FZLocalTaskNoSpaceCode);  // whatever the state
    ASSERT_EQ(local->getLocalFileList(), nullptr);
    ASSERT_EQ(data()->marTaskList.size(), 3u);
    EXPECT_EQ(data()->marTaskList[0]->strTaskFailedReason, "空间不足");
    EXPECT_EQ(data()->marTaskList[1]->strTaskFailedReason, "");
    EXPECT_EQ(data()->marTaskList[2]->strTaskFailedReason, "空间不足");
    // Of the three rows the two in state 4 count as unfinished; the one in state 3 does not.
    EXPECT_EQ(data()->iDownloadUnfinishedTaskCount(), 2);

    // the second of three in the engine's order cannot be read: the one
    // after it (listed first) stays
    engine.setStatus("ozr_get_task_info", 0);
    // The id stays in allTaskIds, so the engine still lists task 2 but has no record to give for
    // it. Task 1, which stands before it in the engine's order, gets no row either.
    engine.taskInfo.erase(2);
    std::shared_ptr<NSError> error = local->getLocalFileList();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), FZLogicErrorDomain);
    EXPECT_EQ(error->code(), 102402);
    EXPECT_EQ(error->localizedDescription(), "获取本地任务失败");
    ASSERT_EQ(data()->marTaskList.size(), 1u);
    EXPECT_EQ(data()->marTaskList[0]->uTaskID, 3u);

    // When the ids themselves cannot be had, the engine's own code comes back in the engine's
    // domain, unlike the 102402 above, and the row left from the last call is cleared.
    engine.setStatus("ozr_get_all_task_ids", 7);
    error = local->getLocalFileList();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), FZOzrErrorDomain);
    EXPECT_EQ(error->code(), 7);
    EXPECT_TRUE(data()->marTaskList.empty());
}

TEST_F(LocalFakeTest, RefusalsOfTheEngine) {
    task(1, 1, "a.mp4");
    // The requests below name a row, not a task id, so the list has to be loaded first: row 0 is
    // task 1.
    ASSERT_EQ(local->getLocalFileList(), nullptr);
    engine.setStatus("ozr_pause_task", 4110);
    engine.setStatus("ozr_start_task", 4109);
    engine.setStatus("ozr_delete_task", 4109);
    local->reqPauseLocalFile(Value(ValueArray{Value(0)}));
    local->reqResumeLocalFile(Value(ValueArray{Value(0)}));
    local->reqRemoveLocalFile(Value(ValueArray{Value(0)}));
    ASSERT_TRUE(waitUntil([&] { return seen.size() >= 3; }));
    struct Expect {
        const char* name;
        int32_t code;
        const char* text;
    };
    // Pause has its own code, 4110, against 4109 for the other two, and each text differs, so an
    // answer posted under the wrong name shows up.
    for (const Expect& e : {Expect{kFZNotificationRspPauseLocalFile, 4110, "暂停失败"},
                            Expect{kFZNotificationRspResumeLocalFile, 4109, "继续任务失败"},
                            Expect{kFZNotificationRspRemoveLocalFile, 4109, "删除失败"}}) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(named(e.name).size(), 1u);
        std::shared_ptr<NSError> error = named(e.name)[0].error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), FZOzrErrorDomain);
        EXPECT_EQ(error->code(), e.code);
        EXPECT_EQ(error->localizedDescription(), e.text);
    }

    // pause all stops at the first refusal and keeps what it found
    engine.taskIdsByState[OZR_TASK_STATE_RUNNING] = {1};
    engine.taskIdsByState[OZR_TASK_STATE_WAITING] = {2};
    // The refusal 4110 set above is still in force. Running task 1 is noted although its pause is
    // refused, and waiting task 2 is not reached, which is why runningTaskIds holds just 1.
    std::shared_ptr<NSError> error = local->pasueAllRunningTask();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 4110);
    EXPECT_EQ(error->localizedDescription(), "暂停失败");
    EXPECT_EQ(local->runningTaskIds, (std::vector<uint32_t>{1}));
    error = local->resumeAllRunningTask();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "继续失败");
    EXPECT_EQ(local->runningTaskNum, 1u) << "kept for the next resume all";
    // Now the lookup of ids by state fails, before there is a task to pause, and the text names
    // the lookup instead of the pause.
    engine.setStatus("ozr_get_task_id_by_state", 9);
    error = local->pasueAllRunningTask();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "获取任务失败");
}

TEST_F(LocalFakeTest, ReportsForTasksNotListedAndTheConcurrentNumber) {
    // No list was loaded, so id 42 matches no row. The pause report is still posted, with an empty
    // value and no error.
    local->pauseFinished(Value(ValueArray{Value(42)}));
    ASSERT_EQ(named(kFZNotificationRspPauseLocalFile).size(), 1u) << "posted anyway";
    EXPECT_EQ(named(kFZNotificationRspPauseLocalFile)[0].parameter, Value());
    local->resumeFinished(Value(ValueArray{Value(42)}));
    local->pauseFinished(Value(ValueArray{}));
    local->resumeFinished(Value(ValueArray{}));
    // Counts every notification recorded so far: the resume report for an unlisted task and both
    // reports with an empty array added nothing to the first one.
    EXPECT_EQ(seen.size(), 1u);

    engine.maxRunningTasks = 2;
    // The engine already runs with 2, so asking for 2 again makes no call; the change to 3 makes
    // exactly one.
    local->setDownloadEngineTaskNum(2);
    EXPECT_EQ(engine.callCount("ozr_set_max_running_tasks"), 0u);
    local->setDownloadEngineTaskNum(3);
    EXPECT_EQ(engine.callCount("ozr_set_max_running_tasks"), 1u);
    EXPECT_EQ(local->getDownloadEngineTaskNum(), 3u);
    // The same getter reached by its name through the centre, which has to hand the number back as
    // a Value.
    EXPECT_EQ(centre->localLogic->performSelector("getDownloadEngineTaskNum").integerValue(), 3);
}

TEST_F(LocalFakeTest, EachFinishedDownloadLowersTheUnfinishedCount) {
    task(1, 1, "a.mp4");
    task(2, 1, "b.jpg");  // a picture without a content id: no thumbnail
    ASSERT_EQ(local->getLocalFileList(), nullptr);
    ASSERT_EQ(data()->iDownloadUnfinishedTaskCount(), 2);
    // Rows 0 and 1 take the count from 2 to 0. Row 7 lies past the end and the last value holds no
    // row at all; neither may push the count below 0.
    for (const Value& row : {Value(0), Value(1), Value(7), Value()})
        NSNotificationCenter_FZ::postNotificationName("downloadFinishedNotification:", row, nullptr);
    EXPECT_EQ(data()->iDownloadUnfinishedTaskCount(), 0) << "rows that are not there change nothing";
}

TEST_F(LocalFakeTest, ScreenshotOfARowThatIsNotThere) {
    // The observer has to be in place before the request, because the answer is posted during the
    // call and the next check does not wait for it.
    observe({"rspVodGetScreenShot:"});
    local->reqGetScreenShot(3);
    ASSERT_EQ(named("rspVodGetScreenShot:").size(), 1u);
    EXPECT_EQ(named("rspVodGetScreenShot:")[0].error()->code(), FZLogicErrorNotFound);
}

}  // namespace
