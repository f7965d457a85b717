// Creation, maintenance, sub-files and retrieval of the offline-space logic
// against the fake engine: what each link kind hands the engine, cut names,
// the reply paths with their notification order, batches, the user-data
// handles on every path, unreadable records and refused requests.
#include <gtest/gtest.h>

#include <filesystem>

#include "account/FZLogicAuthority.h"
#include "app/fakes/fake_ozr.h"
#include "common/test_util.h"
#include "core/FZAppData.h"
#include "core/FZDetectData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZModularDownload_test_hooks.h"
#include "core/FZModularManager.h"
#include "core/FZOzr.h"
#include "core/FZThumbnailData.h"
#include "core/QECommonKits_FZ.h"
#include "offline_test_support.h"
#include "ozr_status.h"

namespace {

using offline_test::OfflineTest;
using offline_test::ostrelTask;

// Grants the offline-space right until a test sets allowed to false, which lets one fixture check
// both the refusal and the normal path.
class Rights : public FZLogicAuthority {
  public:
    bool ostrelAuthority() override { return allowed; }
    bool allowed = true;
};

// 2 to the power of 40 bytes, whatever the test machine really has free. The 64-bit one matters,
// as an int cannot be shifted by 40.
uint64_t plentyOfDisk() { return uint64_t{1} << 40; }

// Wraps an address between "AA" and "ZZ" before the base64 step, the form from which the logic has
// to recover a magnet link.
std::string kelvash(const std::string& inner) {
    const std::string wrapped = "AA" + inner + "ZZ";
    return "kelvash://" + QECommonKits_FZ::base64Encode(std::vector<uint8_t>(wrapped.begin(), wrapped.end()));
}

// Fixture that plays both sides by hand. A request is recorded by the fake engine within the call,
// the test then fires the reply record, and the logic posts its notification later, so tests wait
// for it. Refusals are posted inside the call. The engine's cached tasks have to be set up before
// a reply is fired, because the logic reads the rows from there.
class OstrelTasksFakeTest : public OfflineTest {
  protected:
    void SetUp() override {
        OfflineTest::SetUp();
        rights = std::make_shared<Rights>();
        centre->setAuthorityLogic(rights);
        manager = std::make_shared<FZModularManager>();
        FZSupportCore::shareSupportCore()->setModularManager(manager);
        FZModularDownload_setFreeDiskSpaceSource(plentyOfDisk);
        qe_globalClassObject<FZAppData>()->strBufferPath = dir.path() + "/buffer";
        // Each open request holds one user-data block. Tests compare with this start figure to
        // show that replies, refusals and cancellations give the block back.
        handlesBefore = FZOzrHandleCount();
        observe({kFZNotificationRspCreatOstrelTask, kFZNotificationRspCreatMutiOstrelTask,
                 kFZNotificationRspDeleteOstrelTask, kFZNotificationRspDelayOstrelTask,
                 kFZNotificationRspReCreateOstrelTask, kFZNotificationRspOpenBt, kFZNotificationRspGetVodUrlForDownload,
                 kFZNotificationRspDownloadTask});
    }
    void TearDown() override {
        FZModularDownload_setFreeDiskSpaceSource(nullptr);
        OfflineTest::TearDown();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& s : seen) out.push_back(s.name);
        return out;
    }
    // A reply record of a creation.
    static OZR_OSTREL_CREATE_RESULT created(uint64_t id, int32_t result = 0, uint64_t size = 100) {
        // Zeroed first, so fields not named here are 0. With the defaults 6000 of the 10000 bytes
        // are in use. A result other than 0 makes it a failed reply whose number becomes the error
        // code.
        OZR_OSTREL_CREATE_RESULT r{};
        r.result = result;
        r.task_id = id;
        r.size = size;
        r.total_space = 10000;
        r.available_space = 4000;
        r.state = 2;
        return r;
    }
    static OZR_OSTREL_ACTION_RESULT action(int32_t result = 0) {
        OZR_OSTREL_ACTION_RESULT r{};
        r.result = result;
        return r;
    }
    static OZR_OSTREL_BT_FILE_INFO subFile(uint64_t id, uint32_t state, const std::string& name, uint32_t index) {
        OZR_OSTREL_BT_FILE_INFO f;
        // The zeroes also end the name: the copy below takes at most one byte less than the field
        // holds, so a terminator is left however long the name is. An empty name stays an empty
        // string.
        std::memset(&f, 0, sizeof f);
        f.file_id = id;
        f.state = state;
        std::memcpy(f.name, name.data(), std::min(name.size(), sizeof f.name - 1));
        f.size = 1000 + id;
        f.file_index = index;
        // Only the first byte is set, which is enough for the test to find "AB" at the start of
        // the row's hex text.
        f.gcid[0] = 0xAB;
        std::snprintf(f.download_url, sizeof f.download_url, "http://127.0.0.1/sub/%llu",
                      static_cast<unsigned long long>(id));
        return f;
    }
    // Puts the rows of the engine's cache into marOstrelList.
    void showTasks(std::vector<OZR_OSTREL_TASK_INFO> tasks) {
        // The list comes in by value, so showTasks(engine.ostrelTasks) works too: the copy is made
        // before the fake's own list is replaced. The reload returns nullptr when there was no
        // error.
        engine.ostrelTasks = std::move(tasks);
        ASSERT_EQ(ostrel->reloadOstrelTask(FZOstrelMaskAll, data()->marOstrelList), nullptr);
    }

    test_util::TempDir dir;
    FakeOzr engine;
    std::shared_ptr<Rights> rights;
    std::shared_ptr<FZModularManager> manager;
    size_t handlesBefore = 0;
};

// ---- creation ----

