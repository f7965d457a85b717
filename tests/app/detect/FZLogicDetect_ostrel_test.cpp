// The detection module wired to the logic centre's offline-space logic, with
// the fake engine underneath: a resource's creation reaches the engine and its
// reply marks the resource with the new task and its row; an engine refusal
// leaves the resource as it was; a file list's batch reaches the engine one
// creation per file; a torrent link is marked from the offline logic's
// records; without an offline logic a creation fails with -24.
#include <gtest/gtest.h>

#include <cstring>

#include "account/FZLogicAuthority.h"
#include "app/core/notification_recorder.h"
#include "app/fakes/fake_ozr.h"
#include "core/FZDetectData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZOstrelData.h"
#include "core/FZSupportCore.h"
#include "core/QECommonKits_FZ.h"
#include "detect/FZLogicDetect.h"
#include "offline/FZLogicOstrel.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"

namespace {

// Grants both offline-space rights, so a creation in these tests is never stopped for lack of one.
class Rights : public FZLogicAuthority {
  public:
    bool ostrelRenewalAndCreatLimit() override { return true; }
    bool ostrelAuthority() override { return true; }
};

class QuietReport : public FZLogicReport {
  public:
    void report(int64_t) override {}
};

// The structure is zeroed first and at most size minus one bytes are copied, so the name stays
// terminated even when it is cut.
OZR_OSTREL_TASK_INFO ostrelTask(uint64_t id, const std::string& name) {
    OZR_OSTREL_TASK_INFO t;
    std::memset(&t, 0, sizeof t);
    t.task_id = id;
    t.state = 2;
    t.type = 1;
    std::memcpy(t.name, name.data(), std::min(name.size(), sizeof t.name - 1));
    return t;
}

// Builds the service's reply to a creation. Result 0 stands for success; the refusal test passes
// id 0 with result 1726.
OZR_OSTREL_CREATE_RESULT created(uint64_t id, int32_t result = 0) {
    OZR_OSTREL_CREATE_RESULT r{};
    r.result = result;
    r.task_id = id;
    r.size = 100;
    r.total_space = 10000;
    r.available_space = 4000;
    r.state = 2;
    return r;
}

// The fixture is itself the recorder, so tests use seen and named directly. It observes both the
// single and the batch creation notices.
class DetectToOstrel : public ::testing::Test, protected apptest::NotificationRecorder {
  protected:
    void SetUp() override {
        centre = std::make_shared<FZLogicCenter>();
        centre->setAuthorityLogic(std::make_shared<Rights>());
        centre->setReportLogic(std::make_shared<QuietReport>());
        // The support core is shared by the whole process, so TearDown has to take this centre out
        // again or it would reach into the next test.
        FZSupportCore::shareSupportCore()->setLogicLayer(centre);
        // Taken from the centre and not built separately, so that it comes already connected to
        // the centre's offline logic.
        detect = centre->detectLogic;
        data = qe_globalClassObject<FZDetectData>();
        observe({kFZNotificationRspCreatOstrelTask, kFZNotificationRspCreatMutiOstrelTask});
    }
    void TearDown() override {
        stopObserving();
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
    }
    // Appends to the shared list, and the position there is the index the creation calls take: the
    // first resource added is 0, the second 1.
    std::shared_ptr<FZDetectResourceData> resource(int kind, const std::string& name, const std::string& url) {
        auto r = std::make_shared<FZDetectResourceData>();
        r->enumFZURLType = kind;
        r->strResourceName = name;
        r->strResourceURL = url;
        data->marDetectResourceList.push_back(r);
        return r;
    }
    // Counts all notices of that name since SetUp, so waiting for a second one needs n = 2.
    bool waitFor(const std::string& name, size_t n = 1) {
        return RunLoop::main().runUntil([&] { return named(name).size() >= n; }, 60);
    }

