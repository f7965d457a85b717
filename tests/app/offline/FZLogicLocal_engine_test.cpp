// The local download logic over the real engine, downloading from nginx on
// 127.0.0.1 (slowed by limit_rate so that tasks keep running): the rebuilt
// list in reverse engine order, pause and resume ended by the engine's own
// report, removal with its file, pause all and resume all, the concurrent
// task number, the shared download limit, and GCIDs of tasks that are gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZLogicApp.h"
#include "core/FZModularManager.h"
#include "core/QECommonKits_FZ.h"
#include "engine/kernel/http_test_util.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/ozr_thread.h"
#include "offline_test_support.h"
#include "ozr_status.h"

namespace {

using httptest::Nginx;
using offline_test::OfflineTest;
using offline_test::Seen;

// 8,388,608 bytes. With nginx limited to 256k (262,144 bytes) a second per request, a download
// over one connection needs 32 seconds, which keeps a task in the running state while a test
// pauses, lists or removes it.
constexpr uint64_t kFileSize = 8 << 20;

// Gives each test a fresh temporary directory, its own nginx and a newly initialised engine, on
// top of the logic object and notification log of the base fixture. The tests act through the
// logic object, then compare three views: the engine's own task state, the shared list in
// FZLocalData and the notifications posted.
class LocalEngineTest : public OfflineTest {
  protected:
    void SetUp() override {
        OfflineTest::SetUp();
        ASSERT_EQ(0, ::mkdir((dir.path() + "/www").c_str(), 0755));
        for (const char* name : {"a.bin", "b.bin", "c.bin", "d.jpg"})
            ASSERT_TRUE(test_util::write_file(dir.path() + "/www/" + name, std::string(kFileSize, 'x')));
        nginx = std::make_unique<Nginx>(dir.path(), "    location / { limit_rate 256k; }");
        ASSERT_TRUE(nginx->ready());
        // The test keeps its own pointer to the manager it installs, so that the throttle test can
        // place a second hold on the same download limit that the local logic uses.
        manager = std::make_shared<FZModularManager>();
        FZSupportCore::shareSupportCore()->setModularManager(manager);

        const std::string data = dir.path() + "/engine";
        downloads = dir.path() + "/downloads";
        ASSERT_EQ(0, ::mkdir(data.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(downloads.c_str(), 0755));
        enginetest::loopback_store();
        ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
        uint32_t n = 0;
        // A null array with a count of zero asks just for the number of tasks. Both answers are
        // good here: 0, or "buffer too small" when there are tasks to list.
        const int32_t rc = ozr_get_task_id_by_state(0, nullptr, &n);
        ASSERT_TRUE(rc == 0 || rc == OZR_ERR_BUFFER_TOO_SMALL) << rc;
        ASSERT_EQ(0, ozr_set_download_path(downloads.c_str(), static_cast<uint32_t>(downloads.size())));
        // Connects the engine's task reports to the application logic. The list rows that tests
        // wait on after a pause or resume change through these reports, so without this line those
        // waits would run out.
        ASSERT_EQ(0, ozr_set_task_notify_callback(&FZLogicApp::taskNotify));
    }
    // The engine stops before nginx, because tests end with downloads still running and these
    // would otherwise lose their server midway. The temporary directory is a member, so it
    // outlasts this whole method.
    void TearDown() override {
        ozr_uninit();
        nginx.reset();
        OfflineTest::TearDown();
    }
    // Adds a download of one served file and returns its task id. The record holds raw pointers
    // into url, which therefore has to live until ozr_create_task returns. No folder or file name
    // is given, so the file lands in the download path from SetUp under its URL name. The check is
    // EXPECT since gtest's ASSERT cannot be used in a function that returns a value.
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
    // Asks the engine, not the list. In these tests 0 is waiting, 1 running and 2 paused; 99
    // stands for a failed query, so a task that is gone never passes for one of them.
    static uint32_t state(uint32_t id) {
        OZR_TASK_INFO info{};
        return ozr_get_task_info(id, &info) == 0 ? info.state : 99;
    }
    bool reaches(uint32_t id, uint32_t wanted) {
        return waitUntil([&] { return state(id) == wanted; });
    }
    static std::vector<uint32_t> listedIds() {
        std::vector<uint32_t> out;
        for (const auto& r : qe_globalClassObject<FZLocalData>()->marTaskList) out.push_back(r->uTaskID);
        return out;
    }
    // Finds the current row of a task, or -1 when it is not listed. Requests take rows, not ids,
    // and rows shift with each rebuild: after creating a, b and c, task a is at row 2, not 0.
    static int row(uint32_t id) {
        const auto& list = qe_globalClassObject<FZLocalData>()->marTaskList;
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i]->uTaskID == id) return static_cast<int>(i);
        return -1;
    }
    // The requests expect an array whose first element is the row number.
    static Value rowArg(int r) { return Value(ValueArray{Value(r)}); }
    // Reads the limit that has reached the engine's settings. The read runs on the engine's
    // thread, and the call waits for it, so capturing the local by reference is sound.
    static int32_t engineLimit() {
        int32_t v = 0;
        ozr_run_sync([&] { return ozr_settings_get_int("system.download_limit_speed", &v); });
        return v;
    }