TEST_F(OstrelTasksFakeTest, EachKindOfLinkReachesItsCreation) {
    const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=m.iso";
    const std::string ed2k = "ed2k://|file|e.avi|1000|0123456789ABCDEF0123456789ABCDEF|/";
    std::string longName;
    for (int i = 0; i < 200; ++i) longName += "中";  // 600 bytes
    // 17 bytes of address, 1100 letters and ".mp4" make 1121 bytes, so the link has to be cut. The
    // engine is expected to get the first 1023.
    const std::string longLink = "http://127.0.0.1/" + std::string(1100, 'a') + ".mp4";
    struct Case {
        std::string name, link, entry, handedLink, handedName;
    } cases[] = {
        {"a.mp4", "http://127.0.0.1/a.mp4", "ozr_ostrel_create_task", "http://127.0.0.1/a.mp4", "a.mp4"},
        {"f.zip", "ftp://127.0.0.1/f.zip", "ozr_ostrel_create_task", "ftp://127.0.0.1/f.zip", "f.zip"},
        {"e.avi", ed2k, "ozr_ostrel_create_task", ed2k, "e.avi"},
        {"m", magnet, "ozr_ostrel_create_bt_task", magnet, "m"},
        {"s.mp4", "https://127.0.0.1/s.mp4", "ozr_ostrel_create_task", "https://127.0.0.1/s.mp4", "s.mp4"},
        // a wrapped magnet link is handed on unwrapped; a wrapped plain
        // address stays wrapped (the plain creation takes that form)
        {"w", kelvash(magnet), "ozr_ostrel_create_bt_task", magnet, "w"},
        {"p", kelvash("http://127.0.0.1/p.mp4"), "ozr_ostrel_create_task", kelvash("http://127.0.0.1/p.mp4"), "p"},
        {"未知文件名", "http://127.0.0.1/dir/film.mkv", "ozr_ostrel_create_task", "http://127.0.0.1/dir/film.mkv",
         "film.mkv"},
        {longName, longLink, "ozr_ostrel_create_task", longLink.substr(0, 1023), longName.substr(0, 510)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link.substr(0, 60));
        // The count has to rise by exactly one right after the call. That shows the request was
        // made inside the call and that no link kind causes a second one.
        const size_t before = engine.ostrelRequests.size();
        EXPECT_TRUE(ostrel->reqCreateOstrelTaskByParam(Value(ValueArray{Value(c.name), Value(c.link)})));
        ASSERT_EQ(engine.ostrelRequests.size(), before + 1);
        const FakeOzr::OstrelRequest& r = engine.ostrelRequests.back();
        EXPECT_EQ(r.function, c.entry);
        EXPECT_EQ(r.link, c.handedLink);
        EXPECT_EQ(r.name, c.handedName);
        // The action id the engine gave out is kept in the report data, so later statistics can be
        // tied to the request.
        EXPECT_EQ(qe_globalClassObject<FZReportData>()->uActionId, r.actionId);
    }
    // no name can be taken from the link: the task keeps "未知文件名"
    engine.setStatus("ozr_parse_link_name", 102444);
    EXPECT_TRUE(
        ostrel->reqCreateOstrelTaskByParam(Value(ValueArray{Value("未知文件名"), Value("http://127.0.0.1/x")})));
    EXPECT_EQ(engine.ostrelRequests.back().name, "未知文件名");
    // the cut names end on a whole character
    EXPECT_EQ(FZLogicOstrel::cutUtf8(longName, 511).size(), 510u);
    EXPECT_EQ(FZLogicOstrel::cutUtf8("ab中", 3), "ab");
    EXPECT_EQ(FZLogicOstrel::cutUtf8("ab中", 5), "ab中");
    // One statistics event for each accepted creation: the nine cases of the table and the one
    // after the loop. Nothing is posted, as no reply has been fired yet.
    EXPECT_EQ(report->events.size(), std::size(cases) + 1);
    EXPECT_TRUE(seen.empty());
}

TEST_F(OstrelTasksFakeTest, RefusalsArePostedAtOnce) {
    // no right: the message, -24, the engine never asked
    rights->allowed = false;
    EXPECT_FALSE(ostrel->reqCreateOstrelTaskByParam(Value(ValueArray{Value("a"), Value("http://127.0.0.1/a.mp4")})));
    ostrel->reqCreateMutiOstrelTaskByParam(Value(ValueArray{Value("http://127.0.0.1/a.mp4")}));
    // Both calls have posted by the time they return, so the test reads seen without waiting. The
    // batch is refused as a whole, with one error under its own notification and none for its
    // element.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, kFZNotificationRspCreatOstrelTask);
    EXPECT_EQ(seen[0].error()->domain(), FZLogicErrorDomain);
    EXPECT_EQ(seen[0].error()->code(), -24);
    EXPECT_EQ(seen[0].error()->localizedDescription(), "创建离线任务失败!");
    EXPECT_EQ(seen[1].name, kFZNotificationRspCreatMutiOstrelTask);
    EXPECT_EQ(seen[1].error()->code(), -24);
    EXPECT_TRUE(engine.ostrelRequests.empty());
    rights->allowed = true;
    seen.clear();

    // the engine's codes: the same task, another failure; bad parameters
    engine.setStatus("ozr_ostrel_create_task", 102409);
    EXPECT_FALSE(ostrel->reqCreateOstrelTaskByParam(Value(ValueArray{Value("a"), Value("http://127.0.0.1/a.mp4")})));
    engine.setStatus("ozr_ostrel_create_bt_task", 1726);
    EXPECT_FALSE(ostrel->reqCreateOstrelTaskByParam(
        Value(ValueArray{Value("m"), Value("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567")})));
    // A parameter that is not a pair of name and link is turned down by the logic itself: first an
    // array with one element, then a number. The report data still holds 1726 at the end, so these
    // two refusals leave lResult alone.
    EXPECT_FALSE(ostrel->reqCreateOstrelTaskByParam(Value(ValueArray{Value("only a name")})));
    EXPECT_FALSE(ostrel->reqCreateOstrelTaskByParam(Value(42)));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].error()->domain(), FZOzrErrorDomain);
    EXPECT_EQ(seen[0].error()->code(), 102409);
    EXPECT_EQ(seen[0].error()->localizedDescription(), "该任务已经添加至离线空间!");
    EXPECT_EQ(seen[1].error()->code(), 1726);
    EXPECT_EQ(seen[1].error()->localizedDescription(), "创建离线任务失败!");
    EXPECT_EQ(seen[2].error()->code(), FZLogicErrorBadArgument);
    EXPECT_EQ(seen[3].error()->code(), FZLogicErrorBadArgument);
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->lResult, 1726);
}

