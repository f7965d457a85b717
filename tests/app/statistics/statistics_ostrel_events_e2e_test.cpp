// The events of the offline space, as the loopback receiver sees them
// through the real engine: the list refresh, open, remove, download to the
// phone, renew, create (keyed by action id), re-create, cloud play and the
// downloadable definitions. Where the caller has not landed, the row posts
// the reply notification itself.
#include <cstdio>
#include <regex>

#include "core/FZAppData.h"
#include "core/FZOstrelData.h"
#include "core/FZPlayData.h"
#include "core/FZVodData.h"
#include "core/QECommonKits_FZ.h"
#include "statistics/FZLogicPlayerStatistics.h"
#include "statistics_table_support.h"

namespace {

using stattest::kCommon;
using stattest::kCommon5;
using stattest::Row;

// Type 5 makes a BitTorrent task, and the default of 1 a plain file. The type and the file type
// are neighbouring int parameters, so a swapped pair compiles without notice. The fixed state 8 is
// what a removal record shows in u15 unless a row changes it.
std::shared_ptr<FZOstrelCellData> task(uint64_t id, std::string name, uint64_t size, int type = 1, int fileType = 0,
                                       std::string cid = "") {
    auto t = std::make_shared<FZOstrelCellData>();
    t->ullTaskId = id;
    t->strTaskName = std::move(name);
    t->ullTaskSize = size;
    t->uTaskType = type;
    t->iFileType = fileType;
    t->strCidHex = std::move(cid);
    t->uTaskState = 8;
    return t;
}

// Used where a row's type is looked up from the file name. Other rows expect the number given to
// task(), such as u11=7.
std::string ft(const std::string& name) { return std::to_string(QECommonKits_FZ::getFileTypeFromName(name)); }

// The disk figures of a record ("u13" and "u14" of the download record) as
// "D": they move while the test runs.
std::string masked(std::string query) {
    // Only the download record is masked. The removal record also has numbers in u13 and u14, but
    // they are the offline space set by the test and must match exactly. This pattern has two
    // groups, so the second is used directly in the replacement.
    static const std::regex disk("(u=fz_iphone_ostrel_download.*&u13=)[0-9]+(&u14=)[0-9]+");
    return std::regex_replace(query, disk, "$1D$2D");
}

// Forty characters, as in the records' u9; a task made without a content id shows 0 there instead.
const std::string kCid(40, 'A');

// Provides the offline data object that the tests fill and the loop that runs rows with masked
// disk figures. Most events here follow one path: fill the bag, report, change the data or the
// clock, then post a reply or call sendReportNow. What is changed between the last two steps shows
// which fields are read late.
class OstrelEventsE2E : public stattest::StatisticsTableTest {
  protected:
    static std::shared_ptr<FZOstrelData> ostrel() { return qe_globalClassObject<FZOstrelData>(); }
    void runMasked(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            std::vector<std::string> expected = row.expected;
            std::sort(expected.begin(), expected.end());
            std::vector<std::string> got = run(row.act, expected.size());
            // The expected texts contain D, so the answers must be masked before they are sorted,
            // or the two lists could end up in different orders.
            for (std::string& q : got) q = masked(q);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected);
        }
    }
};

TEST_F(OstrelEventsE2E, ListTable) {
    const std::string list = "u=fz_iphone_ostrel_get_list" + kCommon5 + "&u6=1700000000";
    const std::vector<Row> rows = {
        {"a refresh with its first page and the expired list",
         [&] {
             bag()->iActionPromoter = 1;
             logic->report(FZReportEventOstrelGetList);
             EXPECT_EQ(bag()->iActionPromoter, -1);
             clock += 0.5;
             // Called by selector name, so the name has to stay registered and not only the method
             // itself.
             logic->performSelector("recordFirstResponseTimeForOstrelGetList");
             clock += 1;
             // Only the first call counts. Half a second passed before it and another second after
             // it, which gives u17=0.5000 and u16=1.5000.
             logic->recordFirstResponseTimeForOstrelGetList();  // a later page keeps "u17"
             auto d = ostrel();
             // The lists are filled after the report, so they are counted when the record is sent.
             // Three normal tasks with one of type 5 give u9=3 and u10=1; one expired task, also
             // of type 5, gives u11=1 and u12=1.
             d->marNormalOstrelList = {task(1, "a.mkv", 1), task(2, "b", 2, 5), task(3, "c.txt", 3)};
             d->marOverdueOstrelList = {task(4, "d", 4, 5)};
             d->ullOstrelTotalSpace = 1000;
             d->ullOstrelUsedSpace = 600;
             bag()->lResult = 0;
             // The refresh has no reply notification to wait for here; the caller sets the result
             // in the bag and sends the record itself.
             logic->sendReportNow(FZReportEventOstrelGetList);
             EXPECT_FALSE(logic->mdicOstrelGetListReport().has_value());
         },
         {list + "&u7=1&u8=0&u9=3&u10=1&u11=1&u12=1&u13=1000&u14=600&u15=0&u16=1.5000&u17=0.5000"}},
        {"a refresh failing before its first page",
         [&] {
             logic->report(FZReportEventOstrelGetList);
             clock += 2;
             // Without a first page the first-response time falls back to the total, so u16 and
             // u17 are both 2.0000. The failure writes 0 for the counts and the space although the
             // lists of the row above are still loaded. Sending takes the result and puts 0 back.
             bag()->lResult = -7;
             logic->sendReportNow(FZReportEventOstrelGetList);
             EXPECT_EQ(bag()->lResult, 0);
         },
         {list + "&u7=-1&u8=-7&u9=0&u10=0&u11=0&u12=0&u13=0&u14=0&u15=0&u16=2.0000&u17=2.0000"}},
        {"nothing pending, or another number: nothing",
         [&] {
             // Sending or noting a time with no open refresh must do nothing. The removal is
             // reported without an index, so there is no open record for the last call either.
             logic->sendReportNow(FZReportEventOstrelGetList);
             logic->recordFirstResponseTimeForOstrelGetList();
             logic->report(FZReportEventOstrelRemove);  // no row
             logic->sendReportNow(FZReportEventOstrelRemove);
         },
         {}},
    };
    runTable(rows);
}