    // Declared first and so destroyed last, after the members that refer to paths inside it.
    test_util::TempDir dir{"local_logic_test"};
    std::string downloads;
    std::unique_ptr<Nginx> nginx;
    std::shared_ptr<FZModularManager> manager;
};

TEST_F(LocalEngineTest, RebuildListsTheEngineTasksInReverse) {
    auto data = qe_globalClassObject<FZLocalData>();
    // An arbitrary marker: if the rebuild of an empty list wrote any total, 77 would be gone.
    data->ullDownloadedTaskSize = 77;
    ASSERT_EQ(local->getLocalFileList(), nullptr);
    EXPECT_TRUE(data->marTaskList.empty());
    EXPECT_EQ(data->iDownloadUnfinishedTaskCount(), 0);
    EXPECT_EQ(data->ullDownloadedTaskSize, 77u) << "no tasks: left as it was";

    const uint32_t a = create("a.bin"), b = create("b.bin"), c = create("c.bin");
    ASSERT_TRUE(reaches(a, 1));
    ASSERT_EQ(local->getLocalFileList(), nullptr);
    EXPECT_EQ(listedIds(), (std::vector<uint32_t>{c, b, a}));
    const auto& last = data->marTaskList[2];
    EXPECT_EQ(last->strTaskName, "a.bin");
    // the engine's folder and the name joined by "/" (the folder may end in one)
    EXPECT_EQ(std::filesystem::path(last->strTaskPath).lexically_normal(), std::filesystem::path(downloads + "/a.bin"));
    EXPECT_EQ(last->uTaskType, QECommonKits_FZ::getFileTypeFromName("a.bin"));
    EXPECT_EQ(last->uTaskState, 1);
    // Task a is already downloading, yet a rebuilt row starts with both speeds at zero.
    EXPECT_EQ(last->uTaskDownloadSpeed, 0u);
    EXPECT_EQ(last->uOstrelDownloadSpeed, 0u);
    // Counts running and waiting tasks alike.
    EXPECT_EQ(data->iDownloadUnfinishedTaskCount(), 3);
    EXPECT_EQ(data->ullDownloadedTaskSize, ozr_get_all_tasks_file_size() - ozr_get_unstarted_tasks_file_size());
}

