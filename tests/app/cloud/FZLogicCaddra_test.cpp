// The file-box logic with the real platform clients against the loopback
// platform fake, the real bridges on the fake engine: the list and its cache,
// the upload state machine on the virtual clock, removal, download to the
// phone and open through the cache.
#include "cloud/FZLogicCaddra.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>

#include "caddra_test_support.h"
#include "core/FZBufferData.h"
#include "core/FZDownloadData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZModularBuffer.h"
#include "core/FZPlayData.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/NSError_FZ.h"
#include "platform/user_defaults.h"

namespace {

using caddra_test::CaddraTest;
using caddra_test::node;
using nlohmann::json;

// Gives the digest as 40 lower-case hex digits, the form in which the fake logs an upload. Two
// digits per byte are needed: 0x0a must become "0a", or the string would be shorter and not match.
std::string sha1Hex(const std::vector<uint8_t>& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(bytes.data(), bytes.size(), digest);
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char hex[3];
    for (unsigned char c : digest) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

std::string text(const std::shared_ptr<NSError>& e) { return fzDescription(e).value_or("<none>"); }

class LogicCaddraTest : public CaddraTest {
  protected:
    // Planned queries of the upload bridge are dropped before the real clock returns, so that none
    // is left to fire later. The base tear-down comes last because the manager is still needed
    // here.
    void TearDown() override {
        if (RunLoop::main().usesVirtualClock()) {
            NSObject::cancelPreviousPerformRequestsWithTarget(manager->uploadModular.get());
            RunLoop::main().useVirtualClock(false);
        }
        CaddraTest::TearDown();
    }
    // Starts the fake and loads the list.
    void startWithList(const json& config) {
        // An ASSERT that fails in here leaves only this helper, not the test that called it. On
        // success the recorded notifications are cleared, so a test counts just those it causes
        // itself.
        startFake(config);
        logic->reqGetCaddraFileList(Value(ValueArray{Value("")}));
        ASSERT_TRUE(waitFor(kFZNotificationRspGetCaddraFileList));
        ASSERT_EQ(named(kFZNotificationRspGetCaddraFileList)[0].error(), nullptr);
        seen.clear();
    }
    void addFile(const std::vector<uint8_t>& bytes, const std::string& name) {
        logic->reqAddCaddraFile(Value(ValueArray{Value(bytes), Value(0), Value(name)}));
    }
    // Runs the loop for a while (replies that must not come).
    void settle(double seconds = 0.5) {
        // The condition is never true, so the loop runs for the full time. It is used before
        // checks that something did not happen.
        RunLoop::main().runUntil([] { return false; }, seconds);
    }
};

// Waits for the used-space notification because it follows the list one; when it is there, both
// have been recorded and their order can be compared.
TEST_F(LogicCaddraTest, ListSetsTheQuotaPostsUsedSpaceAndSavesTheCache) {
    FZCaddraSettings::setQuotaBytes(4096);
    startFake({{"nodes", {node("a.txt", 10, 100), node("b.txt", 20, 200)}}, {"used", 30}});
    logic->reqGetCaddraFileList(Value(ValueArray{Value("pre")}));
    ASSERT_TRUE(waitFor(kFZNotificationRspCaddraUsedSpaceChange));
    EXPECT_EQ(order(),
              (std::vector<std::string>{kFZNotificationRspGetCaddraFileList, kFZNotificationRspCaddraUsedSpaceChange}));
    EXPECT_EQ(caddra()->ullCloudTotalSpace, 4096u);
    EXPECT_EQ(names(caddra()->marCaddraList), (std::vector<std::string>{"b.txt", "a.txt"}));
    // The cache is written apart from the reply, so the defaults may be read only after the
    // pending writes are done.
    ASSERT_TRUE(logic->waitForCacheWrites(30));
    auto defaults = NSUserDefaults::standardUserDefaults();
    // The user name is stored next to the data. It is what lets a later read decide whether the
    // cache belongs to the member who is signed in.
    EXPECT_EQ(defaults->stringForKey(FZCaddraDataUserNameKey), "alice");
    EXPECT_EQ(defaults->objectForKey(FZCaddraDataCloudUsedSpaceKey).unsignedLongLongValue(), 30u);
    EXPECT_EQ(report->events, (std::vector<int64_t>{FZReportEventCaddraGetList}));
}

TEST_F(LogicCaddraTest, DefaultQuotaIsFiveGiB) {
    startWithList({{"nodes", json::array()}, {"used", 1}});
    // 5 × 1024 × 1024 × 1024 bytes. No quota is set in this test, so the value is the built-in
    // one.
    EXPECT_EQ(caddra()->ullCloudTotalSpace, 5368709120ULL);
}

TEST_F(LogicCaddraTest, CacheWithoutNetworkIsOnlyTheMembersOwn) {
    startWithList({{"nodes", {node("mine.txt", 10, 100)}}, {"used", 10}});
    ASSERT_TRUE(logic->waitForCacheWrites(30));
    // The lists are emptied in memory, so whatever appears later can only come from the cache.
    caddra()->marCaddraList.clear();
    caddra()->ullCloudUsedSpace = 0;
    network(0);
    // Another member gets an empty list without an error and no used-space notification: the
    // cached data stays hidden and isn't announced. Switching back to alice below shows that the
    // cache itself was not erased by this.
    qe_globalClassObject<FZUserData>()->strUsername = "bob";
    logic->reqGetCaddraFileList();
    // Without a network the answer is posted during the call, so there is no waiting here.
    ASSERT_EQ(named(kFZNotificationRspGetCaddraFileList).size(), 1u);
    EXPECT_EQ(named(kFZNotificationRspGetCaddraFileList)[0].error(), nullptr);
    EXPECT_TRUE(caddra()->marCaddraList.empty());
    EXPECT_TRUE(named(kFZNotificationRspCaddraUsedSpaceChange).empty());
    qe_globalClassObject<FZUserData>()->strUsername = "alice";
    logic->reqGetCaddraFileList();
    EXPECT_EQ(names(caddra()->marCaddraList), std::vector<std::string>{"mine.txt"});
    EXPECT_EQ(caddra()->ullCloudUsedSpace, 10u);
    EXPECT_TRUE(requests("list").size() == 1);
}

TEST_F(LogicCaddraTest, UploadOnTheVirtualClock) {
    // With the virtual clock the one-second pause between queries passes only when the test calls
    // advance, so the steps can be checked one at a time without real waiting.
    RunLoop::main().useVirtualClock(true);
    // The fake gives out one state per query: 0, then 2, then 4. The upload is finished with 4,
    // which takes exactly three queries.
    startFake({{"nodes", json::array()}, {"used", 0}, {"query_states", {0, 2, 4}}});
    std::vector<uint8_t> bytes(200000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    addFile(bytes, "picture.jpg");
    ASSERT_TRUE(waitFor(kFZNotificationRspAddCaddraFile));
    EXPECT_EQ(named(kFZNotificationRspAddCaddraFile)[0].error(), nullptr);
    // The engine's downloads are slowed as soon as the commit is accepted, and the limit has to
    // stay until the upload ends.
    EXPECT_EQ(engine.downloadLimit, FZModularUpload::kUploadDownloadLimit);
    ASSERT_TRUE(waitRequests("upload", 1));
    EXPECT_EQ(requests("upload")[0]["sha1"], sha1Hex(bytes));
    EXPECT_EQ(requests("upload")[0]["problems"], json::array());
    // The first query goes out with the transfer.
    ASSERT_TRUE(waitFor(kFZNotificationRspQueryUploadStatus, 1));
    EXPECT_EQ(upload()->iStatus, 0);
    // The next only a second later.
    settle(0.3);
    // Time hasn't been advanced, so a second query here would mean that the pause is not kept.
    EXPECT_EQ(requests("query").size(), 1u);
    RunLoop::main().advance(1.0);
    ASSERT_TRUE(waitFor(kFZNotificationRspQueryUploadStatus, 2));
    EXPECT_EQ(upload()->iStatus, 2);
    RunLoop::main().advance(1.0);
    ASSERT_TRUE(waitFor(kFZNotificationRspQueryUploadStatus, 3));
    EXPECT_EQ(upload()->iStatus, 4);
    // The fake reports the cid as the SHA-1 in upper case, while sha1Hex gives lower case. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    EXPECT_EQ(upload()->strCid, [&] {
        std::string s = sha1Hex(bytes);
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }());
    // At state 4 the limit is lifted (-1) and the picture's bytes are released, so a finished
    // upload doesn't hold its memory.
    EXPECT_EQ(engine.downloadLimit, -1);
    EXPECT_TRUE(upload()->dData.empty());
    // Three more seconds would be enough for further queries. The count must stay at three, since
    // state 4 ends the polling.
    RunLoop::main().advance(3.0);
    settle(0.3);
    EXPECT_EQ(requests("query").size(), 3u);
    // Order of the platform requests.
    std::vector<std::string> commands;
    for (const json& r : requests()) commands.push_back(r["command"]);
    // The transfer and the first query go out together, in either order.
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 2),
              (std::vector<std::string>{"list", "addfile"}));
    // Only the tail is sorted, because the order of the transfer and the first query isn't fixed.
    // The list and the commit were compared in their real order just before.
    std::sort(commands.begin() + 2, commands.end());
    EXPECT_EQ(std::vector<std::string>(commands.begin() + 2, commands.end()),
              (std::vector<std::string>{"query", "query", "query", "upload"}));
    for (const json& r : requests()) EXPECT_EQ(r["problems"], json::array()) << r.dump();
    // The upload is reported before the list request because adding a file first fetches a fresh
    // list, and that fetch reports its own event.
    EXPECT_EQ(report->events, (std::vector<int64_t>{FZReportEventCaddraUpload, FZReportEventCaddraGetList}));
}

