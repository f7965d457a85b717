// The upload bridge with a file-box client double and the fake engine: the
// one-second polling, the end of an upload, cancels, query errors, and the
// shared download limit of the bridge manager.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/fakes/fake_ozr.h"
#include "cloud/FZFileActionInterface.h"
#include "core/FZDownloadLimit.h"
#include "core/FZModularDownload.h"
#include "core/FZModularManager.h"
#include "core/FZModularUpload.h"
#include "core/FZUploadData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "platform/app_environment.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"

namespace {

// Runs the upload bridge against a client that only logs its calls and a fake engine that shows
// the current download limit. The tests play the server: they set iStatus in the shared
// FZUploadData and call responseQuery by hand, then advance the run loop's clock to let a
// scheduled query fire. Starting an upload holds the limit at 10, and its end, a query error or a
// cancel that was sent releases it. The later tests go to the manager directly, to check how
// several owners share that limit.
class RecordingFileAction : public FZFileActionInterface {
  public:
    int32_t uploadFile() override {
        calls.push_back("uploadFile");
        return 0;
    }
    int32_t cancelUpload() override {
        calls.push_back("cancelUpload");
        return 0;
    }
    int32_t requestQuery(const Value& args) override {
        calls.push_back("requestQuery " + text(args));
        return queryResult;
    }
    int32_t requestCancelFileUpload(const Value& args) override {
        calls.push_back("requestCancelFileUpload " + text(args));
        return cancelResult;
    }
    // Matches from the start of each entry only, because rfind with position 0 cannot look
    // further. "requestQuery" therefore counts "requestQuery /box/a.jpg,tx1" whatever its
    // arguments.
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    std::vector<std::string> calls;
    int32_t queryResult = 0;
    // Anything but 0 plays a cancel request that could not be sent. The bridge is expected to hand
    // the number back as the error code.
    int32_t cancelResult = 0;

  private:
    // Joins a list with commas, so path and transaction id read "/box/a.jpg,tx1". A value that is
    // not a list gives an empty text.
    static std::string text(const Value& args) {
        std::string out;
        if (const ValueArray* a = args.array())
            for (const Value& v : *a) out += (out.empty() ? "" : ",") + v.stringValue();
        return out;
    }
};

class ModularUploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fixture's members exist before SetUp runs, so the bridge is built while this client
        // is not yet the default.
        FZFileActionInterface::setDefaultFileActionInterface(client);
        auto upload = qe_globalClassObject<FZUploadData>();
        upload->strPath = "/box/a.jpg";
        upload->strTransactionId = "tx1";
        // Filled with 100 bytes so that the later checks for an empty dData prove a release and
        // not merely a fresh object.
        upload->dData = std::vector<uint8_t>(100, 7);
        NSNotificationCenter::defaultCenter().addObserver(
            this,
            [this](const NSNotification& n) {
                const ValueDictionary* info = n.userInfo().dictionary();
                // A notification without user info is stored as a nil Value, the same as one that
                // reports no error.
                posted.push_back(info != nullptr ? info->at(FZNotificationParameterKey) : Value());
            },
            kFZNotificationRspQueryUploadStatus);
    }
    void TearDown() override {
        // The observer block captures this, so it must be gone before the fixture is destroyed.
        NSNotificationCenter::defaultCenter().removeObserver(this);
        FZFileActionInterface::setDefaultFileActionInterface(nullptr);
    }

    // The order of these members matters. They are destroyed in reverse, so the bridge and the
    // manager go before the fake engine and the environment, and upload can be initialised only
    // after manager.
    AppEnvironment env;
    FakeOzr engine;
    std::shared_ptr<RecordingFileAction> client = std::make_shared<RecordingFileAction>();
    std::shared_ptr<FZModularManager> manager = std::make_shared<FZModularManager>();
    std::shared_ptr<FZModularUpload> upload = manager->uploadModular;
    std::vector<Value> posted;
};

TEST_F(ModularUploadTest, StillGoingKeepsPollingEveryOneSecondAndTheEndLiftsTheLimit) {
    ASSERT_EQ(upload->startUpload(Value()), nullptr);
    EXPECT_EQ(engine.downloadLimit, 10);
    EXPECT_EQ(client->calls, (std::vector<std::string>{"uploadFile"}));

    auto data = qe_globalClassObject<FZUploadData>();
    // The status doubles as the number of queries already sent: with status 1, one query has gone
    // out before the reply and two after the wait.
    for (int status : {0, 1, 2}) {
        data->iStatus = status;
        upload->responseQuery(nullptr, Value());
        EXPECT_EQ(client->count("requestQuery"), size_t(status));
        // 0.99 and then 0.02 bracket the one-second mark: nothing may be sent at 0.99, and exactly
        // one query must be out by 1.01.
        env.runLoop().advance(0.99);
        EXPECT_EQ(client->count("requestQuery"), size_t(status));
        env.runLoop().advance(0.02);
        ASSERT_EQ(client->count("requestQuery"), size_t(status + 1));
        EXPECT_EQ(client->calls.back(), "requestQuery /box/a.jpg,tx1");
    }
    EXPECT_EQ(engine.downloadLimit, 10);
    // Status 4 ends the upload. The limit goes to -1, meaning none, the data is freed and no
    // further query is scheduled.
    data->iStatus = 4;
    upload->responseQuery(nullptr, Value());
    EXPECT_EQ(engine.downloadLimit, -1);
    EXPECT_TRUE(data->dData.empty());
    EXPECT_TRUE(upload->bCanceled);
    // Each of the three replies under way posts once, and the final one makes four.
    EXPECT_EQ(posted.size(), 4u);
    for (const Value& p : posted) EXPECT_TRUE(p.isNil());
    env.runLoop().advance(5.0);
    EXPECT_EQ(client->count("requestQuery"), 3u);
}

