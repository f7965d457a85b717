// The download bridge against the fake engine: how a start chooses its
// creation, the free-space boundary, engine refusals passed on, the status
// poll and its timer, and the finished and failed task events.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/fakes/fake_ozr.h"
#include "core/FZDownloadData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZModularDownload.h"
#include "core/FZModularDownload_test_hooks.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "ozr_status.h"
#include "platform/app_environment.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"

namespace {

// Two different ids of 40 hex digits each, so a mix-up of the two would show in a comparison.
constexpr const char* kCid = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr const char* kGcid = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kUrl = "http://127.0.0.1:1/file.mp4";

// fakeFreeBytes is a free function with no object behind it, so the value it reports has to live
// at namespace scope. SetUp sets it again for each test.
uint64_t g_freeBytes = 0;
uint64_t fakeFreeBytes() { return g_freeBytes; }

struct Posted {
    std::string name;
    Value parameter;
};

class ModularDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // 2^40 bytes, far above the sizes used here, so the space check passes unless a test
        // lowers the value.
        g_freeBytes = 1ull << 40;
        FZModularDownload_setFreeDiskSpaceSource(fakeFreeBytes);
        for (const char* name : {kFZNotificationCreateDownloadTaskSuccess, kFZNotificationRspQueryDownloadStatus,
                                 kFZNotificationDownloadFinished, kFZNotificationDownloadFailed}) {
            // Records each observed notice in arrival order. The lambda captures this, so TearDown
            // must remove the observer before the fixture is destroyed.
            NSNotificationCenter::defaultCenter().addObserver(
                this,
                [this](const NSNotification& n) {
                    const ValueDictionary* info = n.userInfo().dictionary();
                    // Stays empty if the notice has no user info or no parameter in it. The notice
                    // is recorded all the same, so the counts stay right.
                    Value parameter;
                    if (info != nullptr) {
                        auto it = info->find(FZNotificationParameterKey);
                        if (it != info->end()) parameter = it->second;
                    }
                    posted.push_back({n.name(), parameter});
                },
                name);
        }
    }
    // The observer and the free-space source are both registered outside the fixture, so they are
    // taken back here and do not reach into the next test.
    void TearDown() override {
        NSNotificationCenter::defaultCenter().removeObserver(this);
        FZModularDownload_setFreeDiskSpaceSource(nullptr);
    }

    // Appends to the shared list, so an entry's index follows the order of the addEntry calls.
    // Notices and the running list speak of that index, not of the task id.
    std::shared_ptr<FZLocalCellData> addEntry(uint32_t taskId) {
        auto entry = std::make_shared<FZLocalCellData>();
        entry->uTaskID = taskId;
        qe_globalClassObject<FZLocalData>()->marTaskList.push_back(entry);
        return entry;
    }
    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const Posted& p : posted) n += p.name == name ? 1 : 0;
        return n;
    }

    AppEnvironment env;
    FakeOzr engine;
    std::shared_ptr<FZModularDownload> bridge = std::make_shared<FZModularDownload>();
    std::vector<Posted> posted;
};