TEST_F(OstrelTasksFakeTest, SingleReplyAddsTheRowFirstAndPostsInOrder) {
    showTasks({ostrelTask(1, 8, "old.mp4")});
    data()->ullOstrelUsedSpace = 123;
    ASSERT_TRUE(ostrel->reqCreateOstrelTaskByParam(Value(ValueArray{Value("n.mp4"), Value("http://127.0.0.1/n.mp4")})));
    // The new task has to be in the engine's cache before the reply is fired, because the reply
    // carries only the id 55 and the row is read from the cache by it.
    engine.ostrelTasks.push_back(ostrelTask(55, 2, "n.mp4"));
    ASSERT_TRUE(engine.fireOstrelCreate("ozr_ostrel_create_task", created(55)));
    ASSERT_TRUE(waitFor(kFZNotificationRspCreatOstrelTask));
    EXPECT_EQ(names(), (std::vector<std::string>{kFZNotificationOstrelSpaceChanged, kFZNotificationRspRefreshOstrel,
                                                 kFZNotificationRspCreatOstrelTask}));
    EXPECT_TRUE(seen.back().parameter.isNil());
    EXPECT_EQ(ids(data()->marOstrelList), (std::vector<uint64_t>{55, 1}));
    EXPECT_EQ(data()->ullOstrelTotalSpace, 10000u);
    // the available space differs from the used figure: the new size is taken off it
    EXPECT_EQ(data()->ullOstrelUsedSpace, 10000u - (4000u - 100u));
    EXPECT_EQ(qe_globalClassObject<FZDetectData>()->ullOstrelTaskIdCreated, 55u);
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->ullOstrelTaskId, 55u);

    // a failed reply: its own text, no row
    seen.clear();
    ASSERT_TRUE(ostrel->reqCreateOstrelTaskByParam(Value(ValueArray{Value("x.mp4"), Value("http://127.0.0.1/x.mp4")})));
    // A failed creation posts only its reply, with neither a space nor a refresh notification, and
    // the list keeps its two rows.
    ASSERT_TRUE(engine.fireOstrelCreate("ozr_ostrel_create_task", created(0, 28)));
    ASSERT_TRUE(waitFor(kFZNotificationRspCreatOstrelTask));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].error()->code(), 28);
    EXPECT_EQ(seen[0].error()->localizedDescription(), "创建任务失败");
    EXPECT_EQ(data()->marOstrelList.size(), 2u);

    // a BitTorrent task asks for its current record
    engine.ostrelTasks.push_back(ostrelTask(77, 2, "bt", 5));
    ASSERT_TRUE(ostrel->reqCreateOstrelTaskByParam(
        Value(ValueArray{Value("bt"), Value("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567")})));
    ASSERT_TRUE(engine.fireOstrelCreate("ozr_ostrel_create_bt_task", created(77)));
    ASSERT_TRUE(waitFor(kFZNotificationRspCreatOstrelTask, 2));
    // One call in all, so the plain creation of task 55 did not ask. The row of task 77 is already
    // in front although no answer to this query was ever fired.
    EXPECT_EQ(engine.callCount("ozr_ostrel_batch_query_task_info"), 1u);
    EXPECT_EQ(data()->marOstrelList.front()->ullTaskId, 77u);
}

TEST_F(OstrelTasksFakeTest, BatchesCountEveryElement) {
    // empty: ends at once with nil and zero counters
    ostrel->reqCreateMutiOstrelTaskByParam(Value(ValueArray{}));
    ASSERT_EQ(names(), std::vector<std::string>{kFZNotificationRspCreatMutiOstrelTask});
    EXPECT_TRUE(seen[0].parameter.isNil());
    EXPECT_FALSE(ostrel->bCreatMutiTask);
    EXPECT_EQ(data()->uMutiTaskCount, 0u);

    // every element refused at once: each refusal posted, then nil
    seen.clear();
    engine.setStatus("ozr_ostrel_create_task", 1726);
    // The number 7 is neither an address nor a pair. It counts as failed but posts nothing of its
    // own, which is why three failures go with only two single notifications.
    ostrel->reqCreateMutiOstrelTaskByParam(Value(ValueArray{
        Value("http://127.0.0.1/a.mp4"), Value(7), Value(ValueArray{Value("b"), Value("http://127.0.0.1/b")})}));
    EXPECT_EQ(names(), (std::vector<std::string>{kFZNotificationRspCreatOstrelTask, kFZNotificationRspCreatOstrelTask,
                                                 kFZNotificationRspCreatMutiOstrelTask}));
    EXPECT_TRUE(seen.back().parameter.isNil());
    EXPECT_EQ(data()->uMutiTaskCount, 3u);
    EXPECT_EQ(data()->uMutiTaskFailedCount, 3u);
    engine.setStatus("ozr_ostrel_create_task", 0);

    // plain strings get the name "NULL"; the batch ends with its replies
    seen.clear();
    const size_t before = engine.ostrelRequests.size();
    ostrel->reqCreateMutiOstrelTaskByParam(
        Value(ValueArray{Value("http://127.0.0.1/1.mp4"), Value("http://127.0.0.1/2.mp4")}));
    ASSERT_EQ(engine.ostrelRequests.size(), before + 2);
    EXPECT_EQ(engine.ostrelRequests[before].name, "NULL");
    EXPECT_EQ(engine.ostrelRequests[before + 1].name, "NULL");
    // The flag stays set as long as replies are outstanding. It makes a reply count towards the
    // batch, and it is cleared when the last one is in.
    EXPECT_TRUE(ostrel->bCreatMutiTask);
    engine.ostrelTasks = {ostrelTask(11, 2, "NULL")};
    // the replies come in any order; one fails
    ASSERT_TRUE(engine.fireOstrelCreate("ozr_ostrel_create_task", created(11)));
    // The fake answers the newest recorded request of that name. Dropping it makes the next call
    // answer the one before, so the second element is answered first and the first one then fails.
    engine.ostrelRequests.pop_back();
    ASSERT_TRUE(engine.fireOstrelCreate("ozr_ostrel_create_task", created(0, 9)));
    ASSERT_TRUE(waitFor(kFZNotificationRspCreatMutiOstrelTask));
    // Within a batch the replies post no single notification, not even the failed one; it shows
    // only in the counters. Space and refresh come from the one task that was created.
    EXPECT_EQ(names(), (std::vector<std::string>{kFZNotificationOstrelSpaceChanged, kFZNotificationRspRefreshOstrel,
                                                 kFZNotificationRspCreatMutiOstrelTask}));
    EXPECT_EQ(data()->uMutiTaskCount, 2u);
    EXPECT_EQ(data()->uMutiTaskSuccessfulCount, 1u);
    EXPECT_EQ(data()->uMutiTaskFailedCount, 1u);
    EXPECT_FALSE(ostrel->bCreatMutiTask);
}