TEST_F(LocalEngineTest, PauseAndResumePostOnlyAfterTheEnginesReport) {
    // With a single slot, b has to wait for as long as a runs.
    ASSERT_EQ(0, ozr_set_max_running_tasks(1));
    const uint32_t a = create("a.bin");
    ASSERT_TRUE(reaches(a, 1));
    const uint32_t b = create("b.bin");
    ASSERT_EQ(local->getLocalFileList(), nullptr);

    // The waiting task is paused first. Pausing a first would free the only slot, and the engine
    // could start b before its own pause arrived.
    local->reqPauseLocalFile(rowArg(row(b)));
    local->reqPauseLocalFile(rowArg(row(a)));
    EXPECT_TRUE(named(kFZNotificationRspPauseLocalFile).empty()) << "the engine call runs in the background";
    ASSERT_TRUE(waitUntil(
        [&] { return state(a) == 2 && state(b) == 2 && named(kFZNotificationRspPauseLocalFile).size() >= 2; }));
    for (const Seen& s : named(kFZNotificationRspPauseLocalFile)) EXPECT_EQ(s.parameter, Value());
    auto list = qe_globalClassObject<FZLocalData>();
    EXPECT_EQ(list->marTaskList[row(a)]->uTaskState, 2);

    // one task at a time: a resumed second while the first runs shows waiting
    local->reqResumeLocalFile(rowArg(row(a)));
    ASSERT_TRUE(waitFor(kFZNotificationRspResumeLocalFile));
    ASSERT_TRUE(reaches(a, 1));
    // The engine's state and the row's state are separate copies. The row follows when the report
    // is handled, so it needs a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return list->marTaskList[row(a)]->uTaskState == 1; })) << "the engine's report";
    // Filled in by hand so that the logic counts a as running when b is resumed; with a maximum of
    // one task, b should then show 0 and not 1.
    list->marRunningTaskIndexList = {row(a)};
    // A resume reply for a is already in the log, so a plain wait for that name would end at once.
    // Waiting for the count to grow catches b's reply.
    const size_t before = named(kFZNotificationRspResumeLocalFile).size();
    local->reqResumeLocalFile(rowArg(row(b)));
    ASSERT_TRUE(waitUntil([&] { return named(kFZNotificationRspResumeLocalFile).size() > before; }));
    EXPECT_EQ(state(b), 0u);
    EXPECT_EQ(list->marTaskList[row(b)]->uTaskState, 0);

    // rows that are not there, and empty requests
    const struct {
        const char* reply;
        void (FZLogicLocal::*request)(const Value&);
    } requests[] = {{kFZNotificationRspPauseLocalFile, &FZLogicLocal::reqPauseLocalFile},
                    {kFZNotificationRspResumeLocalFile, &FZLogicLocal::reqResumeLocalFile},
                    {kFZNotificationRspRemoveLocalFile, &FZLogicLocal::reqRemoveLocalFile}};
    for (const auto& r : requests) {
        SCOPED_TRACE(r.reply);
        const size_t before = named(r.reply).size();
        ((*local).*r.request)(Value(ValueArray{}));
        ((*local).*r.request)(rowArg(9));
        // No wait comes before this check, which proves that bad requests are answered inside the
        // call. It also guards the indexing below: the empty array's reply is at "before", the one
        // for row 9 (just rows 0 and 1 exist) right after it.
        ASSERT_EQ(named(r.reply).size(), before + 2) << "at once";
        EXPECT_EQ(named(r.reply)[before].error()->code(), FZLogicErrorBadArgument);
        EXPECT_EQ(named(r.reply)[before].error()->localizedDescription(), "参数太少");
        EXPECT_EQ(named(r.reply)[before + 1].error()->code(), FZLogicErrorNotFound);
    }
}

TEST_F(LocalEngineTest, RemovalDeletesTheFileAndPostsAfterTheRebuild) {
    const uint32_t a = create("a.bin"), b = create("b.bin");
    ASSERT_TRUE(reaches(a, 1));
    const std::string file = downloads + "/a.bin";
    // The file must be on disk first, under its final name or with ".td" added, or the checks for
    // its absence after the removal would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return test_util::file_exists(file) || test_util::file_exists(file + ".td"); }));
    auto defaults = NSUserDefaults::standardUserDefaults();
    // The stored map is keyed by task id written as text. The entry for 4000 belongs to no task
    // created here, so the rebuild should drop it while a and b keep theirs.
    defaults->setObject(Value(ValueDictionary{
                            {std::to_string(a), Value("A")}, {std::to_string(b), Value("B")}, {"4000", Value("GONE")}}),
                        FZLocalGcidToTaskidKey);
    ASSERT_EQ(local->getLocalFileList(), nullptr);
    EXPECT_EQ(defaults->dictionaryForKey(FZLocalGcidToTaskidKey).count("4000"), 0u) << "not an engine task";
    EXPECT_EQ(qe_globalClassObject<FZLocalData>()->marTaskList[row(b)]->strGcid, "B");

    std::vector<uint32_t> listedAtReply;
    // Copies the listed ids at the moment the reply is posted. Looking at the list after the wait
    // could not tell whether the rebuild came before the notification or after it.
    NSNotificationCenter::defaultCenter().addObserver(
        this, [&](const NSNotification&) { listedAtReply = listedIds(); }, kFZNotificationRspRemoveLocalFile);
    local->reqRemoveLocalFile(rowArg(row(a)));
    ASSERT_TRUE(waitFor(kFZNotificationRspRemoveLocalFile));
    // The observer writes to a local variable of this test, so it has to go before that variable
    // does.
    NSNotificationCenter::defaultCenter().removeObserver(this);
    EXPECT_EQ(named(kFZNotificationRspRemoveLocalFile)[0].parameter, Value());
    EXPECT_EQ(listedAtReply, (std::vector<uint32_t>{b}));
    EXPECT_FALSE(test_util::file_exists(file));
    EXPECT_FALSE(test_util::file_exists(file + ".td"));
    const ValueDictionary gcids = defaults->dictionaryForKey(FZLocalGcidToTaskidKey);
    EXPECT_EQ(gcids.count(std::to_string(a)), 0u) << "a removed task's GCID goes";
    EXPECT_EQ(gcids.count(std::to_string(b)), 1u);
    ASSERT_FALSE(report->events.empty());
    EXPECT_EQ(report->events.back().event, 11);
}