// With both an id and an address the size decides: 16383 goes by address, 16384 by content id with
// the address added as a resource. With only one of them, that one is used whatever the size, as
// the 100 byte and 2^30 byte cases show.
TEST_F(ModularDownloadTest, SizeChoosesCreationByAddressOrByContentId) {
    struct Case {
        uint64_t size;
        const char* cid;
        const char* url;
        uint32_t kind;
        size_t resources;
    } cases[] = {
        {16383, kCid, kUrl, OZR_TASK_CREATE_BY_URL, 0},
        {16384, kCid, kUrl, OZR_TASK_CREATE_BY_CID, 1},
        {100, kCid, "", OZR_TASK_CREATE_BY_CID, 0},
        {1ull << 30, "", kUrl, OZR_TASK_CREATE_BY_URL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The fake lives through all the rounds, so its records are emptied before each start. The
        // posted notices are not, and so the count after the loop is 4.
        engine.createdTasks.clear();
        engine.addedResources.clear();
        ASSERT_EQ(bridge->startDownload("a.mp4", c.size, c.cid, "", c.url, "k=v", true), nullptr);
        ASSERT_EQ(engine.createdTasks.size(), 1u);
        const FakeOzr::CreatedTask& t = engine.createdTasks[0];
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_EQ(t.fileName, "a.mp4");
        EXPECT_EQ(t.fileSize, c.size);
        EXPECT_EQ(t.cookie, "k=v");
        // The address travels in the record only on the address road.
        EXPECT_EQ(t.url, c.kind == OZR_TASK_CREATE_BY_URL ? std::string(c.url) : std::string());
        ASSERT_EQ(engine.addedResources.size(), c.resources);
        if (c.resources == 1) {
            EXPECT_EQ(engine.addedResources[0].url, kUrl);
            EXPECT_EQ(engine.addedResources[0].cookie, "k=v");
        }
        // The id of the new task has to be in both places, the bridge itself and the shared
        // download data.
        EXPECT_EQ(qe_globalClassObject<FZDownloadData>()->uTaskId, bridge->uTaskId);
        EXPECT_EQ(engine.ostrelMode[bridge->uTaskId], 1u);
        // The parameters of the start are cleared at its end.
        EXPECT_TRUE(bridge->strFileName.empty() && bridge->strCID.empty() && bridge->strURL.empty() &&
                    bridge->strCookie.empty() && bridge->ullFileSize == 0);
    }
    EXPECT_EQ(count(kFZNotificationCreateDownloadTaskSuccess), 4u);
}

TEST_F(ModularDownloadTest, FreeSpaceBoundaryAndBadArguments) {
    engine.unstartedTasksFileSize = 1000;
    // Of the 6000 free bytes 1000 are claimed by tasks not yet started, which leaves 5000. A file
    // of 5001 bytes is refused and one of exactly 5000 is accepted.
    g_freeBytes = 1000 + 5000;
    auto error = bridge->startDownload("a", 5001, kCid, "", "", "", false);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), FZLogicErrorDomain);
    EXPECT_EQ(error->code(), 3173);
    EXPECT_EQ(fzDescription(error), "本地磁盘空间不足");
    EXPECT_EQ(bridge->startDownload("a", 5000, kCid, "", "", "", false), nullptr);
    // Claimed more than free: refused whatever the size.
    engine.unstartedTasksFileSize = g_freeBytes;
    // 6000 free less 6000 claimed leaves 0, so even a single byte does not fit.
    EXPECT_EQ(bridge->startDownload("a", 1, kCid, "", "", "", false)->code(), 3173);

    // Missing name, zero size, neither id nor address: refused before the space check.
    const size_t spaceChecks = engine.callCount("ozr_get_unstarted_tasks_file_size");
    // Each row breaks one rule and keeps the other arguments valid, so the refusal can be pinned
    // to that rule.
    for (auto [name, size, cid, url] :
         {std::tuple{"", 1ull, kCid, kUrl}, std::tuple{"a", 0ull, kCid, kUrl}, std::tuple{"a", 1ull, "", ""}}) {
        auto e = bridge->startDownload(name, size, cid, "", url, "", false);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code(), -1);
        EXPECT_EQ(fzDescription(e), "参数太少");
    }
    // An unchanged count shows that the refused starts never asked the engine for the claimed
    // size.
    EXPECT_EQ(engine.callCount("ozr_get_unstarted_tasks_file_size"), spaceChecks);
}

TEST_F(ModularDownloadTest, EngineRefusalsPassOnAndWriteNoGcid) {
    for (int32_t status : {OZR_ERR_TASK_EXISTS, OZR_ERR_FILE_EXISTS}) {
        engine.setStatus("ozr_create_task", status);
        // The first pair has only a content id and the second only an address, so a refusal is
        // checked on both ways of creating a task.
        for (auto [cid, url] : {std::pair{kCid, ""}, std::pair{"", kUrl}}) {
            auto error = bridge->startDownload("a.mp4", 1 << 20, cid, kGcid, url, "", false);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->domain(), FZOzrErrorDomain);
            EXPECT_EQ(error->code(), status);
            EXPECT_EQ(fzDescription(error), "创建下载任务失败！错误码：" + std::to_string(status));
        }
    }
    // A GCID was passed with each refused start, so an entry written before the engine had agreed
    // would show up here.
    EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZLocalGcidToTaskidKey).empty());
    EXPECT_EQ(count(kFZNotificationCreateDownloadTaskSuccess), 0u);

    engine.setStatus("ozr_create_task", 0);
    // Fixes the next id so that the map key is known: the GCID is stored under the task id as
    // decimal text, "77".
    engine.nextTaskId = 77;
    ASSERT_EQ(bridge->startDownload("a.mp4", 1 << 20, kCid, kGcid, "", "", false), nullptr);
    EXPECT_EQ(NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZLocalGcidToTaskidKey).at("77").stringValue(),
              kGcid);
}