TEST_F(OstrelTasksFakeTest, TorrentRecordsAnswerByTheEnginesCache) {
    // Fills the hash with the bytes A0 to B3, so each position is different and a shifted or
    // shortened hash would be noticed.
    for (int i = 0; i < 20; ++i) engine.torrentInfoHash[i] = static_cast<uint8_t>(0xA0 + i);
    const std::string url = "http://127.0.0.1/t.torrent";
    EXPECT_FALSE(ostrel->isBtTorrentUrlInOstrel(url));
    // Opens the torrent, reads its info hash and stores the hex text in the user defaults under
    // the MD5 of the address. The torrent must be closed again afterwards, which openTorrents()
    // checks.
    ostrel->recordBtTorrentUrl(url, dir.file("t.torrent"));
    const std::string hex = QECommonKits_FZ::hexStringFromBytes(engine.torrentInfoHash, 20);
    const ValueDictionary stored = NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZOstrelBtUrlRecordsKey);
    ASSERT_EQ(stored.count(QECommonKits_FZ::md5Encode(url)), 1u);
    EXPECT_EQ(stored.at(QECommonKits_FZ::md5Encode(url)).stringValue(), hex);
    EXPECT_EQ(engine.openTorrents(), 0);
    // The answer needs two things: a stored hash for the address and a task with that hash in the
    // engine's cache. The record alone gives false, and it turns true once the cache maps the hash
    // to task 900.
    EXPECT_FALSE(ostrel->isBtTorrentUrlInOstrel(url));  // no such task in the cache
    engine.ostrelTaskIds[hex] = 900;
    EXPECT_TRUE(ostrel->isBtTorrentUrlInOstrel(url));
    EXPECT_EQ(engine.calls().back(), "ozr_ostrel_get_task_id_by_url(1," + hex + ")");
    // an unreadable torrent changes nothing but writes the records back
    engine.setStatus("ozr_open_torrent", 15360);
    ostrel->recordBtTorrentUrl("http://127.0.0.1/other.torrent", dir.file("none"));
    // Still the one record of the first address: the torrent that could not be opened neither
    // added an entry nor removed the old one.
    EXPECT_EQ(NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZOstrelBtUrlRecordsKey).size(), 1u);
    ostrel->clearBtTorrentUrlRecords();
    EXPECT_FALSE(ostrel->isBtTorrentUrlInOstrel(url));
    // the local path of an address is its MD5 in the torrent folder
    EXPECT_EQ(
        FZLogicOstrel::torrentPathForUrl("http://127.0.0.1/../x.torrent"),
        dir.path() + "/buffer/torrent/" + QECommonKits_FZ::md5Encode("http://127.0.0.1/../x.torrent") + ".torrent");
}

// ---- maintenance ----

TEST_F(OstrelTasksFakeTest, DeletionGivesBackTheSizeOfAKeptTask) {
    OZR_OSTREL_TASK_INFO kept = ostrelTask(1, 8, "kept.mp4");
    kept.size = 300;
    OZR_OSTREL_TASK_INFO big = ostrelTask(2, 8, "big.mp4");
    big.size = 5000;
    OZR_OSTREL_TASK_INFO expired = ostrelTask(3, 32, "old.mp4");
    expired.size = 700;
    showTasks({kept, big, expired});

    // Three rows have the indexes 0 to 2, so 3 is the first index past the end. The refusal is
    // posted inside the call.
    ostrel->reqDeleteOstrelTask(3, false);  // the row count
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].error()->code(), FZLogicErrorNotFound);
    EXPECT_EQ(seen[0].error()->localizedDescription(), "没有找到该文件。");

    // The cases build on each other, since each one deletes its row. Row 2 goes first, which
    // leaves tasks 1 and 2; deleting row 0 then moves task 2 up to row 0 for the last case.
    struct Case {
        uint32_t row;
        uint64_t id;
        const char* entry;
        uint64_t usedBefore, usedAfter;
    } cases[] = {
        {2, 3, "ozr_ostrel_delete_overdue_tasks", 1000, 1000},  // expired: gives back 0
        {0, 1, "ozr_ostrel_delete_tasks", 1000, 700},
        {0, 2, "ozr_ostrel_delete_tasks", 1000, 0},  // larger than the used figure
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        seen.clear();
        data()->ullOstrelUsedSpace = c.usedBefore;
        ostrel->reqDeleteOstrelTask(c.row, false);
        // The row's state selects the engine call: the expired task with state 32 goes to the
        // overdue deletion, the others to the plain one.
        ASSERT_TRUE(engine.lastOstrelRequest(c.entry));
        EXPECT_EQ(engine.lastOstrelRequest(c.entry)->taskId, c.id);
        EXPECT_EQ(ostrel->uOstrelActionId, engine.lastOstrelRequest(c.entry)->actionId);
        EXPECT_EQ(report->events.back().event, 17);
        EXPECT_EQ(FZOzrHandleCount(), handlesBefore + 1);
        // The task is taken out of the fake's cache before the reply is fired, so that rows read
        // from the cache afterwards no longer contain it.
        std::erase_if(engine.ostrelTasks, [&](const OZR_OSTREL_TASK_INFO& t) { return t.task_id == c.id; });
        ASSERT_TRUE(engine.fireOstrelAction(c.entry, action()));
        ASSERT_TRUE(waitFor(kFZNotificationRspDeleteOstrelTask));
        EXPECT_EQ(names(),
                  (std::vector<std::string>{kFZNotificationOstrelSpaceChanged, kFZNotificationRspDeleteOstrelTask}));
        EXPECT_EQ(data()->ullOstrelUsedSpace, c.usedAfter);
        EXPECT_EQ(ostrel->uOstrelActionId, 0u);
        EXPECT_EQ(FZOzrHandleCount(), handlesBefore);
        // Loads the rows again from what is left, so the next case starts with matching indexes.
        showTasks(engine.ostrelTasks);
    }
    EXPECT_TRUE(data()->marOstrelList.empty());

    // refused and failed deletions leave rows and figures
    showTasks({kept});
    seen.clear();
    data()->ullOstrelUsedSpace = 1000;
    // The first deletion is refused inside the call, the second is accepted and fails with its
    // reply. That fixes the order of the two errors, 1726 and then 500, and neither may touch the
    // 1000 bytes in use.
    engine.setStatus("ozr_ostrel_delete_tasks", 1726);
    ostrel->reqDeleteOstrelTask(0, false);
    engine.setStatus("ozr_ostrel_delete_tasks", 0);
    ostrel->reqDeleteOstrelTask(0, false);
    ASSERT_TRUE(engine.fireOstrelAction("ozr_ostrel_delete_tasks", action(500)));
    ASSERT_TRUE(waitFor(kFZNotificationRspDeleteOstrelTask, 2));
    EXPECT_EQ(seen[0].error()->code(), 1726);
    EXPECT_EQ(seen[1].error()->code(), 500);
    EXPECT_EQ(seen[1].error()->localizedDescription(), "删除离线任务失败");
    EXPECT_EQ(data()->ullOstrelUsedSpace, 1000u);
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore);
}