TEST_F(LogicCaddraTest, QuotaEdge) {
    FZCaddraSettings::setQuotaBytes(1000);
    struct Row {
        uint64_t used;
        bool sent;
    };
    // The limit is inclusive: 900 used plus 100 new bytes is exactly 1000 and is sent, while 901
    // plus 100 makes 1001 and is refused with -10.
    for (const Row& row : {Row{900, true}, Row{901, false}}) {
        SCOPED_TRACE(row.used);
        seen.clear();
        // The fake is started for the first row only and reconfigured for the next, so its request
        // log goes on growing. That is why the commits are counted before and after.
        if (!fake) startFake();
        setConfig(
            {{"nodes", json::array()}, {"used", row.used}, {"replies", {{"addfile", {{"body", {{"status", 500}}}}}}}});
        // The fake answers the commit with 500. The accepted row thus ends right after the commit,
        // and its 500 can't be confused with the logic's own -10.
        const size_t commits = requests("addfile").size();
        addFile(std::vector<uint8_t>(100, 1), "f.bin");
        ASSERT_TRUE(waitFor(kFZNotificationRspAddCaddraFile));
        const auto e = named(kFZNotificationRspAddCaddraFile)[0].error();
        ASSERT_NE(e, nullptr);
        if (row.sent) {
            EXPECT_EQ(e->code(), 500);
            EXPECT_EQ(requests("addfile").size(), commits + 1);
        } else {
            EXPECT_EQ(e->domain(), FZLogicErrorDomain);
            EXPECT_EQ(e->code(), -10);
            EXPECT_EQ(text(e), "网盘空间不足");
            settle(0.3);
            EXPECT_EQ(requests("addfile").size(), commits);
        }
    }
}