// With no task running the poll counts as a success, but it stops the timer and posts nothing, not
// even for the parameter it was given.
TEST_F(ModularDownloadTest, PollWithoutRunningTasksStopsTheTimer) {
    bridge->startQueryTimer();
    ASSERT_NE(bridge->downloadQueryTimer, nullptr);
    EXPECT_EQ(bridge->reqQueryDownloadStatus(Value("screen")), nullptr);
    EXPECT_EQ(bridge->downloadQueryTimer, nullptr);
    EXPECT_TRUE(posted.empty());
}

TEST_F(ModularDownloadTest, PollOfTasksNotInTheListAnswersMinusThreeAndKeepsPolling) {
    addEntry(5);
    // Task 9 runs in the engine while the list holds only task 5, so the poll has nothing to match
    // it with.
    engine.taskIdsByState[OZR_TASK_STATE_RUNNING] = {9};
    auto error = bridge->reqQueryDownloadStatus(Value());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), -3);
    EXPECT_EQ(fzDescription(error), "有任务正在下载但不在列表中");
    // No timer was started by hand in this test, so the poll itself must have set it up, even
    // though it returned an error.
    EXPECT_NE(bridge->downloadQueryTimer, nullptr);
    EXPECT_TRUE(posted.empty());

    // The timer asks again every two seconds until no task runs.
    const size_t before = engine.callCount("ozr_get_task_id_by_state");
    env.runLoop().advance(2.0);
    EXPECT_GT(engine.callCount("ozr_get_task_id_by_state"), before);
    engine.taskIdsByState[OZR_TASK_STATE_RUNNING] = {};
    // This tick finds no running task and ends the timer from within its own callback.
    env.runLoop().advance(2.0);
    EXPECT_EQ(bridge->downloadQueryTimer, nullptr);
    const size_t after = engine.callCount("ozr_get_task_id_by_state");
    // Ten seconds would be time for five more ticks, so an unchanged count proves that the timer
    // is really gone.
    env.runLoop().advance(10.0);
    EXPECT_EQ(engine.callCount("ozr_get_task_id_by_state"), after);
}

TEST_F(ModularDownloadTest, PollRefreshesRunningEntriesAndCapsTheOfflineSpeed) {
    // Task 1 is in the list but not running. It shifts the others, so the running list must hold
    // the indexes 1, 2 and 3 and not the ids 2, 3 and 4.
    addEntry(1);
    auto plain = addEntry(2);
    auto fast = addEntry(3);
    auto failing = addEntry(4);
    engine.taskIdsByState[OZR_TASK_STATE_RUNNING] = {2, 3, 4};
    // As the checks below show, the third, fourth and fifth values are the file size, the
    // downloaded size and the speed: 1000, 200 and 50.
    engine.runningInfo[2] = OZR_RUNNING_TASK_INFO{0, 1, 1000, 200, 50, 0, 0, 0};
    engine.runningInfo[3] = OZR_RUNNING_TASK_INFO{0, 1, 2000, 300, 80, 0, 0, 0};
    engine.runningInfo[4] = OZR_RUNNING_TASK_INFO{0, 1, 3000, 400, 90, 0, 0, 0};
    engine.ostrelMode[3] = 1;
    engine.ostrelMode[4] = 1;
    // The offline part cannot be faster than the whole task, so 120 is cut to the task's speed of
    // 80.
    engine.ostrelSpeed[3] = OZ_OSTREL_SPEED_INFO{1, 2, 500, 120};  // more than the task's speed
    // Task 4: the offline speed cannot be read; it takes the task's speed.
    ASSERT_EQ(bridge->reqQueryDownloadStatus(Value("p")), nullptr);
    EXPECT_EQ(qe_globalClassObject<FZLocalData>()->marRunningTaskIndexList, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(plain->ullTaskFileSize, 1000u);
    EXPECT_EQ(plain->ullTaskDownloadedSize, 200u);
    EXPECT_EQ(plain->uTaskDownloadSpeed, 50u);
    EXPECT_FALSE(plain->bIsOstrelTask);
    EXPECT_TRUE(fast->bIsOstrelTask);
    EXPECT_EQ(fast->uOstrelDownloadSpeed, 80u);
    EXPECT_EQ(failing->uOstrelDownloadSpeed, 90u);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].name, kFZNotificationRspQueryDownloadStatus);
    EXPECT_EQ(posted[0].parameter.stringValue(), "p");

    // A running status that cannot be read ends the poll there: nothing posted.
    engine.ostrelSpeed[3].speed = 30;
    // Without this record the status of task 3 cannot be read. The poll returns the engine's
    // error, and the count of notices stays at 1.
    engine.runningInfo.erase(3);
    auto error = bridge->reqQueryDownloadStatus(Value());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), FZOzrErrorDomain);
    EXPECT_EQ(posted.size(), 1u);
}

