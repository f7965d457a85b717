// The application logic: the engine start's call order with the fake engine
// and for real in a temporary home, the task callback's hop to the main
// thread, first-run defaults, cache indexes and the stored credentials.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/FZAccountSupport.h"
#include "account/FZLogicLogin.h"
#include "app/fakes/fake_ozr.h"
#include "core/FZAppData.h"
#include "core/FZAssistLayer.h"
#include "core/FZBufferData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZLogicApp.h"
#include "core/FZModularDownload.h"
#include "core/FZModularManager.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "engine/runtime/ozr_settings.h"
#include "ozr_api.h"
#include "platform/app_environment.h"
#include "platform/notification_center.h"
#include "platform/reachability.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSFileManager_QE.h"
#include "qe_framework/NSObject_QE.h"
#include "ui/NSBundle.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary mode so the bytes come back unchanged. A file that cannot be opened gives an
// empty string instead of an error, so a comparison with expected text then fails at the caller.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The parent folders are made first because an ofstream creates only the file itself. The stream
// is a temporary, so it is flushed and closed by the end of the statement and the code under test
// can read the text at once.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class LogicAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle = env.root() + "/bundle";
        // The text names its origin, so a test can tell the bundle's copy of the rules from one
        // already in the engine folder.
        writeFile(bundle + "/detect_string_config.xml", "<rules from='bundle'/>");
        NSBundle::setMainBundlePath(bundle);
        auto core = FZSupportCore::shareSupportCore();
        core->setModularManager(manager);
        assist = std::make_shared<FZAssistLayer>();
        core->setAssistLayer(assist);
    }
    // The bundle path was set through a static function and would outlive the fixture. It is
    // cleared here, while env still exists.
    void TearDown() override { NSBundle::setMainBundlePath(""); }

    std::string docs(const std::string& name) { return NSFileManager_QE::pathInDocuments(name); }

    // Declared first, so it is built before the manager and the logic object and destroyed after
    // them. SetUp also relies on it for the root folder.
    AppEnvironment env;
    std::string bundle;
    std::shared_ptr<FZModularManager> manager = std::make_shared<FZModularManager>();
    std::shared_ptr<FZAssistLayer> assist;
    std::shared_ptr<FZLogicApp> logic = std::make_shared<FZLogicApp>();
};

// Builds the expected call list in three parts: a common head, the calls that depend on the
// network, and a common tail. The head begins with ozr_uninit, which is expected even when no
// start went before.
TEST_F(LogicAppTest, EngineStartCallOrderAndNetworkTypes) {
    struct Case {
        int64_t network;
        std::vector<std::string> netType;
    } cases[] = {
        {0, {"ozr_set_net_type(0)"}},
        {1, {"ozr_set_net_type(524288)"}},
        {2, {"ozr_set_net_type(262144)"}},
        {5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.network);
        // A new fake for each round, so calls() holds the calls of this start alone.
        FakeOzr engine;
        // The status has to be set before the start, since it decides which ozr_set_net_type call,
        // if any, is made.
        Reachability::setStatusForTesting(static_cast<int>(c.network));
        qe_globalClassObject<FZAppData>()->strAppVersion = "3.1";
        EXPECT_TRUE(logic->initializeDownloadEngine().isNil());
        std::vector<std::string> expected = {
            "ozr_uninit",
            "ozr_init(" + docs("nimberaHD/ozr") + ")",
            "ozr_set_download_limit_speed(-1)",
            "ozr_set_download_path(" + docs("nimberaHD/DIviduvezi") + ")",
            "ozr_set_vod_cache_path(" + docs("nimberaHD/vodCache") + ")",
            "ozr_set_default_encoding_mode(2)",
            "ozr_open_network(-1)",
        };
        // For status 5 the inserted range is empty, so ozr_open_network is followed directly by
        // ozr_set_task_auto_start.
        expected.insert(expected.end(), c.netType.begin(), c.netType.end());
        for (const char* tail :
             {"ozr_set_task_auto_start(1)", "ozr_set_task_notify_callback", "ozr_set_ui_version(3.1,42,0)"})
            expected.push_back(tail);
        // Comparing whole vectors makes an extra, a missing or a swapped call fail, not just a
        // wrong argument.
        EXPECT_EQ(engine.calls(), expected);
        auto app = qe_globalClassObject<FZAppData>();
        EXPECT_EQ(app->strOzrPath, docs("nimberaHD/ozr"));
        EXPECT_EQ(app->strOzrDownloadPath, docs("nimberaHD/DIviduvezi"));
        EXPECT_EQ(app->strOzrVodCachePath, docs("nimberaHD/vodCache"));
    }
}