    AppEnvironment env;
    // Declared before the centre and the modules, so it is destroyed after them.
    FakeOzr engine;
    std::shared_ptr<FZLogicCenter> centre;
    std::shared_ptr<FZLogicDetect> detect;
    std::shared_ptr<FZDetectData> data;
};

TEST_F(DetectToOstrel, CreatedResourceIsMarkedWithItsTaskAndRow) {
    resource(0, "", "http://127.0.0.1/dir/film.mkv");
    resource(0, "b.mp4", "http://127.0.0.1/b.mp4");
    // An older task is loaded first, so the offline list already has a row that is not the new
    // one.
    engine.ostrelTasks = {ostrelTask(7, "old.mp4")};
    ASSERT_EQ(
        centre->ostrelLogic->reloadOstrelTask(FZOstrelMaskAll, qe_globalClassObject<FZOstrelData>()->marOstrelList),
        nullptr);

    detect->reqCreateOstrelTaskByResource(1);
    ASSERT_EQ(engine.ostrelRequests.size(), 1u);
    EXPECT_EQ(engine.ostrelRequests[0].function, "ozr_ostrel_create_task");
    EXPECT_EQ(engine.ostrelRequests[0].link, "http://127.0.0.1/b.mp4");
    EXPECT_EQ(engine.ostrelRequests[0].name, "b.mp4");
    // The request has gone out, but nothing is posted until the engine replies.
    EXPECT_TRUE(seen.empty());
    // -3 is the answer while the resource has no created task. Callers must check for a negative
    // value before using the result as a row.
    EXPECT_EQ(detect->ostrelIndexByCreatedTask(1), -3);

    // The task joins the engine's list before the reply fires, so a reload that follows the reply
    // can find a row for id 55.
    engine.ostrelTasks.push_back(ostrelTask(55, "b.mp4"));
    ASSERT_TRUE(engine.fireOstrelCreate("ozr_ostrel_create_task", created(55)));
    ASSERT_TRUE(waitFor(kFZNotificationRspCreatOstrelTask));
    // Success is a notice with a nil parameter; a failure carries an error there.
    EXPECT_TRUE(named(kFZNotificationRspCreatOstrelTask)[0].parameter.isNil());
    EXPECT_TRUE(data->marDetectResourceList[1]->bResourceDownloaded);
    EXPECT_EQ(data->marDetectResourceList[1]->ullOstrelTaskId, 55u);
    const int row = detect->ostrelIndexByCreatedTask(1);
    ASSERT_GE(row, 0);
    // Checks the row by the id it holds and not by a fixed position, so the order of the offline
    // list does not matter.
    EXPECT_EQ(qe_globalClassObject<FZOstrelData>()->marOstrelList[static_cast<size_t>(row)]->ullTaskId, 55u);
    EXPECT_FALSE(data->marDetectResourceList[0]->bResourceDownloaded);

    // A nameless resource: the offline logic takes the name from the link.
    detect->reqCreateOstrelTaskByResource(0);
    ASSERT_EQ(engine.ostrelRequests.size(), 2u);
    // The name is the last part of the link's path: /dir/film.mkv gives film.mkv.
    EXPECT_EQ(engine.ostrelRequests[1].name, "film.mkv");
}

TEST_F(DetectToOstrel, RefusedCreationLeavesTheResourceUnmarked) {
    resource(0, "a.mp4", "http://127.0.0.1/a.mp4");
    // Here the engine call itself returns the failure, so the notice is posted before the request
    // returns and no wait is needed.
    engine.setStatus("ozr_ostrel_create_task", 102409);
    detect->reqCreateOstrelTaskByResource(0);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].error());
    EXPECT_EQ(seen[0].error()->code(), 102409);
    EXPECT_FALSE(data->marDetectResourceList[0]->bResourceDownloaded);

    // The engine accepts, the service answers a failure.
    engine.setStatus("ozr_ostrel_create_task", 0);
    detect->reqCreateOstrelTaskByResource(0);
    // The call was accepted, so this failure comes only with the reply and has to be waited for.
    ASSERT_TRUE(engine.fireOstrelCreate("ozr_ostrel_create_task", created(0, 1726)));
    // The first refusal is already recorded, hence 2 here and index 1 below.
    ASSERT_TRUE(waitFor(kFZNotificationRspCreatOstrelTask, 2));
    EXPECT_TRUE(named(kFZNotificationRspCreatOstrelTask)[1].error());
    EXPECT_FALSE(data->marDetectResourceList[0]->bResourceDownloaded);
    EXPECT_EQ(data->marDetectResourceList[0]->ullOstrelTaskId, 0u);
}