TEST_F(OstrelEventsE2E, OpenRemoveRenewTable) {
    auto d = ostrel();
    const std::string open = "u=fz_iphone_ostrel_open" + kCommon;
    const std::vector<Row> rows = {
        {"a BitTorrent open replaced by a video open: the first reply sends the video's record",
         [&] {
             d->marOstrelList = {task(2, "合集", 100, 5), task(1, "电影.mkv", 7340032, 1, 7, kCid)};
             d->marSubFileList.clear();
             // With bInBT at 0 the index counts in the task list; with 1 it counts in the sub-file
             // list.
             bag()->bInBT = 0;
             bag()->iActionFileIndex = 0;
             logic->report(FZReportEventOstrelOpen);
             EXPECT_EQ(bag()->iActionFileIndex, -1);
             // Only one open record can wait. The video open takes the place of the BitTorrent
             // one, although that one's reply has not come.
             bag()->iActionFileIndex = 1;
             logic->report(FZReportEventOstrelOpen);
             bag()->ullOstrelTaskId = 1;
             clock += 0.25;
             // The reply the first open was waiting for sends whatever record is waiting now,
             // which is task 1 with u15=0.2500. The second reply finds nothing, and neither
             // notification may still be observed afterwards.
             reply("rspOpenBt:");
             reply("rspVodOpenVideo:");
             EXPECT_FALSE(logic->isObserving("rspOpenBt:"));
             EXPECT_FALSE(logic->isObserving("rspVodOpenVideo:"));
             EXPECT_EQ(bag()->ullOstrelTaskId, 1u);
         },
         {open + "&u7=1&u8=0&u9=" + kCid + "&u10=7340032&u11=" + ft("电影.mkv") + "&u12=0&u13=mkv&u14=0&u15=0.2500"}},
        {"a BitTorrent task of empty sub-files ends after u12",
         [&] {
             bag()->iActionFileIndex = 0;
             logic->report(FZReportEventOstrelOpen);
             // The sub-files arrive after the report because the largest is picked when the reply
             // comes. None of these is larger than 0 bytes, so no file is picked, u11 is 0 and the
             // record stops after u12.
             d->marSubFileList = {task(21, "a.avi", 0), task(22, "b.mkv", 0)};
             reply("rspOpenBt:");
         },
         {open + "&u7=2&u8=1&u9=0&u10=100&u11=0&u12=0"}},
        {"a BitTorrent task takes its largest sub-file, the first of equal sizes",
         [&] {
             bag()->iActionFileIndex = 0;
             logic->report(FZReportEventOstrelOpen);
             // The sizes 10, 30 and 30 make b.avi the pick, since c.mkv is equal and not larger.
             // The record takes type 7 and the suffix avi from it, but keeps the id 2 and the size
             // 100 of the task.
             d->marSubFileList = {task(21, "a.txt", 10, 1, 3), task(22, "b.avi", 30, 1, 7),
                                  task(23, "c.mkv", 30, 1, 8)};
             reply("rspOpenBt:");
         },
         {open + "&u7=2&u8=1&u9=0&u10=100&u11=7&u12=0&u13=avi&u14=0&u15=0.0000"}},
        {"a sub-file that is no video waits for the cache; a failed video open names no task",
         [&] {
             bag()->bInBT = 1;
             bag()->iActionFileIndex = 0;
             logic->report(FZReportEventOstrelOpen);
             // Sub-file a.txt is not a video, so its open waits for the reply of the cached file
             // instead of the video reply.
             EXPECT_TRUE(logic->isObserving("rspOpenOstrelTask:"));
             reply("rspOpenOstrelTask:", error(-5));
             bag()->bInBT = 0;
             bag()->iActionFileIndex = 1;
             logic->report(FZReportEventOstrelOpen);
             // A failed video open clears the task id to 0, so a play started afterwards cannot be
             // counted for this task. The successful open in the first row left the id at 1.
             bag()->ullOstrelTaskId = 1;
             reply("rspVodOpenVideo:", error(-1));
             EXPECT_EQ(bag()->ullOstrelTaskId, 0u);
         },
         {open + "&u7=21&u8=0&u9=0&u10=10&u11=" + ft("a.txt") + "&u12=-5&u13=txt&u14=0&u15=0.0000",
          open + "&u7=1&u8=0&u9=" + kCid + "&u10=7340032&u11=" + ft("电影.mkv") + "&u12=-1&u13=mkv&u14=0&u15=0.0000"}},
        {"rows of -1 or past the end record nothing",
         [&] {
             // The list has two tasks, so index 2 is just past its end. Opening takes the index
             // even when it records nothing, whereas the removal below leaves its 7 in place.
             bag()->iActionFileIndex = 2;
             logic->report(FZReportEventOstrelOpen);
             EXPECT_EQ(bag()->iActionFileIndex, -1);
             bag()->iActionFileIndex = 7;
             logic->report(FZReportEventOstrelRemove);
             EXPECT_EQ(bag()->iActionFileIndex, 7);
             bag()->iActionFileIndex = -1;
             logic->report(FZReportEventOstrelRenew);
             logic->report(FZReportEventOstrelRecreate);
             // With nothing open, these replies must pass without a record.
             reply("rspDeleteOstrelTask:");
             reply("rspOpenBt:");
         },
         {}},
        {"removal with more used than the total writes 0 free",
         [&] {
             d->ullOstrelTotalSpace = 1000;
             // With 1500 used of 1000 the free space is written as 0. The second removal has 400
             // used and writes u14=600.
             d->ullOstrelUsedSpace = 1500;
             // State 16 comes out as u15=16; the other task keeps the helper's 8.
             d->marOstrelList[1]->uTaskState = 16;
             bag()->iActionFileIndex = 1;
             logic->report(FZReportEventOstrelRemove);
             EXPECT_EQ(bag()->iActionFileIndex, -1);
             clock += 1;
             reply("rspDeleteOstrelTask:", error(3));
             d->ullOstrelUsedSpace = 400;
             bag()->iActionFileIndex = 0;
             logic->report(FZReportEventOstrelRemove);
             reply("rspDeleteOstrelTask:");
         },
         {"u=fz_iphone_ostrel_remove" + kCommon + "&u7=1&u8=0&u9=" + kCid + "&u10=7340032&u11=7&u12=3&u13=1000&u14=0" +
              "&u15=16&u16=mkv&u17=0&u18=1.0000",
          "u=fz_iphone_ostrel_remove" + kCommon + "&u7=2&u8=1&u9=0&u10=100&u11=0&u12=0&u13=1000&u14=600" +
              "&u15=8&u16=0&u17=0&u18=0.0000"}},
        {"renewals of a file and of a BitTorrent task",
         [&] {
             // The days left are written in u13. The BitTorrent task below never gets a value and
             // sends 0, and as its name has no suffix u14 is 0 as well.
             d->marOstrelList[1]->uLeftDays = 3;
             bag()->iActionFileIndex = 1;
             logic->report(FZReportEventOstrelRenew);
             reply("rspDelayOstrelTask:", error(12));
             bag()->iActionFileIndex = 0;
             logic->report(FZReportEventOstrelRenew);
             reply("rspDelayOstrelTask:");
         },
         {"u=fz_iphone_ostrel_renew" + kCommon + "&u7=1&u8=0&u9=" + kCid + "&u10=7340032&u11=7&u12=12&u13=3&u14=mkv" +
              "&u15=0&u16=0.0000",
          "u=fz_iphone_ostrel_renew" + kCommon + "&u7=2&u8=1&u9=0&u10=100&u11=0&u12=0&u13=0&u14=0&u15=0&u16=0.0000"}},
    };
    runTable(rows);
}