// Makes one engine step fail per round and checks that the start gives up there, handing the
// engine's status back unchanged as the error code under a fixed description.
TEST_F(LogicAppTest, EngineStartStopsAtTheFirstFailingStep) {
    struct Case {
        const char* failing;
        const char* lastCall;
    } cases[] = {
        {"ozr_init", "ozr_init"},
        {"ozr_set_download_path", "ozr_set_download_path"},
        {"ozr_set_vod_cache_path", "ozr_set_vod_cache_path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeOzr engine;
        engine.setStatus(c.failing, 3672);
        auto error = logic->initializeDownloadEngine().objectAs<NSError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain(), FZOzrErrorDomain);
        EXPECT_EQ(error->code(), 3672);
        EXPECT_EQ(fzDescription(error), "下载库初始化失败");
        // rfind with position 0 is a starts-with test: it returns 0 only if the recorded call
        // begins with the name, whatever arguments follow. As this is the last recorded call,
        // nothing ran after the failing step, not even a clean-up call.
        EXPECT_EQ(engine.calls().back().rfind(c.lastCall, 0), 0u);
        EXPECT_EQ(engine.callCount("ozr_set_task_notify_callback"), 0u);
    }
    // A folder that cannot be made: the engine is not started.
    FakeOzr engine;
    // The rounds above have already made this folder. It must go before a plain file can take its
    // name and block the creation of the folders below it.
    fs::remove_all(docs("nimberaHD"));
    writeFile(docs("nimberaHD"), "a file where the folder goes");
    auto error = logic->initializeDownloadEngine().objectAs<NSError>();
    ASSERT_NE(error, nullptr);
    // This failure comes from the logic and not from the engine, so it has a code and description
    // of its own.
    EXPECT_EQ(error->code(), -2);
    EXPECT_EQ(fzDescription(error), "创建应用路径失败");
    EXPECT_EQ(engine.callCount("ozr_init"), 0u);
}

TEST_F(LogicAppTest, TaskEventsFromAForeignThreadArriveOnMainInOrder) {
    FakeOzr engine;
    EXPECT_TRUE(logic->initializeDownloadEngine().isNil());
    auto local = qe_globalClassObject<FZLocalData>();
    // The entries land at indexes 0, 1 and 2 for the ids 11, 12 and 13. The checks at the end use
    // these indexes.
    for (uint32_t id : {11u, 12u, 13u}) {
        auto entry = std::make_shared<FZLocalCellData>();
        entry->uTaskID = id;
        local->marTaskList.push_back(entry);
    }
    OZR_TASK_INFO info{};
    info.task_id = 11;
    info.state = OZR_TASK_STATE_SUCCESS;
    std::snprintf(info.file_name, sizeof info.file_name, "%s", "a.mp4");
    // The finished event below carries only an id and a state, so the file name can reach the list
    // entry only through this engine record.
    engine.taskInfo[11] = info;
    std::vector<std::string> seen;
    for (const char* name : {kFZNotificationDownloadFinished, kFZNotificationDownloadFailed}) {
        // The observer appends to a local vector by reference, so it must be removed before the
        // test body ends.
        NSNotificationCenter::defaultCenter().addObserver(
            this, [&seen](const NSNotification& n) { seen.push_back(n.name()); }, name);
    }
    // ASSERT_TRUE needs a function returning void, which this lambda is. On failure it leaves only
    // the lambda, and the test goes on.
    auto event = [&](uint32_t id, uint32_t state) {
        OZR_TASK_INFO record{};
        record.task_id = id;
        record.state = state;
        ASSERT_TRUE(engine.fireTaskNotify(id, record));
    };
    // Task 12 is reported before task 11, against both id and list order, so the order seen later
    // can only be that of the events.
    event(12, OZR_TASK_STATE_FAILED);
    event(11, OZR_TASK_STATE_SUCCESS);
    event(13, OZR_TASK_STATE_DELETED);  // ignored
    event(13, OZR_TASK_STATE_RUNNING);  // the local logic does not answer it
    EXPECT_TRUE(seen.empty());          // nothing before the main thread runs
    env.runLoop().runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{kFZNotificationDownloadFailed, kFZNotificationDownloadFinished}));
    // Index 1 is task 12, now marked failed, while index 2 is task 13, whose two events leave its
    // state at 0.
    EXPECT_EQ(local->marTaskList[1]->uTaskState, 4);
    EXPECT_EQ(local->marTaskList[0]->strTaskName, "a.mp4");
    EXPECT_EQ(local->marTaskList[2]->uTaskState, 0);
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(LogicAppTest, CacheIndexesAndCredentialsWithTheLegacyMove) {
    auto defaults = NSUserDefaults::standardUserDefaults();
    // The index is stored before the call because getBufferDictionary loads it into the shared
    // FZBufferData. The same call also makes the buffer folder.
    defaults->setObject(Value(ValueDictionary{{"cid1", Value("a.mp4")}}), FZBufferDictionaryKey);
    EXPECT_TRUE(logic->getBufferDictionary().isNil());
    EXPECT_TRUE(fs::is_directory(NSFileManager_QE::pathInLibraryCaches(std::string("nimberaHD/buffer"))));
    EXPECT_EQ(qe_globalClassObject<FZBufferData>()->dicBufferFilePath.at("cid1").stringValue(), "a.mp4");
    EXPECT_TRUE(logic->getThumbnailDictionary().isNil());
    EXPECT_EQ(qe_globalClassObject<FZAppData>()->strThumbnailPath,
              NSFileManager_QE::pathInLibraryCaches(std::string("nimberaHD/thumbnail")));

    defaults->setObject(Value("YWxpY2U="), FZAutoLoginUsernameKey);  // "alice"
    defaults->setObject(Value("czNjcmV0"), FZAutoLoginPasswordKey);  // "s3cret"
    // Both values lie in the defaults as Base64. The call decodes them into FZUserData and moves
    // the password to the secure store, so its entry in the defaults must be gone afterwards.
    EXPECT_TRUE(logic->getUserInfo().isNil());
    auto user = qe_globalClassObject<FZUserData>();
    EXPECT_EQ(user->strUsername, "alice");
    EXPECT_EQ(user->strPassword, "s3cret");
    EXPECT_TRUE(defaults->objectForKey(FZAutoLoginPasswordKey).isNil());
    EXPECT_EQ(fz_secure_item(FZAutoLoginPasswordKey), std::optional<std::string>("s3cret"));
}