TEST_F(DetectToOstrel, FileListBatchCreatesOneTaskPerFile) {
    // A file list's items carry the size after the link.
    detect->createPomreyTask(ValueArray{
        Value(ValueArray{Value("one.mp4"), Value("http://127.0.0.1/one.mp4"), Value("100")}),
        Value(ValueArray{Value("two.zip"), Value("ed2k://|file|two.zip|5|0123456789ABCDEF0123456789ABCDEF|/"),
                         Value("5")}),
    });
    // Both requests are out although no reply has been fired, so the batch does not wait for one
    // file before sending the next.
    ASSERT_EQ(engine.ostrelRequests.size(), 2u);
    EXPECT_EQ(engine.ostrelRequests[0].name, "one.mp4");
    EXPECT_EQ(engine.ostrelRequests[0].link, "http://127.0.0.1/one.mp4");
    EXPECT_EQ(engine.ostrelRequests[1].name, "two.zip");
    // Counts the files handed over, not the finished ones; neither has been answered yet.
    EXPECT_EQ(centre->ostrelLogic->uMutiTaskCount, 2u);
    EXPECT_EQ(centre->ostrelLogic->uMutiTaskFailedCount, 0u);

    // Plain links and the "|" form reach the same batch.
    detect->createMutliTask("head|http://127.0.0.1/three.mp4");
    // The string has two parts around the bar but adds one request, from 2 to 3: "head" is not a
    // link and creates nothing.
    ASSERT_EQ(engine.ostrelRequests.size(), 3u);
    EXPECT_EQ(engine.ostrelRequests[2].link, "http://127.0.0.1/three.mp4");
}

TEST_F(DetectToOstrel, TorrentLinkIsMarkedFromTheOfflineRecords) {
    const std::string held = "http://127.0.0.1/held.torrent";
    const std::string hash = "0123456789ABCDEF0123456789ABCDEF01234567";
    // The mark takes two lookups: the MD5 of the link leads to the info hash in the user defaults,
    // and the hash leads to task 91 in the engine.
    NSUserDefaults::standardUserDefaults()->setObject(
        Value(ValueDictionary{{QECommonKits_FZ::md5Encode(held), Value(hash)}}), FZOstrelBtUrlRecordsKey);
    engine.ostrelTaskIds[hash] = 91;
    OZR_DETECT_RESOURCE_INFO a{}, b{};
    a.resource_id = 1;
    a.link_kind = 5;
    std::snprintf(a.name, sizeof a.name, "held.torrent");
    std::snprintf(a.url, sizeof a.url, "%s", held.c_str());
    // A copy, so the second torrent differs only in id, state and address, and has no record under
    // its own link.
    b = a;
    b.resource_id = 2;
    b.state = 2;  // the engine's own mark is not read for torrents
    std::snprintf(b.url, sizeof b.url, "http://127.0.0.1/new.torrent");
    engine.detectPages["http://127.0.0.1/page.html"] = {a, b};
    // Stands for a finished detection: these ids must match the resource_id values above for the
    // details to be found.
    data->marDetectResourceIDList = {1, 2};
    ASSERT_EQ(detect->getDetectResourceListInfoFromOZR(), 0);
    ASSERT_EQ(data->marDetectResourceList.size(), 2u);
    EXPECT_TRUE(data->marDetectResourceList[0]->bResourceDownloaded);
    // Stays unmarked despite state 2, because its link has no record.
    EXPECT_FALSE(data->marDetectResourceList[1]->bResourceDownloaded);
}

TEST_F(DetectToOstrel, WithoutAnOfflineLogicCreationFails) {
    resource(0, "a.mp4", "http://127.0.0.1/a.mp4");
    // Removed after the module was wired up, so the creation must cope with the loss at the time
    // of the call.
    centre->setOstrelLogic(nullptr);
    detect->reqCreateOstrelTaskByResource(0);
    // The failure is posted inside the call, without running the main loop.
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].error());
    EXPECT_EQ(seen[0].error()->domain(), FZLogicErrorDomain);
    EXPECT_EQ(seen[0].error()->code(), -24);
    EXPECT_TRUE(engine.ostrelRequests.empty());
    // A module that went away after it was handed over: the same failure.
    auto gone = std::make_shared<FZLogicOstrel>();
    detect->setOstrelService(std::make_shared<FZDetectOstrelLogicService>(gone));
    // The service does not keep the offline logic alive, so dropping this pointer destroys it and
    // leaves the service with nothing to call.
    gone.reset();
    detect->reqCreateOstrelTaskByResource(0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].error()->code(), -24);
    EXPECT_FALSE(data->marDetectResourceList[0]->bResourceDownloaded);
    // Neither failure got as far as the engine.
    EXPECT_TRUE(engine.ostrelRequests.empty());
}

}  // namespace