TEST_F(LocalEngineTest, PauseAllAndResumeAll) {
    // nothing running: nothing paused, nothing resumed
    EXPECT_EQ(local->pasueAllRunningTask(), nullptr);
    EXPECT_EQ(local->runningTaskNum + local->waittingTaskNum, 0u);
    EXPECT_EQ(local->resumeAllRunningTask(), nullptr);

    ASSERT_EQ(0, ozr_set_max_running_tasks(1));
    const uint32_t a = create("a.bin");
    ASSERT_TRUE(reaches(a, 1));
    const uint32_t b = create("b.bin");
    ASSERT_TRUE(reaches(b, 0));
    ASSERT_EQ(local->pasueAllRunningTask(), nullptr);
    // Running and waiting tasks are remembered in separate lists, taken from the states they had
    // before the pause.
    EXPECT_EQ(local->runningTaskIds, (std::vector<uint32_t>{a}));
    EXPECT_EQ(local->waittingTaskIds, (std::vector<uint32_t>{b}));
    EXPECT_TRUE(reaches(a, 2));
    EXPECT_TRUE(reaches(b, 2));

    // a second pause all before a resume all: only what it found comes back
    ASSERT_EQ(0, ozr_start_task(a));
    ASSERT_TRUE(reaches(a, 1));
    ASSERT_EQ(local->pasueAllRunningTask(), nullptr);
    EXPECT_EQ(local->runningTaskIds, (std::vector<uint32_t>{a}));
    EXPECT_TRUE(local->waittingTaskIds.empty());
    ASSERT_TRUE(reaches(a, 2));
    ASSERT_EQ(local->resumeAllRunningTask(), nullptr);
    EXPECT_TRUE(reaches(a, 1));
    // b was already paused at the second pause all, which replaced the remembered lists instead of
    // adding to them, so the resume leaves it alone.
    EXPECT_EQ(state(b), 2u);
    EXPECT_EQ(local->runningTaskNum, 0u);
    EXPECT_TRUE(local->runningTaskIds.empty());
}

// Several holders can limit the download speed at once, and the lowest value held is the one the
// engine gets.
TEST_F(LocalEngineTest, TheThrottleHoldsTheSharedLimit) {
    struct Step {
        const char* what;
        std::function<void()> act;
        int32_t expected;
    };
    // The steps build on each other and must run in this order: 1 alone gives 1, 1 with 10 still
    // gives 1, 10 alone gives 10, and with no hold left the setting returns to -1.
    const std::vector<Step> steps = {
        {"local holds", [&] { local->stopLocalDownload(); }, 1},
        {"another holds 10", [&] { manager->holdDownloadLimit("upload", 10); }, 1},
        {"local lets go", [&] { local->resumeLocalDownload(); }, 10},
        {"both let go", [&] { manager->releaseDownloadLimit("upload"); }, -1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(engineLimit(), s.expected);
    }
    EXPECT_EQ(local->getDownloadEngineTaskNum(), ozr_get_max_running_tasks());
    local->setDownloadEngineTaskNum(2);
    EXPECT_EQ(ozr_get_max_running_tasks(), 2u);
}

}  // namespace