TEST_F(LogicAppTest, ChannelFromTheBundleOrTheDefault) {
    EXPECT_TRUE(logic->getChannelId().isNil());
    EXPECT_EQ(qe_globalClassObject<FZAppData>()->strChannelId, "0x21200001");
    // The file appears only after the first call has fallen back to the default, so the second
    // call must look in the bundle again and not keep its earlier answer.
    writeFile(bundle + "/nimbera_channelid.txt", "0x21200042");
    NSBundle::setMainBundlePath(bundle);
    logic->getChannelId();
    EXPECT_EQ(qe_globalClassObject<FZAppData>()->strChannelId, "0x21200042");
}

// The real engine in a temporary home: the folders, an emptied cloud-play
// cache, detection rules copied once and never replaced.
TEST_F(LogicAppTest, RealEngineStartsInATemporaryHomeE2E) {
    // The stale file sits one folder deep, so emptying the cache has to remove subfolders as well
    // as plain files.
    writeFile(docs("nimberaHD/vodCache/old/segment.bin"), "stale");
    writeFile(docs("nimberaHD/ozr/detect_string_config.xml"), "<rules from='user'/>");
    Reachability::setStatusForTesting(1);
    qe_globalClassObject<FZAppData>()->strAppVersion = "3.1";
    const Value result = logic->initializeDownloadEngine();
    EXPECT_TRUE(result.isNil()) << (result.objectAs<NSError>() ? result.objectAs<NSError>()->code() : 0);
    EXPECT_TRUE(fs::is_directory(docs("nimberaHD/DIviduvezi")));
    // An assertion that stops the test, because fs::is_empty throws when the folder does not
    // exist.
    ASSERT_TRUE(fs::is_directory(docs("nimberaHD/vodCache")));
    EXPECT_TRUE(fs::is_empty(docs("nimberaHD/vodCache")));
    EXPECT_EQ(readFile(docs("nimberaHD/ozr/detect_string_config.xml")), "<rules from='user'/>");
    // A run that ends mid-upload leaves the engine's stored limit behind.
    ASSERT_EQ(ozr_set_download_limit_speed(10), 0);
    logic->uninitializeDownloadEngine();

    // Without a copy in the engine folder the bundle's rules are copied.
    fs::remove(docs("nimberaHD/ozr/detect_string_config.xml"));
    // This second start must write -1 over the limit of 10 set before the shutdown.
    EXPECT_TRUE(logic->initializeDownloadEngine().isNil());
    EXPECT_EQ(readFile(docs("nimberaHD/ozr/detect_string_config.xml")), "<rules from='bundle'/>");
    // Starts at 0, which is neither the old limit 10 nor the expected -1, so a read that wrote
    // nothing could not pass.
    int32_t limit = 0;
    ASSERT_EQ(ozr_settings_get_int("system.download_limit_speed", &limit), 0);
    EXPECT_EQ(limit, -1);
    logic->uninitializeDownloadEngine();
}

}  // namespace