TEST_F(OstrelEventsE2E, DownloadAndDefinitionsTable) {
    auto d = ostrel();
    d->marOstrelList = {task(1, "电影.mkv", 7340032, 1, 7, kCid), task(2, "合集", 100, 5)};
    d->marSubFileList = {task(21, "a.avi", 10, 1, 7), task(22, "b.rmvb", 30, 1, 7)};
    const std::string query = "u=fz_iphone_ostrel_query_download_trans" + kCommon5 + "&u6=1700000000";
    const std::vector<Row> rows = {
        {"a sub-file downloaded in high definition, then the task itself",
         [&] {
             // The switch shows in u19, 1 for this download and 0 for the next. It is changed only
             // after the first record has been completed.
             qe_globalClassObject<FZAppData>()->bOstrelSpeedUp = true;
             bag()->bInBT = 1;
             bag()->iActionFileIndex = 1;
             // Level 2 is written as u15=2. The level is taken from the bag like the index, so the
             // second download has to set its own.
             bag()->iUrlLevel = 2;
             logic->report(FZReportEventOstrelDownload);
             reply("rspDownloadTask:");
             EXPECT_EQ(bag()->iUrlLevel, -1);
             qe_globalClassObject<FZAppData>()->bOstrelSpeedUp = false;
             bag()->bInBT = 0;
             bag()->iActionFileIndex = 0;
             bag()->iUrlLevel = 0;
             logic->report(FZReportEventOstrelDownload);
             reply("rspDownloadTask:", error(112));
         },
         {"u=fz_iphone_ostrel_download" + kCommon + "&u7=22&u8=1&u9=0&u10=30&u11=7&u12=0&u13=D&u14=D&u15=2&u16=rmvb" +
              "&u17=0&u18=0.0000&u19=1",
          "u=fz_iphone_ostrel_download" + kCommon + "&u7=1&u8=0&u9=" + kCid +
              "&u10=7340032&u11=7&u12=112&u13=D&u14=D&u15=0&u16=mkv&u17=0&u18=0.0000&u19=0"}},
        {"the definitions of a sub-file",
         [&] {
             // For this event the promoter picks the list, 1 for sub-files and 0 for tasks. bInBT
             // is still 0 from the row above and plays no part, as the record names sub-file 21
             // with u8=1.
             bag()->iActionPromoter = 1;
             bag()->iActionFileIndex = 0;
             logic->report(FZReportEventOstrelQueryDownloadTrans);
             EXPECT_EQ(bag()->iActionPromoter, -1);
             EXPECT_EQ(bag()->iActionFileIndex, -1);
             // The addresses are stored after the report and counted when the reply comes. With
             // both present the record has u13=2 and u14=2; in the next row only the normal one is
             // set and both fields are 1.
             d->marSubFileList[0]->strNormalURLForDownload = "http://n.invalid/a";
             d->marSubFileList[0]->strHighURLForDownload = "http://h.invalid/a";
             clock += 3;
             reply("rspGetVodUrlForDownload:");
         },
         {query + "&u7=21&u8=1&u9=0&u10=10&u11=avi&u12=0&u13=2&u14=2&u15=0&u16=3.0000"}},
        {"a query whose row is gone waits; the next reply takes row 0 of the task list",
         [&] {
             bag()->iActionPromoter = 1;
             bag()->iActionFileIndex = 1;
             logic->report(FZReportEventOstrelQueryDownloadTrans);
             // Removing the last sub-file takes away the row that the waiting query points to. The
             // reply then cannot complete the record, so it stays open and observed, and its error
             // -1 is not written anywhere.
             d->marSubFileList.pop_back();
             reply("rspGetVodUrlForDownload:", error(-1));
             EXPECT_TRUE(logic->mdicOstrelQueryDownloadtransReport().has_value());
             EXPECT_TRUE(logic->isObserving("rspGetVodUrlForDownload:"));
             // The next reply looks at row 0 of the task list for its addresses, so it counts this
             // one. The identity was noted at the report, which is why the record still says 22,
             // 30 bytes and rmvb.
             d->marOstrelList[0]->strNormalURLForDownload = "http://n.invalid/m";
             reply("rspGetVodUrlForDownload:");
             EXPECT_FALSE(logic->isObserving("rspGetVodUrlForDownload:"));
         },
         {query + "&u7=22&u8=1&u9=0&u10=30&u11=rmvb&u12=0&u13=1&u14=1&u15=0&u16=0.0000"}},
        {"a query with no row keeps the one waiting, which the next query replaces",
         [&] {
             bag()->iActionPromoter = 0;
             bag()->iActionFileIndex = 1;
             logic->report(FZReportEventOstrelQueryDownloadTrans);
             bag()->iActionPromoter = 1;
             // An index out of range must not disturb the query already waiting, but it is taken
             // from the bag all the same.
             bag()->iActionFileIndex = 5;
             logic->report(FZReportEventOstrelQueryDownloadTrans);
             EXPECT_EQ(bag()->iActionFileIndex, -1);
             bag()->iActionPromoter = 0;
             bag()->iActionFileIndex = 0;
             // This query replaces the one for the second task, which never sends a record. The
             // failure with code 9 still counts the address set on row 0 in the row above, giving
             // u13=1 and u14=1.
             logic->report(FZReportEventOstrelQueryDownloadTrans);
             reply("rspGetVodUrlForDownload:", error(9));
         },
         {query + "&u7=1&u8=0&u9=" + kCid + "&u10=7340032&u11=mkv&u12=9&u13=1&u14=1&u15=0&u16=0.0000"}},
    };
    runMasked(rows);
}