TEST_F(LogicCaddraTest, NameClashGetsTheTimeAndFailedListNamesDoNot) {
    // A fixed clock makes the added time predictable.
    FZLogicCaddra::setClockForTesting([] { return uint64_t{1700000000}; });
    startFake({{"nodes", {node("pic.jpg", 1, 100), node("broken.jpg", 1, 50, 3), node("noext", 1, 10)}},
               {"replies", {{"addfile", {{"body", {{"status", 500}}}}}}}});
    struct Row {
        std::string name, path;
    };
    // A name that exists in the list gets the time before its extension, or at the end if it has
    // none. broken.jpg has status 3 and sits in the failed list, which isn't searched for clashes,
    // so it keeps its name.
    for (const Row& row :
         {Row{"pic.jpg", "/pic_1700000000.jpg"}, Row{"broken.jpg", "/broken.jpg"}, Row{"noext", "/noext_1700000000"}}) {
        SCOPED_TRACE(row.name);
        seen.clear();
        const size_t before = requests("addfile").size();
        addFile({1, 2, 3}, row.name);
        ASSERT_TRUE(waitRequests("addfile", before + 1));
        const json body = json::parse(requests("addfile").back()["body"].get<std::string>());
        EXPECT_EQ(body["actions"][0]["path"], row.path);
        ASSERT_TRUE(waitFor(kFZNotificationRspAddCaddraFile));
    }
    // Only the last dot counts as the start of the extension: "a.b.c" splits into "a.b" and ".c",
    // and the 5 goes between them.
    EXPECT_EQ(FZLogicCaddra::renamedWithTime("a.b.c", 5), "a.b_5.c");
}

TEST_F(LogicCaddraTest, ListErrorDuringUploadIsPostedTwice) {
    startFake({{"nodes", json::array()}, {"replies", {{"list", {{"body", {{"status", 500}}}}}}}});
    addFile({1, 2, 3}, "a.jpg");
    ASSERT_TRUE(waitFor(kFZNotificationRspAddCaddraFile));
    // The upload begins with a list request, so its failure concerns two waiting parties: those
    // who show the list and those who wait for the upload. Each gets its own notification with the
    // same code.
    ASSERT_EQ(named(kFZNotificationRspGetCaddraFileList).size(), 1u);
    EXPECT_EQ(named(kFZNotificationRspGetCaddraFileList)[0].error()->code(), 500);
    EXPECT_EQ(named(kFZNotificationRspAddCaddraFile)[0].error()->code(), 500);
    EXPECT_EQ(text(named(kFZNotificationRspAddCaddraFile)[0].error()), "服务器内部错误");
    // A failed start has to release the bytes and mark the upload as cancelled, so that nothing
    // goes on working with the old picture.
    EXPECT_TRUE(upload()->dData.empty());
    EXPECT_TRUE(logic->bCaddraUploadCanceled);
}