TEST_F(OstrelTasksFakeTest, RenewalRefreshesTheRowItNamed) {
    OZR_OSTREL_TASK_INFO bt = ostrelTask(40, 8, "bt", 5);
    showTasks({bt});
    // Two sub-file rows, of which only the second has an id the engine knows. If the logic used
    // the index on the main list or took the wrong row, the id 41 would not reach the engine.
    data()->marSubFileList = {std::make_shared<FZOstrelCellData>(), std::make_shared<FZOstrelCellData>()};
    data()->marSubFileList[1]->ullTaskId = 41;
    OZR_OSTREL_TASK_INFO sub = ostrelTask(41, 8, "renewed.mkv", 6);
    sub.days_left = 9;
    engine.ostrelTasks.push_back(sub);

    // The second argument true makes the index refer to marSubFileList. The reply then has to
    // refresh that same row, reading the new name and the 9 days left from the engine's record of
    // task 41.
    ostrel->reqDelayOstrelTask(1, true);
    EXPECT_EQ(engine.lastOstrelRequest("ozr_ostrel_delay_task")->taskId, 41u);
    EXPECT_EQ(report->events.back().event, 19);
    ASSERT_TRUE(engine.fireOstrelAction("ozr_ostrel_delay_task", action()));
    ASSERT_TRUE(waitFor(kFZNotificationRspDelayOstrelTask));
    EXPECT_TRUE(seen.back().parameter.isNil());
    EXPECT_EQ(data()->marSubFileList[1]->strTaskName, "renewed.mkv");
    EXPECT_EQ(data()->marSubFileList[1]->uLeftDays, 9u);
    EXPECT_TRUE(data()->marSubFileList[1]->bIsBt);
    EXPECT_EQ(ostrel->uOstrelActionId, 0u);

    // a failed renewal, then a renewed row that cannot be read
    ostrel->reqDelayOstrelTask(0, false);
    ASSERT_TRUE(engine.fireOstrelAction("ozr_ostrel_delay_task", action(3)));
    // The renewal itself succeeds here, but the record of task 40 can no longer be read. The reply
    // therefore carries the engine's code in the logic's own error domain.
    engine.ostrelTaskInfoStatus[40] = OZR_ERR_NOT_FOUND;
    ostrel->reqDelayOstrelTask(0, false);
    ASSERT_TRUE(engine.fireOstrelAction("ozr_ostrel_delay_task", action()));
    // Row 5 does not exist, and its error is posted inside the call. The two replies fired earlier
    // are posted only once the test waits, so they come after it, at positions 2 and 3 behind the
    // sub-file's reply at 0.
    ostrel->reqDelayOstrelTask(5, false);
    ASSERT_TRUE(waitFor(kFZNotificationRspDelayOstrelTask, 4));
    const auto replies = named(kFZNotificationRspDelayOstrelTask);
    // the missing row is posted at once, before the replies
    EXPECT_EQ(replies[1].error()->code(), FZLogicErrorNotFound);
    EXPECT_EQ(replies[2].error()->code(), 3);
    EXPECT_EQ(replies[2].error()->localizedDescription(), "续期离线任务失败");
    EXPECT_EQ(replies[3].error()->domain(), FZLogicErrorDomain);
    EXPECT_EQ(replies[3].error()->code(), OZR_ERR_NOT_FOUND);
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore);
}

TEST_F(OstrelTasksFakeTest, ReCreationRemovesTheOldTaskAndEndsWithNil) {
    showTasks({ostrelTask(60, 32, "old.mp4")});
    ostrel->reqReCreateOstrelTask(0, false);
    EXPECT_EQ(report->events.back().event, 21);
    // Kept to show that the restart reply does not clear the id: the operation is not over until
    // the old task's removal has been answered as well.
    const uint32_t restartAction = ostrel->uOstrelActionId;
    EXPECT_NE(restartAction, 0u);
    ASSERT_TRUE(engine.fireOstrelCreate("ozr_ostrel_restart_task", created(61)));
    ASSERT_TRUE(waitUntil([&] { return engine.lastOstrelRequest("ozr_ostrel_delete_overdue_tasks").has_value(); }));
    EXPECT_EQ(engine.lastOstrelRequest("ozr_ostrel_delete_overdue_tasks")->taskId, 60u);
    // The removal carries no user data of its own, unlike an ordinary deletion, so its reply has
    // no block to release.
    EXPECT_EQ(engine.lastOstrelRequest("ozr_ostrel_delete_overdue_tasks")->userData, nullptr);
    EXPECT_EQ(ostrel->uOstrelActionId, restartAction) << "the restart reply leaves the action id";
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->ullOstrelTaskId, 61u);
    // the old task's removal fails: still nil
    ASSERT_TRUE(engine.fireOstrelAction("ozr_ostrel_delete_overdue_tasks", action(500)));
    ASSERT_TRUE(waitFor(kFZNotificationRspReCreateOstrelTask));
    EXPECT_TRUE(seen.back().parameter.isNil());
    EXPECT_EQ(ostrel->uOstrelActionId, 0u);

    // the removal refused at once: nil at once; a failed restart: its error
    engine.setStatus("ozr_ostrel_delete_overdue_tasks", 1726);
    // Row 0 is still the expired task 60, since re-creating it did not take it out of the list.
    // This is why the same call can be repeated through the rest of the test.
    ostrel->reqReCreateOstrelTask(0, false);
    ASSERT_TRUE(engine.fireOstrelCreate("ozr_ostrel_restart_task", created(62)));
    ASSERT_TRUE(waitFor(kFZNotificationRspReCreateOstrelTask, 2));
    EXPECT_TRUE(seen.back().parameter.isNil());
    ostrel->reqReCreateOstrelTask(0, false);
    ASSERT_TRUE(engine.fireOstrelCreate("ozr_ostrel_restart_task", created(0, 11)));
    ASSERT_TRUE(waitFor(kFZNotificationRspReCreateOstrelTask, 3));
    EXPECT_EQ(seen.back().error()->code(), 11);
    EXPECT_EQ(seen.back().error()->localizedDescription(), "创建任务失败");
    // Refused before any reply, so the error is posted inside the call and read without a wait.
    // Its text also differs from that of a failed reply.
    engine.setStatus("ozr_ostrel_restart_task", 1726);
    ostrel->reqReCreateOstrelTask(0, false);
    EXPECT_EQ(seen.back().error()->code(), 1726);
    EXPECT_EQ(seen.back().error()->localizedDescription(), "创建离线任务失败");
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore);
}