// A torrent file of one 1,024-byte file; its info hash in upper-case hex.
std::string writeTorrent(const std::string& path) {
    // In this format each text is preceded by its length, as in 5:a.bin, and the keys stand in
    // sorted order, so a changed name needs a changed count. The 1,024 bytes fit into one piece of
    // 16,384, which calls for exactly one 20-byte hash.
    const std::string info =
        "d6:lengthi1024e4:name5:a.bin12:piece lengthi16384e6:pieces20:" + std::string(20, '\x11') + "e";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const std::string whole = "d4:info" + info + "e";
    std::fwrite(whole.data(), 1, whole.size(), f);
    std::fclose(f);
    // The info hash covers only the inner dictionary, not the whole torrent. It is therefore
    // written to a file of its own for hashing.
    const std::string infoPath = path + ".info";
    f = std::fopen(infoPath.c_str(), "wb");
    std::fwrite(info.data(), 1, info.size(), f);
    std::fclose(f);
    std::string hash;
    // The hash is computed outside the application, so the expected value does not rest on the
    // engine's own reading of the torrent.
    const std::string command =
        "python3 -c \"import hashlib,sys;print(hashlib.sha1(open(sys.argv[1],'rb').read()).hexdigest().upper())\" " +
        infoPath;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buf[64] = {};
        // The printed line is 40 digits and a line end, which fits the buffer; taking 40
        // characters drops the line end. If the command prints nothing the hash stays empty, and
        // the size check in the test stops it there.
        if (std::fgets(buf, sizeof(buf), p)) hash = std::string(buf, 40);
        pclose(p);
    }
    return hash;
}