// The ids 1, 7 and 8 sit at indexes 0, 1 and 2. The entry in front keeps index and id apart, so a
// notice carrying the wrong one would be noticed.
TEST_F(ModularDownloadTest, FinishedAndFailedEventsUpdateTheirEntry) {
    addEntry(1);
    auto done = addEntry(7);
    auto other = addEntry(8);
    OZR_TASK_INFO info{};
    info.task_id = 7;
    info.state = OZR_TASK_STATE_SUCCESS;
    std::snprintf(info.file_name, sizeof info.file_name, "%s", "movie.mp4");
    std::snprintf(info.directory, sizeof info.directory, "%s", "/dl");
    info.file_size = 4096;
    info.downloaded_size = 4096;
    engine.taskInfo[7] = info;
    engine.taskCid[7] = kCid;
    // The stored map uses the task id as text for its key, so the id 7 is looked up as "7".
    NSUserDefaults::standardUserDefaults()->setObject(Value(ValueDictionary{{"7", Value(kGcid)}}),
                                                      FZLocalGcidToTaskidKey);

    // The event passes its task id as the first element of an array. The rest of the entry is
    // filled from the engine's record, its content id and the stored GCID map.
    bridge->downloadFinished(Value(ValueArray{Value(7u)}));
    EXPECT_EQ(done->strTaskName, "movie.mp4");
    // The path is put together from the record's directory, a slash and the file name.
    EXPECT_EQ(done->strTaskPath, "/dl/movie.mp4");
    EXPECT_EQ(done->uTaskState, 3);
    EXPECT_EQ(done->ullTaskDownloadedSize, 4096u);
    EXPECT_EQ(done->strCID, kCid);
    EXPECT_EQ(done->strGcid, kGcid);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].name, kFZNotificationDownloadFinished);
    EXPECT_EQ(posted[0].parameter.integerValue(), 1);

    // Unknown id, empty array, engine refusal: nothing changes, nothing posted.
    bridge->downloadFinished(Value(ValueArray{Value(99u)}));
    bridge->downloadFinished(Value(ValueArray{}));
    // Task 8 is in the list, but the engine has no record of it yet, so its entry must stay as it
    // was.
    bridge->downloadFinished(Value(ValueArray{Value(8u)}));  // no record in the engine
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_TRUE(other->strTaskName.empty());

    // A finished task without a stored GCID gets none.
    info.task_id = 8;
    engine.taskInfo[8] = info;
    // An old value is put in first, since an entry that was empty from the start could not show
    // that the field is really cleared.
    other->strGcid = "stale";
    bridge->downloadFinished(Value(ValueArray{Value(8u)}));
    EXPECT_EQ(other->strGcid, "");

    bridge->downloadingTaskFailed(Value(ValueArray{Value(8u)}));
    EXPECT_EQ(other->uTaskState, 4);
    // The three notices are the finished ones for tasks 7 and 8 and this failed one, whose
    // parameter is again the index, 2 for task 8.
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[2].name, kFZNotificationDownloadFailed);
    EXPECT_EQ(posted[2].parameter.integerValue(), 2);
}

}  // namespace