// ---- sub-files ----

TEST_F(OstrelTasksFakeTest, SubFilesByTheIdsTheEngineListed) {
    OZR_OSTREL_TASK_INFO bt = ostrelTask(70, 8, "bt", 5);
    bt.days_left = 4;
    showTasks({ostrelTask(69, 8, "a.mp4"), bt});
    // ids far from any position: a record asked for by position would fail
    engine.btFiles[70] = {subFile(9001, 8, "a.mkv", 0), subFile(9002, 32, "gone.mkv", 1), subFile(9003, 2, "", 2),
                          subFile(9004, 8, "d.txt", 3)};
    ostrel->reqOpenBT(1);
    EXPECT_EQ(report->events.back().event, 16);
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore + 1);
    ASSERT_TRUE(engine.fireOstrelBtList(OZR_OSTREL_BT_LIST_RESULT{}));
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenBt));
    EXPECT_TRUE(seen.back().parameter.isNil());
    const FZOstrelRows& subs = data()->marSubFileList;
    ASSERT_EQ(ids(subs), (std::vector<uint64_t>{9001, 9003, 9004}));
    EXPECT_EQ(subs[1]->strTaskName, "Unknown file name");
    EXPECT_EQ(subs[1]->iFileType, 999);
    // The sub-file takes its days left from the row of the torrent task, which has 4.
    EXPECT_EQ(subs[0]->uLeftDays, 4u);
    // The engine's own index of the file, not its place in the list: the left-out entry makes 9004
    // the third row, but its index stays 3.
    EXPECT_EQ(subs[2]->uFileIndex, 3u);
    EXPECT_EQ(subs[0]->strURL, "http://127.0.0.1/sub/9001");
    EXPECT_EQ(subs[0]->strGcidHex.substr(0, 2), "AB");
    EXPECT_TRUE(subs[0]->bIsBt);
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore);

    // the second record cannot be read: the first stays, the error is posted
    engine.btFileInfoStatus[9003] = 15364;
    ostrel->reqOpenBT(1);
    ASSERT_TRUE(engine.fireOstrelBtList(OZR_OSTREL_BT_LIST_RESULT{}));
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenBt, 2));
    EXPECT_EQ(seen.back().error()->domain(), FZLogicErrorDomain);
    EXPECT_EQ(seen.back().error()->code(), 15364);
    EXPECT_EQ(ids(subs), std::vector<uint64_t>{9001});
    engine.btFileInfoStatus.clear();

    // answered from the engine's cache inside the call: action id 0
    engine.btListFromCache = true;
    // Any value other than zero would do; it shows that an answer given inside the call leaves no
    // running action behind and sets the id to 0.
    ostrel->uOstrelActionId = 99;
    ostrel->reqOpenBT(1);
    EXPECT_EQ(ostrel->uOstrelActionId, 0u);
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenBt, 3));
    EXPECT_TRUE(seen.back().parameter.isNil());
    EXPECT_EQ(subs.size(), 3u);
    engine.btListFromCache = false;

    // a failed reply, a refused request, a row past the end, the task gone
    ostrel->reqOpenBT(1);
    OZR_OSTREL_BT_LIST_RESULT failed{};
    failed.result = 28;
    ASSERT_TRUE(engine.fireOstrelBtList(failed));
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenBt, 4));
    EXPECT_EQ(seen.back().error()->localizedDescription(), "打开bt文件夹失败");
    engine.setStatus("ozr_ostrel_request_bt_file_list", 102434);
    ostrel->reqOpenBT(1);
    EXPECT_EQ(seen.back().error()->code(), 102434);
    EXPECT_EQ(seen.back().error()->localizedDescription(), "获取离线任务失败");
    ostrel->reqOpenBT(2);
    EXPECT_EQ(seen.back().error()->code(), FZLogicErrorNotFound);
    engine.setStatus("ozr_ostrel_request_bt_file_list", 0);
    ostrel->reqOpenBT(1);
    // Replaces the list while the request is still open, so the reply has to look for task 70 by
    // its id and finds nothing. A remembered row index would not notice the change.
    showTasks({ostrelTask(69, 8, "a.mp4")});
    ASSERT_TRUE(engine.fireOstrelBtList(OZR_OSTREL_BT_LIST_RESULT{}));
    // Posts are counted from the start of the test: three earlier replies, the failed one, the
    // refusal, the row past the end and now the task that is gone make seven.
    ASSERT_TRUE(waitFor(kFZNotificationRspOpenBt, 7));
    EXPECT_EQ(seen.back().error()->code(), FZLogicErrorNotFound);
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore);
}

TEST_F(OstrelTasksFakeTest, ACancelledRequestReleasesItsBlock) {
    showTasks({ostrelTask(70, 8, "bt", 5)});
    engine.btFiles[70] = {};
    ostrel->reqOpenBT(0);
    ASSERT_EQ(FZOzrHandleCount(), handlesBefore + 1);
    // No reply will come for a cancelled action, so cancelling has to release the user-data block
    // itself. The count is back at its start value right after the call.
    EXPECT_EQ(0, FZOzrCancelAction(ostrel->uOstrelActionId));
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore);
    EXPECT_EQ(engine.calls().back(), "ozr_ostrel_cancel_action(" + std::to_string(ostrel->uOstrelActionId) + ")");
    // a reply nobody takes (no module) releases its block too
    ostrel->reqDeleteOstrelTask(0, false);
    ASSERT_EQ(FZOzrHandleCount(), handlesBefore + 1);
    // Without a logic layer nobody takes the reply over. The block then has to be released while
    // the reply is being delivered, which the count checks without waiting.
    FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
    ASSERT_TRUE(engine.fireOstrelAction("ozr_ostrel_delete_tasks", action()));
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore);
}

// ---- retrieval to the phone ----