TEST_F(OstrelEventsE2E, CreateTable) {
    const std::string create = "u=fz_iphone_ostrel_create" + kCommon;
    std::string name;
    // Each repeat is two three-byte characters and a space, so it grows from 7 bytes to 21 when
    // escaped. Sixty of them take the link far beyond the 255 characters asserted below.
    for (int i = 0; i < 60; ++i) name += "电影 ";
    const std::string link = "http://h.invalid/" + name + ".mkv";
    const std::string escapedLink = FZReportEventTables::escaped(link);
    ASSERT_GE(escapedLink.size(), 255u);
    // 84 characters end two digits into the next escape: the cut goes back to its start
    const std::string cutLink = "http://h.invalid/%E7%94%B5%E5%BD%B1%20%E7%94%B5%E5%BD%B1%20%E7%94%B5%E5%BD%B1%20%E7";
    ASSERT_EQ(escapedLink.substr(cutLink.size(), 1), "%");
    ASSERT_EQ(cutLink, escapedLink.substr(0, cutLink.size()));
    const std::string torrentPath = dir.path() + "/a.torrent";
    const std::string infoHash = writeTorrent(torrentPath);
    ASSERT_EQ(infoHash.size(), 40u);
    const std::string torrentLink = "http://t.invalid/a.torrent";
    // the engine's link kinds as the application sets them up (the full table of extensions)
    ozr_set_ui_version("1.2.3", 42, 0);
    // The kind found here is what the record writes in u9. The torrent rows expect 5, the plain
    // link 0, the ed2k link 3 and the magnet link 4.
    ASSERT_EQ(ozr_get_url_site_type(torrentLink.c_str()), 5);
    const std::vector<Row> rows = {
        {"an HTTP link: escaped and cut to 84 characters, never inside an escape",
         [&] {
             bag()->iActionPromoter = 1;
             bag()->strURL = link;
             bag()->strName = "电影.mkv";
             // Open creations are kept in a map under the action id written as text, here "5".
             // Several can wait at the same time, unlike the single open record of the other
             // events.
             bag()->uActionId = 5;
             // The result must be 0 for the record to wait; a non-zero result at the report sends
             // it at once.
             bag()->lResult = 0;
             logic->report(FZReportEventOstrelCreate);
             EXPECT_EQ(bag()->uActionId, 0u);
             EXPECT_EQ(bag()->iActionPromoter, -1);
             EXPECT_TRUE(bag()->strURL.empty());
             EXPECT_EQ(logic->mdicOstrelCreateReport().count("5"), 1u);
             clock += 2;
             // The report took the action id, so it has to be set again for sendReportNow to find
             // the entry. The task id, size and state set beside it are the answer's, and give
             // u7=900, u16=1234 and u15=1.
             bag()->uActionId = 5;
             bag()->ullOstrelTaskId = 900;
             bag()->ullFileSize = 1234;
             bag()->iTaskState = 3;
             logic->sendReportNow(FZReportEventOstrelCreate);
             EXPECT_EQ(bag()->ullOstrelTaskId, 0u);
             EXPECT_EQ(bag()->iTaskState, -1);
             EXPECT_TRUE(logic->mdicOstrelCreateReport().empty());
         },
         {create + "&u7=900&u8=1&u9=0&u10=" + cutLink + "&u11=%E7%94%B5%E5%BD%B1.mkv&u12=" + ft("电影.mkv") +
          "&u13=mkv&u14=0&u15=1&u16=1234&u17=0&u18=2.0000"}},
        {"an empty link records nothing and keeps the promoter and name",
         [&] {
             // Without a link the report gives up before taking anything, so the promoter and the
             // name stay in the bag and the row clears them itself. The second half sets a link
             // but leaves the promoter at -1, which is refused too.
             bag()->iActionPromoter = 2;
             bag()->strName = "x.avi";
             logic->report(FZReportEventOstrelCreate);
             EXPECT_EQ(bag()->iActionPromoter, 2);
             EXPECT_EQ(bag()->strName, "x.avi");
             bag()->strName.clear();
             bag()->iActionPromoter = -1;
             bag()->strURL = "http://h.invalid/x.avi";
             logic->report(FZReportEventOstrelCreate);  // no promoter
             bag()->strURL.clear();
             EXPECT_TRUE(logic->mdicOstrelCreateReport().empty());
         },
         {}},
        {"a creation refused at once is sent at once under 0",
         [&] {
             bag()->iActionPromoter = 0;
             // The record does not repeat this link. Its u10 is the 32-digit hash with six zeros
             // in front.
             bag()->strURL = "ed2k://|file|x.avi|1|0123456789ABCDEF0123456789ABCDEF|/";
             bag()->strName = "";
             bag()->uActionId = 0;
             // The engine refused the creation before giving it an action id, so there is no later
             // answer to wait for. The record leaves from the report, and the result is put back
             // to 0.
             bag()->lResult = 1726;
             logic->report(FZReportEventOstrelCreate);
             EXPECT_EQ(bag()->lResult, 0);
             EXPECT_TRUE(logic->mdicOstrelCreateReport().empty());
         },
         {create + "&u7=0&u8=0&u9=3&u10=0000000123456789ABCDEF0123456789ABCDEF&u11=&u12=" + ft("") +
          "&u13=&u14=1726&u15=0&u16=0&u17=0&u18=0.0000"}},
        {"two torrent creations before either file arrived: the second replaces the first under 0",
         [&] {
             // A torrent link has no action id until its file has been fetched, so both creations
             // are stored under 0 and the second overwrites the first. Only two.torrent is ever
             // sent.
             for (const char* n : {"one.torrent", "two.torrent"}) {
                 bag()->iActionPromoter = 3;
                 bag()->strURL = torrentLink;
                 bag()->strName = n;
                 bag()->uActionId = 0;
                 logic->report(FZReportEventOstrelCreate);
             }
             EXPECT_EQ(logic->mdicOstrelCreateReport().size(), 1u);
             // With the file present the engine has given out id 7, and the entry moves from 0 to
             // that key. The path has to be set before the move; the record then names the torrent
             // by its info hash instead of its link.
             bag()->uActionId = 7;
             bag()->lResult = 0;
             bag()->strPath = torrentPath;
             logic->performSelector("changeReportKeyForOstrelCreate");
             EXPECT_EQ(bag()->uActionId, 0u);
             EXPECT_EQ(logic->mdicOstrelCreateReport().count("7"), 1u);
             logic->changeReportKeyForOstrelCreate();  // nothing waits under 0 now
             // An id that nobody waits under sends nothing, but it is still taken from the bag.
             // The entry under 7 is untouched, and its id must be set once more.
             bag()->uActionId = 8;
             logic->sendReportNow(FZReportEventOstrelCreate);  // nobody waits under 8
             EXPECT_EQ(bag()->uActionId, 0u);
             bag()->uActionId = 7;
             bag()->ullOstrelTaskId = 901;
             bag()->ullFileSize = 1024;
             bag()->iTaskState = 1;
             logic->sendReportNow(FZReportEventOstrelCreate);
             EXPECT_TRUE(bag()->strPath.empty());
         },
         {create + "&u7=901&u8=3&u9=5&u10=" + infoHash + "&u11=two.torrent&u12=" + ft("two.torrent") +
          "&u13=torrent&u14=0&u15=0&u16=1024&u17=0&u18=0.0000"}},
        {"a torrent whose creation the engine refuses after the re-key, and a failed torrent download",
         [&] {
             bag()->iActionPromoter = 0;
             bag()->strURL = torrentLink;
             bag()->strName = "a.torrent";
             logic->report(FZReportEventOstrelCreate);
             bag()->uActionId = 0;
             // A result other than 0 during the move means that no answer will follow, so the
             // record is sent there and then. The torrent file does not exist, which leaves u10
             // empty.
             bag()->lResult = 2047;
             bag()->strPath = dir.path() + "/missing.torrent";
             logic->changeReportKeyForOstrelCreate();
             EXPECT_TRUE(logic->mdicOstrelCreateReport().empty());
             bag()->iActionPromoter = 0;
             bag()->strURL = torrentLink;
             bag()->strName = "b.torrent";
             logic->report(FZReportEventOstrelCreate);
             // Here the fetch itself failed, so the entry never left key 0 and is sent from there
             // with -15.
             bag()->lResult = -15;
             logic->sendReportNow(FZReportEventOstrelCreate);
             EXPECT_TRUE(logic->mdicOstrelCreateReport().empty());
         },
         {create + "&u7=0&u8=0&u9=5&u10=&u11=a.torrent&u12=" + ft("a.torrent") +
              "&u13=torrent&u14=2047&u15=0&u16=0&u17=0&u18=0.0000",
          create + "&u7=0&u8=0&u9=5&u10=&u11=b.torrent&u12=" + ft("b.torrent") +
              "&u13=torrent&u14=-15&u15=0&u16=0&u17=0&u18=0.0000"}},
        {"a magnet link keys by its info hash",
         [&] {
             bag()->iActionPromoter = 0;
             // The hash in the link is lower case and the record writes it in upper case, the same
             // form as for a torrent file.
             bag()->strURL = "magnet:?xt=urn:btih:" + std::string(40, 'c');
             bag()->strName = "m";
             bag()->uActionId = 11;
             logic->report(FZReportEventOstrelCreate);
             bag()->uActionId = 11;
             bag()->lResult = 404;
             logic->sendReportNow(FZReportEventOstrelCreate);
         },
         {create + "&u7=0&u8=0&u9=4&u10=" + std::string(40, 'C') + "&u11=m&u12=" + ft("m") +
          "&u13=&u14=404&u15=0&u16=0&u17=0&u18=0.0000"}},
    };
    runTable(rows);
}