TEST_F(LogicCaddraTest, CancelWhileTheListIsOnItsWaySendsNoCommit) {
    startFake({{"nodes", {node("a.txt", 1, 1)}}, {"replies", {{"list", {{"delay", 0.5}}}}}});
    addFile({1, 2, 3}, "a.jpg");
    // No run loop turns between the two calls and the list is delayed, so the cancel certainly
    // comes before the list reply.
    logic->reqCancelAddFile();
    ASSERT_EQ(named(kFZNotificationRspAddCaddraFile).size(), 1u);
    EXPECT_EQ(named(kFZNotificationRspAddCaddraFile)[0].error()->code(), -11);
    EXPECT_EQ(text(named(kFZNotificationRspAddCaddraFile)[0].error()), "用户取消该操作");
    ASSERT_TRUE(waitFor(kFZNotificationRspGetCaddraFileList));
    // The list still refreshes the lists.
    EXPECT_EQ(names(caddra()->marCaddraList), std::vector<std::string>{"a.txt"});
    settle(0.5);
    EXPECT_TRUE(requests("addfile").empty());
    EXPECT_TRUE(requests("cancel").empty());
    // The late list reply finds the upload cancelled: it must neither start a commit nor post a
    // second result for the same upload.
    EXPECT_EQ(named(kFZNotificationRspAddCaddraFile).size(), 1u);
}

TEST_F(LogicCaddraTest, CancelBeforeTheCommitReplySendsNoCancelCommand) {
    startFake({{"nodes", json::array()}, {"replies", {{"addfile", {{"delay", 1.0}}}}}});
    // What an earlier upload left in the record.
    upload()->strTransactionId = "earlier-tx";
    upload()->strNodeId = "earlier-node";
    addFile({1, 2, 3}, "a.jpg");
    ASSERT_TRUE(waitRequests("addfile", 1));
    logic->reqCancelAddFile();
    ASSERT_EQ(named(kFZNotificationRspAddCaddraFile).size(), 1u);
    EXPECT_EQ(named(kFZNotificationRspAddCaddraFile)[0].error()->code(), -11);
    // The commit reply comes and is ignored: no transfer, no query, no cancel.
    ASSERT_TRUE(waitUntil([&] { return upload()->strTransactionId == "tx1"; }, 60));
    settle(0.5);
    EXPECT_EQ(named(kFZNotificationRspAddCaddraFile).size(), 1u);
    EXPECT_TRUE(requests("cancel").empty());
    EXPECT_TRUE(requests("upload").empty());
    EXPECT_TRUE(requests("query").empty());
}

TEST_F(LogicCaddraTest, CancelDuringTheTransferCancelsThatTransaction) {
    // State 2 keeps the upload unfinished, so it is still running when it is cancelled.
    startFake({{"nodes", json::array()}, {"query_states", {2}}});
    addFile({1, 2, 3}, "a.jpg");
    // A successful notification means that the commit was answered, so the transaction and node
    // ids are known and the cancel command can name them.
    ASSERT_TRUE(waitFor(kFZNotificationRspAddCaddraFile));
    ASSERT_TRUE(waitRequests("query", 1));
    logic->reqCancelAddFile();
    ASSERT_TRUE(waitRequests("cancel", 1));
    const json body = json::parse(requests("cancel")[0]["body"].get<std::string>());
    EXPECT_EQ(body["transaction_id"], "tx1");
    EXPECT_EQ(body["nodeid"], "node1");
    EXPECT_EQ(engine.downloadLimit, -1);
}

// The request itself succeeds with 200 and only the action inside it fails. Its status has to
// reach the caller as the error, and the bytes must be released as after other failures.
TEST_F(LogicCaddraTest, CommitActionStatusesGiveTheirTexts) {
    startFake();
    struct Row {
        int status;
        std::string text;
    };
    for (const Row& row : {Row{201, "可使用空间不足"}, Row{103, "网盘端已存在同名文件"}}) {
        SCOPED_TRACE(row.status);
        seen.clear();
        setConfig({{"nodes", json::array()},
                   {"replies", {{"addfile", {{"body", {{"status", 200}, {"actions", {{{"status", row.status}}}}}}}}}}});
        addFile({1, 2, 3}, "a.jpg");
        ASSERT_TRUE(waitFor(kFZNotificationRspAddCaddraFile));
        const auto e = named(kFZNotificationRspAddCaddraFile)[0].error();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code(), row.status);
        EXPECT_EQ(text(e), row.text);
        EXPECT_TRUE(upload()->dData.empty());
    }
}

