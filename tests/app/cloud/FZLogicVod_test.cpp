// The cloud-play module's list side: date sections on an injected clock, the
// section dictionaries, paging against the loopback cloud-play fake, the
// per-member cache, deletion and the BitTorrent record open.
#include "cloud/FZLogicVod.h"

#include <gtest/gtest.h>

#include "app/fakes/fake_ozr.h"
#include "core/FZArchive.h"
#include "core/FZErrorDomains.h"
#include "vod_test_support.h"

namespace {

using vod_test::historyRecord;
using vod_test::localTime;
using vod_test::playTimeText;
using vod_test::VodTest;

const char* const kHash = "00112233445566778899aabbccddeeff00112233";

class FZLogicVodTest : public VodTest {
  protected:
    void SetUp() override {
        VodTest::SetUp();
        // Saturday 1 June 2013, 10:00 in Shanghai: the first of a month.
        nowTime = localTime(2013, 6, 1, 10, 0, 0);
        // The clock reads nowTime at each call, so section codes and the ages in the tests are
        // measured from the same fixed moment, whatever day the tests run on.
        FZLogicVod_setClock([this] { return nowTime; });
    }
    // The section code is given by hand and not worked out from the play time, so the grouping
    // tests do not depend on the date rules.
    static std::shared_ptr<FZVodCellData> record(int code, const std::string& playTime, uint64_t hash = 0) {
        auto r = std::make_shared<FZVodCellData>();
        r->enumCellDataSection = code;
        r->strPlayTime = playTime;
        r->ullUrlHash = hash;
        return r;
    }
    // Runs a refresh with the network up and waits for its reply.
    void refresh(size_t n) {
        // Here n is the total of list notices since the test began, not the number of new ones: a
        // second refresh in the same test passes 2.
        vod->reqVodRefreshDown();
        ASSERT_TRUE(waitFor(kFZNotificationRspVodPlayList, n));
    }
    // The url hashes in list order, which show in one comparison both which records are there and
    // where they stand.
    std::vector<uint64_t> hashes() const {
        std::vector<uint64_t> out;
        for (const auto& r : data()->marVodList) out.push_back(r->ullUrlHash);
        return out;
    }