TEST_F(OstrelEventsE2E, RecreateAndPlayTable) {
    auto d = ostrel();
    // Each of the hundred characters takes nine once escaped. The first letter and nine of them
    // make 82; the next escape would end at 85, so the cut at 84 falls back to 82. The suffix is
    // lost from u8 that way, but u12 still says mkv.
    std::string longName = "a";
    for (int i = 0; i < 100; ++i) longName += "猫";
    // 84 characters of the escaped name would end one digit into an escape
    std::string cutName = "a";
    for (int i = 0; i < 9; ++i) cutName += "%E7%8C%AB";
    d->marOstrelList = {task(31, longName + ".mkv", 5000, 1, 7, kCid), task(32, "合集", 100, 5)};
    auto play = qe_globalClassObject<FZPlayData>();
    const std::string recreate = "u=fz_iphone_ostrel_recreate" + kCommon5 + "&u6=1700000000";
    const std::vector<Row> rows = {
        {"a long re-create name is cut, never inside an escape",
         [&] {
             bag()->iActionFileIndex = 0;
             // A task id left over from earlier must not pass for the new one. The report clears
             // it, and the state with it, before the answer brings id 99 and its own state.
             bag()->ullOstrelTaskId = 5;
             logic->report(FZReportEventOstrelRecreate);
             EXPECT_EQ(bag()->ullOstrelTaskId, 0u);
             EXPECT_EQ(bag()->iTaskState, -1);
             bag()->ullOstrelTaskId = 99;
             // The record takes this size, 4321, and not the 5000 of the old task. The old id 31
             // stays in u7 and the new one goes to u14.
             bag()->ullFileSize = 4321;
             bag()->iTaskState = 8;
             clock += 1.25;
             reply("rspReCreateOstrelTask:");
             EXPECT_EQ(bag()->ullOstrelTaskId, 0u);
             EXPECT_EQ(bag()->ullFileSize, 0u);
         },
         {recreate + "&u7=31&u8=" + cutName + "&u9=" + kCid +
          "&u10=4321&u11=7&u12=mkv&u13=0&u14=99&u15=1&u16=0&u17=1.2500"}},
        {"a failed re-create of a BitTorrent task",
         [&] {
             bag()->iActionFileIndex = 1;
             logic->report(FZReportEventOstrelRecreate);
             // A failure writes u14=0 and does not take the id from the bag, unlike a success. The
             // row clears it so that the play event below does not report task 98.
             bag()->ullOstrelTaskId = 98;
             reply("rspReCreateOstrelTask:", error(-4));
             EXPECT_EQ(bag()->ullOstrelTaskId, 98u);
             bag()->ullOstrelTaskId = 0;
         },
         {recreate + "&u7=32&u8=%E5%90%88%E9%9B%86&u9=0&u10=0&u11=0&u12=0&u13=-4&u14=0&u15=0&u16=0&u17=0.0000"}},
        {"a cloud video that is no offline task, then an offline one",
         [&] {
             // No content id and no task id are set, so u7 and u8 are both 0: the video belongs to
             // no offline task.
             play->strCid = "";
             play->ullFileSize = 777;
             play->strNormalUrl = "";
             play->strHighUrl = "http://h.invalid/v";
             logic->report(FZReportEventOstrelPlay);
             auto b = bag();
             // The figures differ from one another so that a swapped field shows up in the record.
             // Times have four decimals, while the speed in u26 has two.
             b->llTotalMovieTime = 3600;
             b->fTotalPlayTime = 12.5f;
             b->fTotalLoadTime = 1.25f;
             b->fFirstBufferTime = 0.5f;
             b->iInterruptBufferCount = 2;
             b->fTotalInterruptBufferTime = 3.0f;
             b->iDragBufferCount = 1;
             b->fTotalDragBufferTime = 0.25f;
             b->iForegroundBufferCount = 0;
             b->fTotalForegroundBufferTime = 0;
             b->iLevelSwitchBufferCount = 0;
             b->fTotalLevelSwitchBufferTime = 0;
             b->fTotalWifiTime = 12.5f;
             b->fTotalWWANTime = 0;
             b->fDownloadSpeedAtBuffering = 100.5f;
             reply(kFZNotificationPlayerStatisticsFinished);
             // Only the task and address data change for the second play. The playing figures are
             // not cleared by sending, so the same ones appear again, and the failure with -2 does
             // not blank them.
             play->strCid = kCid;
             play->strNormalUrl = "http://n.invalid/v";
             b->ullOstrelTaskId = 31;
             logic->report(FZReportEventOstrelPlay);
             EXPECT_EQ(b->ullOstrelTaskId, 0u);
             reply(kFZNotificationPlayerStatisticsFinished, error(-2));
             EXPECT_FALSE(logic->isObserving(kFZNotificationPlayerStatisticsFinished));
         },
         {"u=fz_iphone_ostrel_play" + kCommon5 +
              "&u6=1700000000&u7=0&u8=0&u9=777&u10=0&u11=3600&u12=12.5000&u13=1.2500&u14=0.5000&u15=2&u16=3.0000"
              "&u17=1&u18=0.2500&u19=0&u20=0.0000&u21=0&u22=0.0000&u23=2&u24=12.5000&u25=0.0000&u26=100.50&u27=1",
          "u=fz_iphone_ostrel_play" + kCommon5 + "&u6=1700000000&u7=31&u8=" + kCid +
              "&u9=777&u10=-2&u11=3600&u12=12.5000&u13=1.2500&u14=0.5000&u15=2&u16=3.0000"
              "&u17=1&u18=0.2500&u19=0&u20=0.0000&u21=0&u22=0.0000&u23=1&u24=12.5000&u25=0.0000&u26=100.50&u27=0"}},
    };
    runTable(rows);
}