TEST_F(LogicCaddraTest, RemovalLowersTheUsedSpaceBeforeItsReply) {
    startWithList(
        {{"nodes", {node("a.txt", 100, 200), node("b.txt", 50, 100), node("bad.txt", 7, 50, 2)}}, {"used", 157}});
    // Rows count through both lists: 0 and 1 are the good entries, so row 2 is the first of the
    // failed list. Its 7 bytes come off the total, 157 - 7 = 150.
    logic->reqRemoveCaddraFile(Value(ValueArray{Value(2)}));  // the failed entry
    ASSERT_TRUE(waitFor(kFZNotificationRspRemoveCaddraFile));
    EXPECT_EQ(order(),
              (std::vector<std::string>{kFZNotificationRspCaddraUsedSpaceChange, kFZNotificationRspRemoveCaddraFile}));
    EXPECT_EQ(named(kFZNotificationRspRemoveCaddraFile)[0].error(), nullptr);
    EXPECT_EQ(caddra()->ullCloudUsedSpace, 150u);
    EXPECT_TRUE(caddra()->marFailedList.empty());
    EXPECT_EQ(json::parse(requests("rm")[0]["body"].get<std::string>())["actions"][0]["path"], "/bad.txt");
    seen.clear();
    // The same row now lies past the end, as two good entries and no failed ones are left. The
    // error is posted during the call and no second rm is sent.
    logic->reqRemoveCaddraFile(Value(ValueArray{Value(2)}));  // past both lists now
    ASSERT_EQ(named(kFZNotificationRspRemoveCaddraFile).size(), 1u);
    EXPECT_EQ(named(kFZNotificationRspRemoveCaddraFile)[0].error()->code(), -3);
    EXPECT_EQ(text(named(kFZNotificationRspRemoveCaddraFile)[0].error()), "没有找到该文件。");
    EXPECT_EQ(requests("rm").size(), 1u);
}

TEST_F(LogicCaddraTest, RefusedRemovalKeepsEverything) {
    startWithList({{"nodes", {node("full", 100, 200)}}, {"used", 100}});
    setConfig({{"nodes", {node("full", 100, 200)}},
               {"replies", {{"rm", {{"body", {{"status", 200}, {"actions", {{{"status", 105}}}}}}}}}}});
    logic->reqRemoveCaddraFile(Value(ValueArray{Value(0)}));
    ASSERT_TRUE(waitFor(kFZNotificationRspRemoveCaddraFile));
    const auto e = named(kFZNotificationRspRemoveCaddraFile)[0].error();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code(), 105);
    EXPECT_EQ(text(e), "目录不为空");
    // Entry and used space change only after the platform agrees. Lowering them when the request
    // is sent would leave them wrong after a refusal such as this one.
    EXPECT_EQ(caddra()->marCaddraList.size(), 1u);
    EXPECT_EQ(caddra()->ullCloudUsedSpace, 100u);
}

TEST_F(LogicCaddraTest, ListReplyBetweenRemovalAndItsReplyStillRemovesTheRightEntry) {
    startWithList({{"nodes", {node("a.txt", 100, 200), node("b.txt", 50, 100)}}, {"used", 150}});
    setConfig({{"nodes", {node("new.txt", 9, 900), node("a.txt", 100, 200), node("b.txt", 50, 100)}},
               {"used", 159},
               {"replies", {{"rm", {{"delay", 1.0}}}}}});
    // At this moment row 0 is a.txt. The delayed reply leaves room for a new list in which row 0
    // is new.txt, so removing by row number would take out the wrong entry.
    logic->reqRemoveCaddraFile(Value(ValueArray{Value(0)}));  // a.txt
    ASSERT_TRUE(waitRequests("rm", 1));
    logic->reqGetCaddraFileList(Value(ValueArray{Value("")}));
    ASSERT_TRUE(waitFor(kFZNotificationRspGetCaddraFileList));
    EXPECT_EQ(names(caddra()->marCaddraList), (std::vector<std::string>{"new.txt", "a.txt", "b.txt"}));
    ASSERT_TRUE(waitFor(kFZNotificationRspRemoveCaddraFile));
    EXPECT_EQ(names(caddra()->marCaddraList), (std::vector<std::string>{"new.txt", "b.txt"}));
    // The new list reported 159 bytes, and the 100 of a.txt are taken from that newer figure, not
    // from the 150 known when the removal began.
    EXPECT_EQ(caddra()->ullCloudUsedSpace, 59u);
    // Gone already: nothing is removed.
    seen.clear();
    auto gone = std::make_shared<FZCaddraCellData>();
    // The user data of a removal carries the row and the node id. No entry has this id, so row 0
    // must be left alone, yet the reply is still announced.
    logic->responseDeleteFile(nullptr, Value(ValueArray{Value(0), Value("n-vanished")}));
    EXPECT_EQ(names(caddra()->marCaddraList), (std::vector<std::string>{"new.txt", "b.txt"}));
    EXPECT_EQ(named(kFZNotificationRspRemoveCaddraFile).size(), 1u);
}