TEST_F(ModularUploadTest, QueryErrorStopsPollingAndLiftsTheLimit) {
    upload->startUpload(Value());
    auto error = NSError_FZ::errorWithDomain("FZInterfaceErrorDomain", 5, "x");
    upload->responseQuery(error, Value());
    EXPECT_EQ(engine.downloadLimit, -1);
    ASSERT_EQ(posted.size(), 1u);
    // Compares pointers: the observer must receive the very error object that was passed in, not a
    // copy.
    EXPECT_EQ(posted[0].objectAs<NSError>(), error);
    env.runLoop().advance(5.0);
    EXPECT_EQ(client->count("requestQuery"), 0u);
}

TEST_F(ModularUploadTest, ReplyAfterCancelPostsAndSchedulesNothing) {
    upload->startUpload(Value());
    qe_globalClassObject<FZUploadData>()->iStatus = 1;
    upload->responseQuery(nullptr, Value());  // schedules one query
    // Must also drop the query that the reply above has just scheduled. The zero count after five
    // seconds checks that.
    ASSERT_EQ(upload->cancelUpload(Value()), nullptr);
    EXPECT_EQ(engine.downloadLimit, -1);
    EXPECT_TRUE(qe_globalClassObject<FZUploadData>()->dData.empty());
    // Entry 0 is uploadFile. The running transfer is stopped first, and only then is the server
    // asked to forget the transaction.
    EXPECT_EQ(client->calls[1], "cancelUpload");
    EXPECT_EQ(client->calls[2], "requestCancelFileUpload tx1");
    const size_t postedBefore = posted.size();
    // Late replies of both kinds, good and failed, have to be ignored once the upload is
    // cancelled.
    upload->responseQuery(nullptr, Value());
    upload->responseQuery(NSError_FZ::errorWithDomain("FZInterfaceErrorDomain", 5, ""), Value());
    env.runLoop().advance(5.0);
    EXPECT_EQ(posted.size(), postedBefore);
    EXPECT_EQ(client->count("requestQuery"), 0u);
    // The cancel reply is passed on whatever the state.
    upload->responseCancelFileUpload(nullptr, Value());
    EXPECT_EQ(posted.size(), postedBefore + 1);
}

TEST_F(ModularUploadTest, CancelThatCannotBeSentKeepsTheLimit) {
    upload->startUpload(Value());
    client->cancelResult = 7;
    auto error = upload->cancelUpload(Value());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), "FZInterfaceErrorDomain");
    EXPECT_EQ(error->code(), 7);
    // A failed cancel leaves the upload's hold in place, so downloads stay slowed.
    EXPECT_EQ(engine.downloadLimit, 10);
}

// The engine gets the lowest value still held. With buffer at 50 and the upload at 10 it gets 10,
// which stays when buffer lets go. With buffer at 5 it gets 5, which stays when the upload lets
// go. The last release gives -1, and releasing an owner that holds nothing changes nothing.
TEST_F(ModularUploadTest, SharedLimitGivesTheLowestHeldValueAndNoneUndoesAnother) {
    struct Step {
        const char* owner;
        int32_t kbps;  // 0: release
        int32_t engine;
    } steps[] = {
        {"buffer", 50, 50}, {FZModularUpload::kLimitOwner, 10, 10}, {"buffer", 0, 10},
        {"buffer", 5, 5},   {FZModularUpload::kLimitOwner, 0, 5},   {"buffer", 0, -1},
        {"nobody", 0, -1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.owner) + " " + std::to_string(s.kbps));
        if (s.kbps != 0) {
            manager->holdDownloadLimit(s.owner, s.kbps);
        } else {
            manager->releaseDownloadLimit(s.owner);
        }
        EXPECT_EQ(engine.downloadLimit, s.engine);
        EXPECT_EQ(manager->downloadLimit()->currentLimit(), s.engine);
    }
    // The upload's end does not lift a limit that another module holds.
    manager->holdDownloadLimit("local", 20);
    upload->startUpload(Value());
    EXPECT_EQ(engine.downloadLimit, 10);
    qe_globalClassObject<FZUploadData>()->iStatus = 4;
    upload->responseQuery(nullptr, Value());
    // While both hold, 10 wins over 20. When the upload ends, the limit returns to the 20 of
    // "local" rather than to -1.
    EXPECT_EQ(engine.downloadLimit, 20);
}

TEST_F(ModularUploadTest, ManagerMakesTheFourBridgesAndLeavesThePlayerSlotEmpty) {
    EXPECT_NE(manager->uploadModular, nullptr);
    EXPECT_NE(manager->downloadModular, nullptr);
    EXPECT_NE(manager->bufferModular, nullptr);
    EXPECT_NE(manager->thumbnailModular, nullptr);
    EXPECT_EQ(manager->playerModular, nullptr);
}

}  // namespace