// An offline video open (16) and a cloud-play open (33) wait on the same
// notification: one reply completes both, and nothing stays observed.
TEST_F(OstrelEventsE2E, OfflineAndCloudOpenWaitingTogetherBothComplete) {
    auto vod = qe_globalClassObject<FZVodData>();
    // The record names the video by its hash, 9, and carries the two time texts unchanged as u12
    // and u13.
    auto r = std::make_shared<FZVodCellData>();
    r->ullUrlHash = 9;
    r->strCreateTime = "t";
    r->strPlayTime = "p";
    vod->marVodList = {r};
    ostrel()->marOstrelList = {task(1, "电影.mkv", 7340032, 1, 7, kCid)};
    runTable(
        {{"both wait, one reply",
          [&] {
              bag()->bInBT = 0;
              bag()->iActionFileIndex = 0;
              logic->report(FZReportEventVodOpen);
              // The first open took the index, so it is set again for the second. Both use 0, but
              // each in its own list.
              bag()->iActionFileIndex = 0;
              logic->report(FZReportEventOstrelOpen);
              // The error reaches both records, in u12 of the offline one and in u17 of the cloud
              // one. If the wait ended after the first of them, the other would stay open, so both
              // the observer and the two open records are checked.
              reply("rspVodOpenVideo:", error(-2));
              EXPECT_FALSE(logic->isObserving("rspVodOpenVideo:"));
              EXPECT_FALSE(logic->mdicOstrelOpenReport().has_value());
              EXPECT_FALSE(logic->mdicVodOpenReport().has_value());
          },
          {"u=fz_iphone_ostrel_open" + kCommon + "&u7=1&u8=0&u9=" + kCid + "&u10=7340032&u11=" + ft("电影.mkv") +
               "&u12=-2&u13=mkv&u14=0&u15=0.0000",
           "u=fz_iphone_vod_open" + kCommon5 +
               "&u6=1700000000&u7=9&u8=0&u9=0&u10=0&u11=-1&u12=t&u13=p&u14=0&u15=0&u16=-1&u17=-2&u18=0&u19=0.0000"}}});
}

}  // namespace