// ---- download to the phone (fake engine) ----

class CaddraDownloadTest : public LogicCaddraTest {
  protected:
    // With the local logic detached, rows in the local list come only from the download under
    // test. The next task id and the task information both use 41, so that the logic finds the
    // details of the task it has just created.
    void SetUp() override {
        LogicCaddraTest::SetUp();
        centre->setLocalLogic(nullptr);  // the local list is the test's
        qe_globalClassObject<FZLocalData>()->marTaskList.clear();
        engine.nextTaskId = 41;
        OZR_TASK_INFO info{};
        // Differs on purpose from the service's file name, so a test can see which of the two ends
        // up in the local row.
        std::snprintf(info.file_name, sizeof info.file_name, "%s", "engine-name.txt");
        std::snprintf(info.directory, sizeof info.directory, "%s", "/downloads");
        info.file_size = 10;
        engine.taskInfo[41] = info;
    }
    std::shared_ptr<NSError> download(int row) { return logic->reqDownloadCaddraFile(Value(ValueArray{Value(row)})); }
};

TEST_F(CaddraDownloadTest, StartsTheEngineTaskWithTheCookieAndAddsTheRow) {
    startWithList({{"nodes", {node("dir/a.txt", 10, 100), node("bad", 5, 50, 1)}}});
    EXPECT_EQ(download(0), nullptr);
    ASSERT_EQ(engine.createdTasks.size(), 1u);
    const auto& task = engine.createdTasks[0];
    // The directory part of "dir/a.txt" is dropped before the name is given to the engine, while
    // the local row below takes its name from the engine's task information.
    EXPECT_EQ(task.fileName, "a.txt");
    EXPECT_EQ(task.cookie, "Cookie: userid=" + std::to_string(caddra_test::kUserId) +
                               "; vumboid=VUMBO1; sessionid=SESSION42; jumpkey=JUMP7");
    EXPECT_EQ(named(kFZNotificationRspDownloadCaddraFile).size(), 1u);
    auto local = qe_globalClassObject<FZLocalData>();
    ASSERT_EQ(local->marTaskList.size(), 1u);
    EXPECT_EQ(local->marTaskList[0]->strTaskName, "engine-name.txt");
    EXPECT_EQ(local->iDownloadUnfinishedTaskCount(), 1);
    // A row in the failed part of the screen names nothing to download.
    const auto e = download(1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code(), -3);
    EXPECT_EQ(engine.createdTasks.size(), 1u);
}

TEST_F(CaddraDownloadTest, LocalNamesFromServiceNames) {
    FZLogicCaddra::setClockForTesting([] { return uint64_t{1600000000}; });
    json odd = node("x", 1, 10);
    struct Row {
        std::string name, local;
    };
    const std::string cid = node("x", 1, 10)["cid"];
    // Names that are empty, "." or ".." after the last slash can't serve as a file name and are
    // replaced by the cid. A name already in the local list gets the time: taken.txt becomes
    // taken_1600000000.txt.
    const std::vector<Row> rows = {{"a/b/c.mp4", "c.mp4"}, {"..", cid}, {"x/..", cid},
                                   {"x/.", cid},           {"", cid},   {"taken.txt", "taken_1600000000.txt"}};
    auto taken = std::make_shared<FZLocalCellData>();
    taken->strTaskName = "taken.txt";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json n = node("x", 1, 10);
        n["name"] = row.name;
        if (!fake) startFake();
        setConfig({{"nodes", {n}}});
        logic->reqGetCaddraFileList(Value(ValueArray{Value("")}));
        // The notifications aren't cleared between rows, so waiting for one would succeed at once.
        // A filled list is used as the sign instead, which is why it is emptied at the end of each
        // row.
        ASSERT_TRUE(waitUntil([&] { return !caddra()->marCaddraList.empty(); }));
        // Resets the local list to the one taken name, because a successful download adds a row
        // that could clash with a later name.
        qe_globalClassObject<FZLocalData>()->marTaskList = {taken};
        engine.createdTasks.clear();
        EXPECT_EQ(download(0), nullptr);
        ASSERT_EQ(engine.createdTasks.size(), 1u);
        EXPECT_EQ(engine.createdTasks[0].fileName, row.local);
        caddra()->marCaddraList.clear();
    }
}