TEST_F(OstrelTasksFakeTest, NamesOfRetrievedFiles) {
    // A 高清 already in the name is replaced by the marker of the chosen definition. Where the name
    // has none, the marker goes before a .flv ending of either case, which is kept, or at the end
    // of "noext". Names without such an ending get ".flv" added.
    struct Case {
        std::string name;
        bool high;
        std::string expected;
    } definitions[] = {
        {"film高清.mp4", true, "film-高清.mp4.flv"},
        {"film高清.mp4", false, "film-标清.mp4.flv"},
        {"x.FLV", true, "x-高清.FLV"},
        {"x.flv", false, "x-标清.flv"},
        {"noext", true, "noext-高清.flv"},
    };
    for (const Case& c : definitions)
        EXPECT_EQ(FZLogicOstrel::definitionFileName(c.name, c.high), c.expected) << c.name;
    const std::string gcid = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
    // Only the part after the last slash counts. If that is empty, "." or "..", the file is named
    // after the content id, so a name from the service cannot lead out of the download folder.
    struct Local {
        std::string name, expected;
    } locals[] = {
        {"a.mp4", "a.mp4"},
        {"dir/sub/b.mkv", "b.mkv"},
        {"../../c.avi", "c.avi"},
        {"", gcid},
        {".", gcid},
        {"..", gcid},
        {"video.mp4/", gcid},
        {"dir/..", gcid},
        {std::string("a\0b.mp4", 7), gcid + ".mp4"},
    };
    for (const Local& l : locals) EXPECT_EQ(FZLogicOstrel::localFileName(l.name, gcid), l.expected) << l.name;
}

TEST_F(OstrelTasksFakeTest, RetrievalAddsTheLocalTaskLast) {
    OZR_OSTREL_TASK_INFO t = ostrelTask(80, 8, "dir/film高清.mp4");
    t.size = 50000;
    t.cid[0] = 0x11;
    t.gcid[0] = 0x22;
    std::strcpy(t.download_url, "http://127.0.0.1/raw");
    std::strcpy(t.cookie, "Cookie: k=v");
    showTasks({t});
    auto local = qe_globalClassObject<FZLocalData>();
    local->marTaskList = {std::make_shared<FZLocalCellData>()};
    local->setIDownloadUnfinishedTaskCount(4);
    // Describes the local task with id 1, the number the first created task gets. The logic reads
    // the new task back from the engine by that id to build its row.
    OZR_TASK_INFO info{};
    info.task_id = 1;
    info.state = 0;
    std::strcpy(info.file_name, "film高清.mp4");
    std::strcpy(info.directory, "/d");
    info.file_size = 50000;
    engine.taskInfo[1] = info;
    engine.taskCid[1] = "11000000000000000000000000000000000000AA";
    // Thumbnails are found by the task id written as text. Together with the folder set below,
    // "t1.png" becomes /thumbs/t1.png.
    qe_globalClassObject<FZThumbnailData>()->dicThumbnailName["1"] = Value("t1.png");
    qe_globalClassObject<FZAppData>()->strThumbnailPath = "/thumbs";

    // speed-up off: by content id, no address
    qe_globalClassObject<FZAppData>()->bOstrelSpeedUp = false;
    ostrel->reqDownloadOstrelTask(0, false);
    ASSERT_EQ(named(kFZNotificationRspDownloadTask).size(), 1u);
    EXPECT_TRUE(seen.back().parameter.isNil());
    ASSERT_EQ(engine.createdTasks.size(), 1u);
    EXPECT_EQ(engine.createdTasks[0].kind, OZR_TASK_CREATE_BY_CID);
    EXPECT_EQ(engine.createdTasks[0].url, "");
    // The folder part of "dir/film高清.mp4" is gone, as only the last part of the service's name is
    // used for the local file.
    EXPECT_EQ(engine.createdTasks[0].fileName, "film高清.mp4");
    EXPECT_EQ(engine.addedResources.size(), 0u);
    ASSERT_EQ(local->marTaskList.size(), 2u);
    const auto& row = local->marTaskList.back();
    EXPECT_EQ(row->uTaskID, 1u);
    EXPECT_EQ(row->strTaskPath, "/d/film高清.mp4");
    EXPECT_EQ(row->strThumPath(), "/thumbs/t1.png");
    EXPECT_EQ(row->uTaskType, 7);
    // The final AA is only in the text set for the engine's task, which shows that the content id
    // comes from there and not from the offline row.
    EXPECT_EQ(row->strCID, "11000000000000000000000000000000000000AA");
    // The counter goes from 4 to 5 together with the new row at the end of the list. Both stay
    // unchanged further down, where the second task cannot be read back.
    EXPECT_EQ(local->iDownloadUnfinishedTaskCount(), 5);
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iUrlLevel, 0);
    EXPECT_EQ(report->events.back().event, 18);

    // speed-up on: the address goes along; the engine cannot read this new
    // task back, so nothing is added, and the retrieval still succeeds
    qe_globalClassObject<FZAppData>()->bOstrelSpeedUp = true;
    ostrel->reqDownloadOstrelTask(0, false);
    ASSERT_EQ(engine.addedResources.size(), 1u);
    EXPECT_EQ(engine.addedResources[0].url, "http://127.0.0.1/raw");
    EXPECT_TRUE(seen.back().parameter.isNil());
    EXPECT_EQ(local->marTaskList.size(), 2u);
    EXPECT_EQ(local->iDownloadUnfinishedTaskCount(), 5);

    // no row; the bridge's refusal
    ostrel->reqDownloadOstrelTask(1, false);
    EXPECT_EQ(seen.back().error()->code(), FZLogicErrorNotFound);
    engine.setStatus("ozr_create_task", 102409);
    ostrel->reqDownloadOstrelTask(0, false);
    EXPECT_EQ(seen.back().error()->domain(), FZOzrErrorDomain);
    EXPECT_EQ(seen.back().error()->code(), 102409);
}

// A row whose content ids are not known yet still asks for its addresses.
TEST_F(OstrelTasksFakeTest, ARowWithoutContentIdsAsksForItsAddresses) {
    OZR_OSTREL_TASK_INFO t = ostrelTask(91, 8, "b.mp4");
    t.size = 5000;
    showTasks({t});
    // Emptied after loading, because the rows are filled from the engine's records. The request
    // must still go out with the size of 5000 bytes and must not be held back for want of the ids.
    data()->marOstrelList[0]->dCid.clear();
    data()->marOstrelList[0]->dGcid.clear();
    ostrel->reqGetVodUrlForDownload(0, false);
    auto asked = engine.lastOstrelRequest("ozr_ostrel_get_play_url");
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->size, 5000u);
}