    double nowTime = 0;
};

// ---- date sections ----

TEST_F(FZLogicVodTest, SectionCodesOfPlayTimes) {
    struct Row {
        std::optional<double> date;
        int code;
        std::string title;
    };
    // Week limits count seconds back from now, and the exact limit belongs to the newer section:
    // 604800 is 7 * 86400 and gives 4, one second more gives 3. Today and yesterday go by calendar
    // day instead: 31 May 00:00 is 34 hours old and still gives 5, while one second earlier gives
    // 4.
    const std::vector<Row> rows = {
        {nowTime - 604800, 4, "5月25日"},  // exactly seven days: still this week
        {nowTime - 604801, 3, "一周前"},
        {nowTime - 1209601, 2, "两周前"},
        {nowTime - 1814401, 1, "三周前"},
        {nowTime - 2592000, 1, "三周前"},  // exactly thirty days
        {nowTime - 2592001, 0, "一个月前"},
        {localTime(2013, 5, 31, 23, 59, 59), 5, "昨天"},  // yesterday, seen on the first of a month
        {localTime(2013, 5, 31, 0, 0, 0), 5, "昨天"},
        {localTime(2013, 5, 30, 23, 59, 59), 4, "5月30日"},
        {localTime(2013, 6, 1, 0, 0, 0), 6, "今天"},
        {nowTime + 3600, 6, "今天"},  // later than now
        {nowTime + 3 * 86400.0, 6, "今天"},
        {std::nullopt, 0, "一个月前"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.date ? playTimeText(*row.date) : "none");
        const int code = FZLogicVod::vodCellDataSectionForDate(row.date);
        EXPECT_EQ(code, row.code);
        // The date matters to the title only for code 4, which shows month and day; the other
        // codes in the table have a fixed text.
        EXPECT_EQ(FZLogicVod::titleForVodCellDataSection(code, row.date), row.title);
    }
    // A code outside the table falls back to the title of code 0.
    EXPECT_EQ(FZLogicVod::titleForVodCellDataSection(42, std::nullopt), "一个月前");
}

TEST_F(FZLogicVodTest, PlayTimeTexts) {
    // A text is read as local time, the same way localTime builds the expected value.
    EXPECT_EQ(FZLogicVod::dateFromVodCellDateString("2013-05-03 10:00:00"), localTime(2013, 5, 3, 10, 0, 0));
    EXPECT_EQ(FZLogicVod::dateFromVodCellDateString("2012-02-29 23:59:59"), localTime(2012, 2, 29, 23, 59, 59));
    // The form is strict in width, separators and ranges. "2013-02-29" has the right shape but
    // 2013 is no leap year, unlike the 2012 date above; the last but one text fails for its
    // trailing blank alone.
    for (const char* bad :
         {"", "2013-05-03", "2013-5-3 10:00:00", "2013-05-03T10:00:00", "2013-13-01 00:00:00", "2013-02-29 00:00:00",
          "2013-05-03 24:00:00", "2013-05-03 10:00:00 ", "abcd-ef-gh ij:kl:mn"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(FZLogicVod::dateFromVodCellDateString(bad), std::nullopt);
        // A text that cannot be read gives no date, and no date sorts into code 0, the oldest
        // section.
        EXPECT_EQ(FZLogicVod::vodCellDataSectionForDate(FZLogicVod::dateFromVodCellDateString(bad)), 0);
    }
}

// ---- sections of the list ----

TEST_F(FZLogicVodTest, RunsOfCodesAndDaysMakeSectionsWithRows) {
    // A reference to the module's own list, so each assignment below is what the next rebuild of
    // the dictionaries reads.
    auto& list = data()->marVodList;
    list = {record(6, "2013-06-01 09:00:00"), record(6, "2013-06-01 08:00:00"), record(5, "2013-05-31 08:00:00"),
            record(4, "2013-05-28 10:00:00"), record(4, "2013-05-28 09:00:00"), record(4, "2013-05-27 09:00:00"),
            record(3, "2013-05-20 09:00:00"), record(0, "2013-01-01 09:00:00")};
    vod->updateVodListIndexDictionary();
    // The three records of code 4 split by day into 2 and 1, while the other codes give one
    // section each: 2 + 1 + 2 + 1 + 1 + 1 = 8 records.
    EXPECT_EQ(sectionRows(), (std::vector<uint32_t>{2, 1, 2, 1, 1, 1}));
    // The row comes first and the section second. Sections 0 and 1 hold 2 + 1 = 3 records, so row
    // 1 of section 2 is position 4 in the list.
    EXPECT_EQ(FZLogicVod::vodListIndexForIndexPath(1, 2), 4u);
    EXPECT_EQ(FZLogicVod::vodListIndexForIndexPath(0, 5), 7u);
    // Section 2 has two rows, so row 2 is past its end and must not run on into section 3.
    EXPECT_EQ(FZLogicVod::vodListIndexForIndexPath(2, 2), std::nullopt);
    EXPECT_EQ(data()->mdicVodListIndexForIndexPath.size(), 8u);
    const std::vector<std::string> titles = {"今天", "昨天", "5月28日", "5月27日", "一周前", "一个月前"};
    for (uint32_t s = 0; s < titles.size(); ++s) EXPECT_EQ(vod->titleForVodDataListSection(s), titles[s]) << s;
    EXPECT_EQ(vod->titleForVodDataListSection(6), std::nullopt);

    // Codes 4 (day A), 3, 4 (day B): three sections, none empty.
    list = {record(4, "2013-05-28 10:00:00"), record(3, "2013-05-20 10:00:00"), record(4, "2013-05-27 10:00:00")};
    vod->updateVodListIndexDictionary();
    // The two records of code 4 are not neighbours, so they stay apart. A section is a run in list
    // order, not a collection of equal codes.
    EXPECT_EQ(sectionRows(), (std::vector<uint32_t>{1, 1, 1}));
    for (uint32_t s = 0; s < 3; ++s) EXPECT_EQ(FZLogicVod::vodListIndexForIndexPath(0, s), s);

    // A section whose first record has no play time.
    list = {record(0, ""), record(0, "2013-01-01 09:00:00")};
    vod->updateVodListIndexDictionary();
    // Days are compared only for code 4, so a missing play time does not split this run. The title
    // comes from the first record, whose empty time gives its own text and not the usual title of
    // code 0.
    EXPECT_EQ(sectionRows(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(vod->titleForVodDataListSection(0), "未知时间");

    // The dictionaries still hold the section built just before, so an empty list has to clear
    // them and not merely add nothing.
    list.clear();
    vod->updateVodListIndexDictionary();
    EXPECT_TRUE(data()->mdicRowsForSection.empty());
    EXPECT_TRUE(data()->mdicVodListIndexForIndexPath.empty());
    EXPECT_EQ(vod->titleForVodDataListSection(0), std::nullopt);
}

// ---- paging and the cache ----

TEST_F(FZLogicVodTest, PagesOfThirtyIntoSectionsAndBackFromTheCacheWithoutNetwork) {
    nlohmann::json records = nlohmann::json::array();
    // Records lie seven hours apart. The last is 99 * 7 = 693 hours old, just under 29 days, which
    // is past 21 days and within 30, hence the last section's title below.
    for (int n = 0; n < 100; ++n) records.push_back(historyRecord(n, playTimeText(nowTime - n * 7 * 3600.0)));
    startFake({{"records", records}});
    network(1);

    refresh(1);
    EXPECT_EQ(named(kFZNotificationRspVodPlayList)[0].error(), nullptr);
    EXPECT_EQ(data()->marVodList.size(), 30u);
    EXPECT_EQ(data()->iTaskNum, 100);
    // The list grows 30, 60, 90, 100, so three further pages are needed. The limit on page ends
    // the test if the list stops growing.
    for (size_t page = 1; data()->marVodList.size() < static_cast<size_t>(data()->iTaskNum); ++page) {
        ASSERT_LE(page, 4u);
        vod->reqVodRefreshUp();
        vod->reqVodRefreshUp();  // dropped while the page is out
        // The first refresh already posted one notice, so page 1 of this loop is the second.
        ASSERT_TRUE(waitFor(kFZNotificationRspVodPlayList, page + 1));
        EXPECT_EQ(qe_globalClassObject<FZReportData>()->iActionFileIndex, static_cast<int>(page * 30));
    }
    ASSERT_EQ(data()->marVodList.size(), 100u);
    // Seven refresh calls were made, one down and six up, but only four went out: the second call
    // of each pair was dropped.
    ASSERT_EQ(requests().size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(requests()[i]["path"], "/req_history_play_list/req_num/30/req_offset/" + std::to_string(i * 30));
    EXPECT_EQ(report->events, (std::vector<int64_t>(4, FZReportEventVodGetList)));
    EXPECT_EQ(data()->marVodList[99]->strFileName, "video 99.mp4");

    // Every record in one section, in list order; a section is one code (and
    // one day for code 4).
    const std::vector<uint32_t> rows = sectionRows();
    // Runs through the whole list while the loops go section by section, so each row must map to
    // the position right after the one before. A gap, a repeat or a changed order fails at the
    // first wrong row.
    uint32_t next = 0;
    for (uint32_t s = 0; s < rows.size(); ++s) {
        ASSERT_GT(rows[s], 0u);
        const auto first = data()->marVodList[next];
        for (uint32_t r = 0; r < rows[s]; ++r, ++next) {
            ASSERT_EQ(FZLogicVod::vodListIndexForIndexPath(r, s), next);
            const auto rec = data()->marVodList[next];
            EXPECT_EQ(rec->enumCellDataSection, first->enumCellDataSection);
            if (rec->enumCellDataSection == 4) {
                // The first ten characters are the date part of the play time, the day by which
                // code 4 is split.
                EXPECT_EQ(rec->strPlayTime.substr(0, 10), first->strPlayTime.substr(0, 10));
            }
        }
    }
    EXPECT_EQ(next, 100u);
    EXPECT_EQ(vod->titleForVodDataListSection(0), "今天");
    EXPECT_EQ(vod->titleForVodDataListSection(static_cast<uint32_t>(rows.size() - 1)), "三周前");

    // Without a network the cache shows, its sections computed again.
    ASSERT_TRUE(vod->waitForCacheWrites(30));
    // Emptying the list and both dictionaries makes sure that what shows up next was read from the
    // cache.
    data()->marVodList.clear();
    data()->mdicRowsForSection.clear();
    data()->mdicVodListIndexForIndexPath.clear();
    network(0);
    vod->reqVodRefreshDown();
    // Four pages plus this one make five. The notice is expected without waiting, because the
    // cache is read during the call.
    ASSERT_EQ(named(kFZNotificationRspVodPlayList).size(), 5u);
    EXPECT_EQ(named(kFZNotificationRspVodPlayList)[4].error(), nullptr);
    EXPECT_FALSE(vod->bIsRefreshing);
    ASSERT_EQ(data()->marVodList.size(), 100u);
    EXPECT_EQ(data()->iTaskNum, 100);
    EXPECT_EQ(sectionRows(), rows);
    EXPECT_EQ(data()->marVodList[42]->strGcid, records[42]["gcid"]);
    EXPECT_EQ(requests().size(), 4u) << "nothing asked without a network";

    // Another member does not get alice's cache.
    qe_globalClassObject<FZUserData>()->strUsername = "bob";
    data()->marVodList.clear();
    vod->reqVodRefreshDown();
    ASSERT_EQ(named(kFZNotificationRspVodPlayList).size(), 6u);
    EXPECT_EQ(named(kFZNotificationRspVodPlayList)[5].error(), nullptr);
    EXPECT_TRUE(data()->marVodList.empty());
    EXPECT_EQ(data()->iTaskNum, 0);
}

TEST_F(FZLogicVodTest, CacheIsACopyTakenWhenTheSaveIsAsked) {
    data()->marVodList = {record(6, "2013-06-01 09:00:00", 1), record(6, "2013-06-01 08:00:00", 2)};
    data()->iTaskNum = 2;
    vod->saveVodDataToLocalStorage();
    // Changes a record, the length and the count after the save was asked for. The stored data
    // must still show hash 1, two records and a count of 2, so the records themselves have to be
    // copied, not just the list of pointers.
    data()->marVodList[0]->ullUrlHash = 99;  // the main thread goes on
    data()->marVodList.pop_back();
    data()->iTaskNum = 7;
    ASSERT_TRUE(vod->waitForCacheWrites(30));
    auto defaults = NSUserDefaults::standardUserDefaults();
    // Reads the stored bytes directly, so the check does not depend on how the module loads its
    // cache.
    const auto cached = FZArchive::listWithData<FZVodCellData>(defaults->dataForKey(FZVodDataVodListKey));
    ASSERT_EQ(cached.size(), 2u);
    EXPECT_EQ(cached[0]->ullUrlHash, 1u);
    EXPECT_EQ(defaults->integerForKey(FZVodDataTaskNumKey), 2);
    EXPECT_EQ(defaults->stringForKey(FZVodDataUsernameKey), "alice");

    // Nobody signed in: nothing written.
    qe_globalClassObject<FZUserData>()->strUsername.clear();
    vod->saveVodDataToLocalStorage();
    ASSERT_TRUE(vod->waitForCacheWrites(30));
    // The count in memory is 7 by now, so a write without a user name would show up as 7 here.
    EXPECT_EQ(defaults->integerForKey(FZVodDataTaskNumKey), 2);
}

TEST_F(FZLogicVodTest, ListFailuresAreForwardedAndARefreshInFlightDropsTheNext) {
    // The delay keeps the first refresh open while the second call is made; with an instant reply
    // the drop could not be tested reliably.
    startFake({{"replies", {{"/req_history_play_list", {{"delay", 0.3}, {"body", {{"resp", {{"ret", 5}}}}}}}}}});
    network(1);
    data()->marVodList = {record(6, "2013-06-01 09:00:00", 1)};
    data()->iTaskNum = 9;
    vod->reqVodRefreshDown();
    vod->reqVodRefreshDown();
    // The count drops from 9 before any reply is in, so it must not be read as the length of the
    // list while a refresh is open.
    EXPECT_EQ(data()->iTaskNum, 0) << "set to 0 even when the call goes no further";
    ASSERT_TRUE(waitFor(kFZNotificationRspVodPlayList));
    env.runUntilIdle();
    ASSERT_EQ(named(kFZNotificationRspVodPlayList).size(), 1u);
    ASSERT_NE(named(kFZNotificationRspVodPlayList)[0].error(), nullptr);
    EXPECT_EQ(named(kFZNotificationRspVodPlayList)[0].error()->code(), 5);
    // A failed page leaves the old records in place, although the count was already reset.
    EXPECT_EQ(data()->marVodList.size(), 1u);
    // The flag has to be cleared on failure too, or later refreshes would be dropped as if one
    // were still open.
    EXPECT_FALSE(vod->bIsRefreshing);
    EXPECT_EQ(requests().size(), 1u);
}

// ---- deletion ----

TEST_F(FZLogicVodTest, DeletingTheOnlyRecordLeavesNoSection) {
    // Stands in for the engine during the test and counts the calls made to it, which shows below
    // that a deletion also refreshes the member's information once.
    FakeOzr engine;
    startFake({{"records", {historyRecord(0, "2013-06-01 09:00:00")}}});
    network(1);
    refresh(1);
    ASSERT_EQ(data()->marVodList.size(), 1u);
    // The one-record page must have been stored before the deletion, since the test later checks
    // that the stored count is still 1.
    ASSERT_TRUE(vod->waitForCacheWrites(30));

    vod->reqDeleteTask(0);
    ASSERT_TRUE(waitFor(kFZNotificationRspVodDeleteTask));
    EXPECT_EQ(named(kFZNotificationRspVodDeleteTask)[0].error(), nullptr);
    EXPECT_EQ(data()->iTaskNum, 0);
    EXPECT_TRUE(data()->marVodList.empty());
    EXPECT_EQ(FZLogicVod::numberOfSections(), 0u);
    EXPECT_EQ(engine.callCount("ozr_member_refresh_user_info"), 1u);
    EXPECT_EQ(report->events.back(), FZReportEventVodRemove);
    const nlohmann::json del = requests().back();
    EXPECT_EQ(del["path"], "/req_del_list");
    EXPECT_EQ(del["params"]["url_hash"], "5000");
    // The cache still holds it until the next list page.
    EXPECT_EQ(NSUserDefaults::standardUserDefaults()->integerForKey(FZVodDataTaskNumKey), 1);

    // A position past the end.
    vod->reqDeleteTask(0);
    // The list is empty now, so position 0 is already past the end. The refusal is posted during
    // the call, so nothing is waited for.
    ASSERT_EQ(named(kFZNotificationRspVodDeleteTask).size(), 2u);
    ASSERT_NE(named(kFZNotificationRspVodDeleteTask)[1].error(), nullptr);
    EXPECT_EQ(named(kFZNotificationRspVodDeleteTask)[1].error()->domain(), FZLogicErrorDomain);
    EXPECT_EQ(named(kFZNotificationRspVodDeleteTask)[1].error()->code(), -3);
}

TEST_F(FZLogicVodTest, ADeletionRemovesItsRecordWhereverARefreshPutIt) {
    FakeOzr engine;
    // historyRecord(n) gives the hash 5000 + n, so these four appear as 5001, 5002, 5003 and 5009
    // in the checks.
    const nlohmann::json a = historyRecord(1, "2013-06-01 09:00:00"), b = historyRecord(2, "2013-06-01 08:00:00"),
                         c = historyRecord(3, "2013-06-01 07:00:00"), x = historyRecord(9, "2013-06-01 09:30:00");
    startFake({{"records", {a, b, c}}});
    network(1);
    refresh(1);
    ASSERT_EQ(hashes(), (std::vector<uint64_t>{5001, 5002, 5003}));

    // The deletion's reply comes after a refresh that put a new record first.
    setConfig({{"records", {x, a, b, c}}, {"replies", {{"/req_del_list", {{"delay", 3.0}, {"body", "{}"}}}}}});
    // Position 1 is record 5002 at this moment. The refresh puts 5009 in front and moves 5002 to
    // position 2, so the deletion must remember the record, not its position; by position it would
    // take out 5001.
    vod->reqDeleteTask(1);
    refresh(2);
    // Checks the order of events the test depends on. Had the deletion been answered first, the
    // rest would pass without testing the case.
    ASSERT_TRUE(named(kFZNotificationRspVodDeleteTask).empty())
        << "the deletion's reply comes after the refresh (a slow request holds no other back)";
    ASSERT_EQ(hashes(), (std::vector<uint64_t>{5009, 5001, 5002, 5003}));
    ASSERT_TRUE(waitFor(kFZNotificationRspVodDeleteTask));
    EXPECT_EQ(named(kFZNotificationRspVodDeleteTask)[0].error(), nullptr);
    EXPECT_EQ(hashes(), (std::vector<uint64_t>{5009, 5001, 5003}));
    // The refresh reported four records, and the one that was removed takes the count to 3.
    EXPECT_EQ(data()->iTaskNum, 3);

    // A deletion whose record a refresh already took away removes nothing.
    setConfig({{"records", {x, a}}, {"replies", {{"/req_del_list", {{"delay", 3.0}, {"body", "{}"}}}}}});
    // Position 2 is record 5003, which the changed fake no longer lists, so it is gone from memory
    // before the deletion is answered.
    vod->reqDeleteTask(2);
    refresh(3);
    ASSERT_TRUE(named(kFZNotificationRspVodDeleteTask).size() == 1u);
    ASSERT_EQ(hashes(), (std::vector<uint64_t>{5009, 5001}));
    ASSERT_TRUE(waitFor(kFZNotificationRspVodDeleteTask, 2));
    EXPECT_EQ(named(kFZNotificationRspVodDeleteTask)[1].error(), nullptr);
    EXPECT_EQ(hashes(), (std::vector<uint64_t>{5009, 5001}));
    // The count goes down only when a record is really taken out. Lowering it here would give 1
    // for a list of two.
    EXPECT_EQ(data()->iTaskNum, 2);
}

// ---- BitTorrent record ----

TEST_F(FZLogicVodTest, OpeningABitTorrentRecordAndCancellingIt) {
    nlohmann::json bt = historyRecord(0, "2013-06-01 09:00:00");
    bt["src_url"] = std::string("bt://") + kHash;
    nlohmann::json config = nlohmann::json::parse(R"({"bt": {"H": {"main_task_url_hash": "77",
        "subfile_list": [{"name": "a.mkv", "index": 0}, {"name": "b.mkv", "index": 1}]}}})");
    // The literal cannot hold the constant, so the entry is written under a short key first and
    // then copied under the real hash, the one the request asks for.
    config["bt"][kHash] = config["bt"]["H"];
    config["records"] = nlohmann::json::array({bt});
    startFake(config);
    network(1);
    refresh(1);
    ASSERT_TRUE(data()->marVodList[0]->bIsBt);

    vod->reqVodOpenBtTask(0);
    ASSERT_TRUE(waitFor(kFZNotificationRspVodOpenBT));
    EXPECT_EQ(named(kFZNotificationRspVodOpenBT)[0].error(), nullptr);
    ASSERT_EQ(data()->marSubFileList.size(), 2u);
    // The sub-file's link is built from the hash and its own index, here 1.
    EXPECT_EQ(data()->marSubFileList[1]->strOrignUrl, std::string("bt://") + kHash + "/1");
    EXPECT_EQ(data()->marSubFileList[1]->ullMainUrlHash, 77u);
    EXPECT_EQ(requests().back()["path"], std::string("/req_subBT/info_hash/") + kHash + "/req_num/800/req_offset/0");
    EXPECT_EQ(report->events.back(), FZReportEventVodOpen);

    // Cancelled before its reply: the reply is stored but nothing is posted.
    config["bt"][kHash]["subfile_list"] = nlohmann::json::parse(R"([{"name": "c.mkv"}])");
    config["replies"] = nlohmann::json::parse(R"({"/req_subBT": {"delay": 0.3}})");
    setConfig(config);
    vod->reqVodOpenBtTask(0);
    // Called while the reply is held back for 0.3 seconds, so the request is still open when it is
    // cancelled.
    vod->cancelActon();
    // There is no notice to wait for, so the sign that the reply was read is the sub-file list
    // shrinking from two entries to one.
    ASSERT_TRUE(waitUntil([&] { return data()->marSubFileList.size() == 1u; }));
    env.runUntilIdle();
    EXPECT_EQ(named(kFZNotificationRspVodOpenBT).size(), 1u);

    // A position past the end.
    vod->reqVodOpenBtTask(5);
    ASSERT_EQ(named(kFZNotificationRspVodOpenBT).size(), 2u);
    EXPECT_EQ(named(kFZNotificationRspVodOpenBT)[1].error()->code(), -3);
    // The cancelled open must not silence later ones: the refusal just above was posted, and the
    // flag is down afterwards.
    EXPECT_FALSE(vod->bUICanceled);
}

}  // namespace