TEST_F(CaddraDownloadTest, HeaderInjectionAndForeignHostsAreRefused) {
    startWithList({{"nodes", {node("a.txt", 10, 100)}}});
    struct Row {
        std::string what;
        std::function<void()> set;
    };
    auto user = qe_globalClassObject<FZUserData>();
    // The first three would change the Cookie header that is built from these values: a line break
    // starts a new header and a semicolon a new pair. The last two would send the cookie to a
    // foreign host.
    const std::vector<Row> rows = {
        {"session id with CR LF", [&] { user->strSessionid = "S\r\nX-Evil: 1"; }},
        {"jump key with a semicolon", [&] { user->strJunmkey = "J; admin=1"; }},
        {"drive id with LF", [&] { user->strVumboId = "V\n"; }},
        {"an address on another host", [&] { caddra()->marCaddraList[0]->strURL = "http://203.0.113.9/dl/x"; }},
        {"an address under a look-alike host",
         [&] { caddra()->marCaddraList[0]->strURL = "http://127.0.0.1.example.invalid/dl/x"; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string url = caddra()->marCaddraList[0]->strURL;
        // Good values are restored before the row spoils one of them, and the address is put back
        // at the end. Each refusal thus has a single cause.
        user->strSessionid = "SESSION42";
        user->strJunmkey = "JUMP7";
        user->strVumboId = "VUMBO1";
        row.set();
        const auto e = download(0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->domain(), FZLogicErrorDomain);
        EXPECT_EQ(e->code(), -1);
        EXPECT_TRUE(engine.createdTasks.empty());
        // Open (which sends no drive id) refuses the same way and sends nothing.
        seen.clear();
        // Opening doesn't put the drive id in its cookie, so a bad one gives it no reason to
        // refuse and the row is left out.
        if (row.what != "drive id with LF") {
            logic->reqOpenCaddraFile(Value(ValueArray{Value(0)}));
            ASSERT_EQ(named(kFZNotificationRspOpenCaddraFile).size(), 1u);
            EXPECT_EQ(named(kFZNotificationRspOpenCaddraFile)[0].error()->code(), -1);
        }
        caddra()->marCaddraList[0]->strURL = url;
    }
    settle(0.3);
    EXPECT_TRUE(requests("download").empty());
}

// ---- open through the cache ----

class CaddraOpenTest : public LogicCaddraTest {
  protected:
    void open(int row) { logic->reqOpenCaddraFile(Value(ValueArray{Value(row)})); }
};

TEST_F(CaddraOpenTest, CachedEntryPostsAtOnceWithoutALimit) {
    startWithList({{"nodes", {node("v.mp4", 10, 100)}}});
    const std::string cid = caddra()->marCaddraList[0]->strCid;
    // The cache index leads from a cid to a bare file name, and the logic adds the cache directory
    // itself. With this entry in place the open finishes during the call and never touches the
    // speed limit.
    qe_globalClassObject<FZBufferData>()->dicBufferFilePath[cid] = Value(cid + ".mp4");
    open(0);
    ASSERT_EQ(named(kFZNotificationRspOpenCaddraFile).size(), 1u);
    EXPECT_EQ(named(kFZNotificationRspOpenCaddraFile)[0].error(), nullptr);
    EXPECT_EQ(qe_globalClassObject<FZBufferData>()->strBufferFilePath, dir.file("buffer") + "/" + cid + ".mp4");
    EXPECT_EQ(engine.callCount("ozr_set_download_limit_speed"), 0u);
    EXPECT_EQ(qe_globalClassObject<FZPlayData>()->iPlayType, 1);
    EXPECT_EQ(qe_globalClassObject<FZPlayData>()->strVideoName, "v.mp4");
}

TEST_F(CaddraOpenTest, CacheIndexNamesThatAreNotCacheFilesAreFetchedAgain) {
    startWithList({{"nodes", {node("a.txt", 10, 100)}}});
    const std::string cid = caddra()->marCaddraList[0]->strCid;
    // An index entry with path parts would lead out of the cache directory. It has to be ignored
    // and the file fetched again under its cid and extension, which the path and the single
    // download below confirm.
    qe_globalClassObject<FZBufferData>()->dicBufferFilePath[cid] = Value("../../etc/passwd");
    open(0);
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenCaddraFile));
    EXPECT_EQ(named(kFZNotificationRspOpenCaddraFile)[0].error(), nullptr);
    EXPECT_EQ(qe_globalClassObject<FZBufferData>()->strBufferFilePath, dir.file("buffer") + "/" + cid + ".txt");
    EXPECT_EQ(requests("download").size(), 1u);
}