TEST_F(OstrelTasksFakeTest, DefinitionAddressesAndTheirRetrieval) {
    OZR_OSTREL_TASK_INFO t = ostrelTask(90, 8, "film高清.mp4");
    t.size = 70000;
    t.cid[0] = 0x33;
    t.gcid[19] = 0x44;
    std::strcpy(t.download_url, "http://127.0.0.1/raw");
    showTasks({t});

    // refused: the error, no statistics event, action id 0
    engine.setStatus("ozr_ostrel_get_play_url", 1726);
    // Set beforehand so that the reset to 0 after the refusal can be seen. A refused request also
    // leaves no statistics event; event 44 appears only once the engine has accepted one.
    ostrel->uOstrelActionId = 5;
    ostrel->reqGetVodUrlForDownload(0, false);
    EXPECT_EQ(seen.back().error()->code(), 1726);
    EXPECT_EQ(seen.back().error()->localizedDescription(), "获取可下载url出错！");
    EXPECT_TRUE(report->events.empty());
    EXPECT_EQ(ostrel->uOstrelActionId, 0u);
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore);
    engine.setStatus("ozr_ostrel_get_play_url", 0);

    // a reply without a high entry
    ostrel->reqGetVodUrlForDownload(0, false);
    ASSERT_EQ(report->events.size(), 1u);
    EXPECT_EQ(report->events[0].event, 44);
    EXPECT_EQ(engine.lastOstrelRequest("ozr_ostrel_get_play_url")->size, 70000u);
    auto reply = std::make_unique<OZR_OSTREL_PLAY_URL_RESULT>();
    // Unused entries have to be all zero, since an empty address is how the logic recognises a
    // definition that is not offered. Entry 0 is the normal definition and entry 1 the high one.
    std::memset(reply.get(), 0, sizeof *reply);
    reply->quality[0].file_size = 4000;
    std::strcpy(reply->quality[0].url, "http://127.0.0.1/normal");
    // The size alone does not count: without an address the row's high size stays 0, so no
    // definition appears that could not be fetched.
    reply->quality[1].file_size = 9;  // a size without an address
    ASSERT_TRUE(engine.fireOstrelPlayUrl(*reply));
    ASSERT_TRUE(waitFor(kFZNotificationRspGetVodUrlForDownload, 2));
    EXPECT_TRUE(seen.back().parameter.isNil());
    // Refers to the element in the list, so it shows what later replies write into it. It must not
    // be used after the list is cleared near the end of the test.
    const auto& row = data()->marOstrelList[0];
    EXPECT_EQ(row->strNormalURLForDownload, "http://127.0.0.1/normal");
    EXPECT_EQ(row->ullNormalSize, 4000u);
    EXPECT_EQ(row->strHighURLForDownload, "");
    EXPECT_EQ(row->ullHighSize, 0u);
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore);

    // both entries; then the high one retrieved with the engine's cookie
    ostrel->reqGetVodUrlForDownload(0, false);
    reply->quality[1].file_size = 8000;
    std::strcpy(reply->quality[1].url, "http://127.0.0.1/high");
    ASSERT_TRUE(engine.fireOstrelPlayUrl(*reply));
    ASSERT_TRUE(waitFor(kFZNotificationRspGetVodUrlForDownload, 3));
    EXPECT_EQ(row->ullHighSize, 8000u);
    engine.ostrelCookie = "Cookie: userid=4242";
    // The address is compared with those stored in the row to find the definition. A match with
    // the high one gives the name with 高清, the size 8000 from the reply and level 2; the normal
    // one gives level 1. The cookie is taken from the engine, not from the row.
    ostrel->reqDownloadOstrelVideoTask(0, std::string("http://127.0.0.1/high"), false);
    EXPECT_TRUE(seen.back().parameter.isNil());
    ASSERT_EQ(engine.createdTasks.size(), 1u);
    EXPECT_EQ(engine.createdTasks[0].kind, OZR_TASK_CREATE_BY_URL);
    EXPECT_EQ(engine.createdTasks[0].fileName, "film-高清.mp4.flv");
    EXPECT_EQ(engine.createdTasks[0].url, "http://127.0.0.1/high");
    EXPECT_EQ(engine.createdTasks[0].cookie, "Cookie: userid=4242");
    EXPECT_EQ(engine.createdTasks[0].fileSize, 8000u);
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iUrlLevel, 2);
    ostrel->reqDownloadOstrelVideoTask(0, std::string("http://127.0.0.1/normal"), false);
    EXPECT_EQ(engine.createdTasks.back().fileName, "film-标清.mp4.flv");
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iUrlLevel, 1);
    // the untranscoded address is the plain retrieval
    ostrel->reqDownloadOstrelVideoTask(0, std::string("http://127.0.0.1/raw"), false);
    EXPECT_EQ(engine.createdTasks.back().fileName, "film高清.mp4");
    EXPECT_EQ(qe_globalClassObject<FZReportData>()->iUrlLevel, 0);
    // empty address; a row that is gone reaches the bridge without a name
    ostrel->reqDownloadOstrelVideoTask(0, std::nullopt, false);
    EXPECT_EQ(seen.back().error()->code(), 123);
    EXPECT_EQ(seen.back().error()->localizedDescription(), "downloadURL为空");
    // With no row there is no file name, and the bridge refuses the retrieval as a bad argument.
    // The plain retrieval reports "not found" in the same situation.
    ostrel->reqDownloadOstrelVideoTask(3, std::string("http://127.0.0.1/high"), false);
    EXPECT_EQ(seen.back().error()->code(), FZLogicErrorBadArgument);

    // failed reply; the row gone before the reply
    ostrel->reqGetVodUrlForDownload(0, false);
    reply->result = 2;
    ASSERT_TRUE(engine.fireOstrelPlayUrl(*reply));
    ASSERT_TRUE(waitUntil([&] { return named(kFZNotificationRspGetVodUrlForDownload).size() == 4; }));
    EXPECT_EQ(seen.back().error()->code(), 2);
    ostrel->reqGetVodUrlForDownload(0, false);
    reply->result = 0;
    // The list is emptied between request and reply, so the addresses have no row to go to. The
    // reply ends with an error, and its block is released all the same.
    data()->marOstrelList.clear();
    ASSERT_TRUE(engine.fireOstrelPlayUrl(*reply));
    ASSERT_TRUE(waitUntil([&] { return named(kFZNotificationRspGetVodUrlForDownload).size() == 5; }));
    EXPECT_EQ(seen.back().error()->code(), FZLogicErrorNotFound);
    EXPECT_EQ(FZOzrHandleCount(), handlesBefore);
}

}  // namespace