TEST_F(CaddraOpenTest, FetchHoldsTheLimitUntilItEnds) {
    startWithList({{"nodes", {node("a.txt", 10, 100)}}});
    open(0);
    // The limit is in force as soon as the call returns, before a byte has arrived, and is lifted
    // with the result.
    EXPECT_EQ(engine.downloadLimit, 10);
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenCaddraFile));
    EXPECT_EQ(named(kFZNotificationRspOpenCaddraFile)[0].error(), nullptr);
    EXPECT_EQ(engine.downloadLimit, -1);
    const std::string path = qe_globalClassObject<FZBufferData>()->strBufferFilePath;
    EXPECT_EQ(test_util::read_text(path), "content of n-a.txt");
    // The cache cookie went to the platform's host.
    const json fetch = requests("download")[0];
    std::vector<std::string> cookies;
    for (const auto& h : fetch["headers"])
        if (h[0] == "Cookie") cookies.push_back(h[1]);
    // The fetch into the cache has its own cookie form: no blanks, a closing semicolon and no
    // vumboid. It isn't the line that the engine gets for a download to the phone.
    EXPECT_EQ(cookies, std::vector<std::string>{"userid=" + std::to_string(caddra_test::kUserId) +
                                                ";sessionid=SESSION42;jumpkey=JUMP7;"});
}

TEST_F(CaddraOpenTest, FailedFetchGivesMinus12) {
    startWithList({{"nodes", {node("a.txt", 10, 100)}}});
    // The list has to load normally first; only then is the fake told to answer the download with
    // 404.
    setConfig({{"nodes", {node("a.txt", 10, 100)}}, {"replies", {{"download", {{"status", 404}}}}}});
    open(0);
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenCaddraFile));
    const auto e = named(kFZNotificationRspOpenCaddraFile)[0].error();
    ASSERT_NE(e, nullptr);
    // The HTTP status isn't passed on: the opener sees the logic's own -12. The limit has to be
    // lifted on this way out too.
    EXPECT_EQ(e->code(), -12);
    EXPECT_EQ(text(e), "下载到缓存失败");
    EXPECT_EQ(engine.downloadLimit, -1);
}

TEST_F(CaddraOpenTest, CancelLiftsTheLimitAndALateEndPostsNothing) {
    startWithList({{"nodes", {node("a.txt", 10, 100)}}});
    setConfig({{"nodes", {node("a.txt", 10, 100)}}, {"replies", {{"download", {{"delay", 1.0}}}}}});
    open(0);
    ASSERT_TRUE(waitRequests("download", 1));
    EXPECT_EQ(engine.downloadLimit, 10);
    // Cancelling posts -11 and lifts the limit during the call, without waiting for the fetch that
    // is still running.
    logic->reqCancelOpen();
    ASSERT_EQ(named(kFZNotificationRspOpenCaddraFile).size(), 1u);
    EXPECT_EQ(named(kFZNotificationRspOpenCaddraFile)[0].error()->code(), -11);
    EXPECT_EQ(engine.downloadLimit, -1);
    // A result that still comes is not reported.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspDownloadToBuffer, Value(),
                                                  manager->bufferModular.get());
    // Runs longer than the fake's delay of one second, so both the posted notification and the
    // real end of the fetch have had their chance to cause a second result.
    settle(1.5);
    EXPECT_EQ(named(kFZNotificationRspOpenCaddraFile).size(), 1u);
    EXPECT_EQ(engine.downloadLimit, -1);
}

TEST_F(CaddraOpenTest, AnUploadsHoldOutlivesTheOpen) {
    startWithList({{"nodes", {node("a.txt", 10, 100)}}});
    // The limit is held per owner. The open adds a hold of its own and gives back only that one,
    // so the engine stays at 10 until the upload releases its hold too and -1 returns.
    manager->holdDownloadLimit(FZModularUpload::kLimitOwner, FZModularUpload::kUploadDownloadLimit);
    open(0);
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenCaddraFile));
    EXPECT_EQ(engine.downloadLimit, 10);
    manager->releaseDownloadLimit(FZModularUpload::kLimitOwner);
    EXPECT_EQ(engine.downloadLimit, -1);
}

TEST_F(CaddraOpenTest, RowsAndArguments) {
    startWithList({{"nodes", {node("a.txt", 10, 100), node("bad.txt", 1, 10, 4)}}});
    // Three ways to name no entry: no argument at all (-1), a row that belongs to the failed list
    // and a negative row (both -3). Each is answered during the call, and none may touch the speed
    // limit.
    logic->reqOpenCaddraFile(Value(ValueArray{}));
    open(1);  // the failed part
    open(-1);
    const auto opens = named(kFZNotificationRspOpenCaddraFile);
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[0].error()->code(), -1);
    EXPECT_EQ(text(opens[0].error()), "参数太少");
    EXPECT_EQ(opens[1].error()->code(), -3);
    EXPECT_EQ(opens[2].error()->code(), -3);
    EXPECT_EQ(engine.callCount("ozr_set_download_limit_speed"), 0u);
}

}  // namespace
