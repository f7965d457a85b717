// The events of the detecting browser and of cloud play, as the loopback
// receiver sees them through the real engine.
#include "core/FZDetectData.h"
#include "core/FZPlayData.h"
#include "core/FZVodData.h"
#include "statistics_table_support.h"

namespace {

using stattest::kCommon;
using stattest::kCommon5;
using stattest::Row;

// Runs the events of the detecting browser and of cloud play and compares the query strings that
// reach the receiver. Most browser events are sent by the report itself, while detection and the
// cloud-play events wait for a reply notification. The rows work on the global detection, play,
// cloud-list and report objects and often build on what an earlier row left there, so their order
// matters. The last test has two different events wait for one notification and checks that a
// single reply completes both.
std::shared_ptr<FZDetectQuicklinkData> quicklink(std::string name, std::string url) {
    auto q = std::make_shared<FZDetectQuicklinkData>();
    q->strQuicklinkName = std::move(name);
    q->strQuicklinkURL = std::move(url);
    return q;
}

// The two times are fixed so that the remove and open records can be compared as text, with the
// space sent as %20. A file inside a BitTorrent record names its parent through mainHash, and the
// open record reports that parent hash instead of the file's own.
std::shared_ptr<FZVodCellData> vodRecord(uint64_t hash, bool bt, std::string infoHash, uint32_t btIndex = 0,
                                         uint64_t mainHash = 0) {
    auto r = std::make_shared<FZVodCellData>();
    r->ullUrlHash = hash;
    r->bIsBt = bt;
    r->strInfoHash = std::move(infoHash);
    r->uBtIndex = btIndex;
    r->ullMainUrlHash = mainHash;
    r->strCreateTime = "2026-12-17 10:00";
    r->strPlayTime = "01:02";
    return r;
}

class WebVodEventsE2E : public stattest::StatisticsTableTest {};

TEST_F(WebVodEventsE2E, BrowserTable) {
    // The quick links saved in one row are extended and indexed by the rows after it, so those
    // rows cannot be reordered.
    auto detect = qe_globalClassObject<FZDetectData>();
    const std::string open = "u=fz_iphone_web_open" + kCommon;
    // The prefix is 17 bytes long, and 17 + 283 = 300.
    const std::string longPage = "http://a.invalid/" + std::string(283, 'p');  // 300 bytes
    const std::vector<Row> rows = {
        {"a page loaded",
         [&] {
             // The report uses up the address, which is why the next row, reporting without
             // setting one, records nothing.
             bag()->strURL = "http://a.invalid/";
             bag()->iActionPromoter = 0;
             logic->report(FZReportEventWebOpen);
         },
         {open + "&u7=http://a.invalid/&u8=0&u9=&u10=-1&u11=0&u12=0&u13=0"}},
        {"no address records nothing", [&] { logic->report(FZReportEventWebOpen); }, {}},
        {"failing loads record every time",
         [&] {
             // Two identical failures must give two lines and not be merged into one. Address and
             // result are set in each pass because the report resets them.
             for (int i = 0; i < 2; ++i) {
                 bag()->strURL = "http://b.invalid/x";
                 bag()->lResult = -1003;
                 logic->report(FZReportEventWebOpen);
             }
         },
         {open + "&u7=http://b.invalid/x&u8=-1&u9=&u10=-1&u11=0&u12=-1003&u13=0",
          open + "&u7=http://b.invalid/x&u8=-1&u9=&u10=-1&u11=0&u12=-1003&u13=0"}},
        {"an address with & and =",
         [&] {
             // Inside a value = and & become %3D and %26. Left as they are, they would read as
             // further fields of the query.
             bag()->strURL = "http://a.invalid/p?x=1&y=2";
             logic->report(FZReportEventWebOpen);
         },
         {open + "&u7=http://a.invalid/p?x%3D1%26y%3D2&u8=-1&u9=&u10=-1&u11=0&u12=0&u13=0"}},
        {"a 300-byte address is cut to 84 characters",
         [&] {
             // What remains of the address is the 17-byte prefix and 67 of the letters, 84
             // characters in all.
             bag()->strURL = longPage;
             logic->report(FZReportEventWebOpen);
         },
         {open + "&u7=" + longPage.substr(0, 84) + "&u8=-1&u9=&u10=-1&u11=0&u12=0&u13=0"}},
        {"a search, then the next record",
         [&] {
             bag()->strURL = "http://s.invalid/?q=cat";
             bag()->iActionPromoter = 3;
             // The key is sent as percent-escaped UTF-8: the first character takes three bytes, E7
             // 8C AB, and the space becomes %20.
             bag()->strKey = "猫 cat";
             bag()->iSearhEngine = 2;
             logic->report(FZReportEventWebOpen);
             // Only the address is set again. The record has to show promoter -1, an empty key and
             // engine -1, so nothing of the search may leak into it.
             bag()->strURL = "http://s.invalid/next";
             logic->report(FZReportEventWebOpen);
         },
         {open + "&u7=http://s.invalid/?q%3Dcat&u8=3&u9=%E7%8C%AB%20cat&u10=2&u11=0&u12=0&u13=0",
          open + "&u7=http://s.invalid/next&u8=-1&u9=&u10=-1&u11=0&u12=0&u13=0"}},
        {"a quick link saved",
         [&] {
             // The saved link is already in the list when the event is reported, and u10=3 equals
             // the length of that list.
             detect->marDetectQuicklinkList = {quicklink("A", "http://a.invalid/"), quicklink("B", "http://b.invalid/"),
                                               quicklink("My Site", "http://m.invalid/?a=b")};
             bag()->strURL = "http://m.invalid/?a=b";
             bag()->strName = "My Site";
             bag()->iActionPromoter = 0;
             logic->report(FZReportEventWebSave);
         },
         {"u=fz_iphone_web_save" + kCommon + "&u7=http://m.invalid/?a%3Db&u8=0&u9=My%20Site&u10=3&u11=0"}},
        {"removing the last of five quick links",
         [&] {
             // Two links join the three from the row before, so index 4 is the last of five. The
             // entry has to be in the list still when the event is reported, as its name and
             // address are read from there.
             detect->marDetectQuicklinkList.push_back(quicklink("D", "http://d.invalid/"));
             detect->marDetectQuicklinkList.push_back(quicklink("E e", "http://e.invalid/"));
             bag()->iActionFileIndex = 4;
             logic->report(FZReportEventWebRemove);
             EXPECT_EQ(bag()->iActionFileIndex, -1);
         },
         {"u=fz_iphone_web_remove" + kCommon + "&u7=http://e.invalid/&u8=E%20e&u9=4"}},
        {"a row outside the list records nothing",
         [&] {
             // The list still has five entries, so 5 is the first index past its end. The report
             // leaves the index alone in that case, and the row resets it by hand.
             bag()->iActionFileIndex = 5;
             logic->report(FZReportEventWebRemove);
             EXPECT_EQ(bag()->iActionFileIndex, 5);
             bag()->iActionFileIndex = -1;
         },
         {}},
        {"detections of pages A and B in quick succession each send their own record",
         [&] {
             // Three resources are found and one of them, number 2, is held as downloaded, which
             // gives u9=3 and u10=1 for page A.
             detect->marDetectResourceIDList = {1, 2, 3};
             auto held = std::make_shared<FZDetectResourceData>();
             held->numResourceID = 2;
             held->bResourceDownloaded = true;
             detect->marDetectResourceList = {held};
             bag()->strURL = "http://a.invalid/page?x=1";
             logic->report(FZReportEventWebDetect);
             bag()->strURL = "http://b.invalid/page";
             logic->report(FZReportEventWebDetect);
             // The second report must not replace the first: each page keeps its own waiting
             // record.
             EXPECT_EQ(logic->mdicWebDetectReport().size(), 2u);
             // Both records are waiting already, so both report 0.5000.
             clock += 0.5;
             // None of the next four replies may complete a record: an address nobody waits for,
             // an empty array, an error without an array, and an array that does not start with an
             // address.
             reply("rspDetectResource:", Value(ValueArray{Value("http://nobody.invalid/")}));
             reply("rspDetectResource:", Value(ValueArray{}));
             reply("rspDetectResource:", error(3));  // not the array the detection answers
             reply("rspDetectResource:", Value(ValueArray{Value(int64_t{5}), error(3)}));
             // The first element picks the record, by the plain address and not the escaped one
             // that is sent. Page B still waits, so observing has to go on.
             reply("rspDetectResource:", Value(ValueArray{Value("http://a.invalid/page?x=1")}));
             EXPECT_TRUE(logic->isObserving("rspDetectResource:"));
             // An error as second element becomes u8. The counts of this failed page are 0
             // although the lists are still filled.
             reply("rspDetectResource:", Value(ValueArray{Value("http://b.invalid/page"), error(1726)}));
             EXPECT_FALSE(logic->isObserving("rspDetectResource:"));
             EXPECT_TRUE(logic->mdicWebDetectReport().empty());
         },
         {"u=fz_iphone_web_detect" + kCommon5 +
              "&u6=1700000000&u7=http://a.invalid/page?x%3D1&u8=0&u9=3&u10=1&u11=0&u12=0.5000",
          "u=fz_iphone_web_detect" + kCommon5 +
              "&u6=1700000000&u7=http://b.invalid/page&u8=1726&u9=0&u10=0&u11=0&u12=0.5000"}},
    };
    runTable(rows);
}

TEST_F(WebVodEventsE2E, CloudPlayTable) {
    auto play = qe_globalClassObject<FZPlayData>();
    auto vod = qe_globalClassObject<FZVodData>();
    auto sub = [](std::string scid) {
        auto s = std::make_shared<FZPlayDataSubTitle>();
        s->strScid = std::move(scid);
        return s;
    };
    const std::string vodOpen = "u=fz_iphone_vod_open" + kCommon5 + "&u6=1700000000";
    const std::vector<Row> rows = {
        {"transcoding wait answered with an error",
         [&] {
             // Link and name stay in the play object, and later rows rely on the name.
             play->strOrignUrl = "http://v.invalid/a b.mkv";
             play->strVideoName = "a b.mkv";
             play->bIsBt = false;
             logic->report(FZReportEventVodTransWait);
             // Set after the report, so u13=30 shows that the wait time is read when the reply
             // arrives.
             play->iTransWaitTime = 30;
             reply("rspGetVodTransWait:", error(-20));
         },
         {"u=fz_iphone_vod_trans_wait" + kCommon +
          "&u7=http://v.invalid/a%20b.mkv&u8=a%20b.mkv&u9=0&u10=-20&u11=0&u12=0.0000&u13=30"}},
        {"a nil source link ends the record",
         [&] {
             // Without a link the record ends after u6: the name is still set but must not appear,
             // and the shortened record is sent all the same.
             play->strOrignUrl.clear();
             logic->report(FZReportEventVodAddRecord);
             reply("rspAddVodFile:");
         },
         {"u=fz_iphone_vod_add_record" + kCommon}},
        {"a record added",
         [&] {
             // Each | in the link is sent as %7C. The name is the one set in the first row, and
             // the three seconds added below give u11=3.0000.
             play->strOrignUrl = "ed2k://|file|x.avi|1|A|/";
             logic->report(FZReportEventVodAddRecord);
             clock += 3;
             reply("rspAddVodFile:");
         },
         {"u=fz_iphone_vod_add_record" + kCommon +
          "&u7=ed2k://%7Cfile%7Cx.avi%7C1%7CA%7C/&u8=a%20b.mkv&u9=0&u10=0&u11=3.0000"}},
        {"last position of a BitTorrent file, then the end position",
         [&] {
             // The largest unsigned 64-bit value. Passing through a signed type on the way would
             // turn it into -1.
             play->ullUrlHash = 18446744073709551615ull;
             play->bIsBt = true;
             play->uBtIndex = 3;
             logic->report(FZReportEventVodQueryLastPos);
             // The start position is known only once the query is answered, so it is set between
             // report and reply and expected as u12=95.
             play->iVideoStartTime = 95;
             reply("rspQueryPlayPos:");
             // The file index is still 3, but it counts only for BitTorrent, so the second record
             // has u13=-1.
             play->bIsBt = false;
             logic->report(FZReportEventVodRecordLastPos);
             play->iVideoEndTime = 600;
             reply("rspRecordePlayPos:", error(5));
         },
         {"u=fz_iphone_vod_query_last_pos" + kCommon +
              "&u7=18446744073709551615&u8=1&u9=0&u10=0&u11=0.0000&u12=95&u13=3",
          "u=fz_iphone_vod_report_play_pos" + kCommon +
              "&u7=18446744073709551615&u8=0&u9=5&u10=0&u11=0.0000&u12=600&u13=-1"}},
        {"the next page with 30 listed and 12 added",
         [&] {
             vod->marVodList.clear();
             for (int i = 0; i < 30; ++i) vod->marVodList.push_back(vodRecord(i, false, ""));
             bag()->iActionPromoter = 1;
             bag()->iActionFileIndex = 30;
             bag()->iNumber = 30;
             logic->report(FZReportEventVodGetList);
             // The number is used up by the report, while the record waiting for the reply keeps
             // its 30.
             EXPECT_EQ(bag()->iNumber, -1);
             // The list grows from 30 to 42 between report and reply, and u10=12 is the
             // difference.
             for (int i = 0; i < 12; ++i) vod->marVodList.push_back(vodRecord(100 + i, false, ""));
             reply("rspVodPlayList:");
         },
         {"u=fz_iphone_vod_get_list" + kCommon5 + "&u6=1700000000&u7=1&u8=30&u9=30&u10=12&u11=0&u12=0&u13=0.0000"}},
        {"a BitTorrent record removed",
         [&] {
             // Row 1 is the BitTorrent record, so both its hash 8 and its info hash are expected.
             // The next row opens from this same list.
             vod->marVodList = {vodRecord(7, false, ""), vodRecord(8, true, "ABCDEF0123")};
             bag()->iActionFileIndex = 1;
             logic->report(FZReportEventVodRemove);
             reply("rspVodDeleteTask:");
         },
         {"u=fz_iphone_vod_remove" + kCommon5 +
          "&u6=1700000000&u7=8&u8=ABCDEF0123&u9=1&u10=2026-12-17%2010:00&u11=01:02&u12=0&u13=0&u14=0.0000"}},
        {"a BitTorrent record whose file list fails, then one of its files played",
         [&] {
             bag()->iActionFileIndex = 1;
             // With 0 the row counts in the main list. The record chosen there is a BitTorrent
             // one, so its answer is the file-list notification and not the video one.
             bag()->bInBT = 0;
             logic->report(FZReportEventVodOpen);
             reply("rspVodOpenBT:", error(-3));
             // Both files carry 8 as their main hash, so the file with hash 22 is recorded as
             // u7=8, with its own index 2 in u11.
             vod->marSubFileList = {vodRecord(21, false, "ABCDEF0123", 0, 8), vodRecord(22, false, "ABCDEF0123", 2, 8)};
             bag()->iActionFileIndex = 1;
             // With 1 the same row number counts in the list of files instead of the main list.
             bag()->bInBT = 1;
             logic->report(FZReportEventVodOpen);
             // Content id and size are filled in after the report and still appear as u14 and u15,
             // so they are read at completion. The failed open above has 0 for both.
             play->strCid = "CID22";
             play->ullFileSize = 1234567;
             reply("rspVodOpenVideo:");
         },
         {vodOpen + "&u7=8&u8=1&u9=0&u10=ABCDEF0123&u11=-1&u12=2026-12-17%2010:00&u13=01:02&u14=0&u15=0&u16=-1"
                    "&u17=-3&u18=0&u19=0.0000",
          vodOpen + "&u7=8&u8=0&u9=1&u10=ABCDEF0123&u11=2&u12=2026-12-17%2010:00&u13=01:02&u14=CID22&u15=1234567"
                    "&u16=-1&u17=0&u18=0&u19=0.0000"}},
        {"an empty subtitle list",
         [&] {
             // This id is used by the two subtitle rows below as well. The empty content id is
             // expected as u8=0.
             play->strGcid = "GCID";
             play->strCid = "";
             play->marSubTitles.clear();
             logic->report(FZReportEventVodGetSubTitles);
             reply("rspVodGetSubTitle:");
         },
         {"u=fz_iphone_vod_get_subtitles" + kCommon5 +
          "&u6=1700000000&u7=GCID&u8=0&u9=0&u10=0&u11=0&u12=0&u13=0.0000"}},
        {"subtitles closed while the chosen one downloads",
         [&] {
             play->strCid = "CID";
             play->marSubTitles = {sub("S1"), sub("S2")};
             // Index 1 of two subtitles is the second one, hence u10=2, u11=1 and u12=S2.
             play->uSelectedSubtileIndex = 1;
             bag()->iActionPromoter = 0;
             logic->report(FZReportEventVodSelectOrCloseSubtitle);
             EXPECT_TRUE(logic->isObserving("rspDownloadSubTileFile:"));
             bag()->iActionPromoter = 1;
             // Closing while the download is still pending must leave one line for the whole row,
             // with a plain 0 in u14 instead of a measured time. The late reply adds no second
             // line and ends the observing.
             logic->report(FZReportEventVodSelectOrCloseSubtitle);
             reply("rspDownloadSubTileFile:");
             EXPECT_FALSE(logic->isObserving("rspDownloadSubTileFile:"));
         },
         {"u=fz_iphone_vod_select_subtitle" + kCommon + "&u7=GCID&u8=CID&u9=0&u10=2&u11=1&u12=S2&u13=0&u14=0"}},
        {"a subtitle chosen without a subtitle list",
         [&] {
             // The selected index is still 1 from the row before. With an empty list it must not
             // be used, so u10 to u12 are all 0.
             play->marSubTitles.clear();
             bag()->iActionPromoter = 0;
             logic->report(FZReportEventVodSelectOrCloseSubtitle);
             reply("rspDownloadSubTileFile:", error(-3));
         },
         {"u=fz_iphone_vod_select_subtitle" + kCommon5 +
          "&u6=1700000000&u7=GCID&u8=CID&u9=-3&u10=0&u11=0&u12=0&u13=0&u14=0.0000"}},
    };
    runTable(rows);
}

// Two records waiting on the same notification: each completes, and the
// first completion leaves the other one observed.
TEST_F(WebVodEventsE2E, OneNotificationCompletesEveryRecordWaitingOnIt) {
    auto vod = qe_globalClassObject<FZVodData>();
    FZReportEventRows offlineOpen;
    offlineOpen.table = FZReportEventTables::commonUpTo(6);
    offlineOpen.table.push_back({"u7", [] { return std::optional<std::string>("offline"); }});
    offlineOpen.completion = "rspVodOpenVideo:";
    // Adds the result as u8. It returns true, and the record is then expected to go out.
    offlineOpen.complete = [](ValueDictionary& r, const std::shared_ptr<NSError>& e, const std::string&) {
        r["u8"] = Value(FZReportEventTables::resultCode(e));
        return true;
    };
    FZLogicReport::setEventRows(FZReportEventOstrelOpen, offlineOpen);
    vod->marVodList = {vodRecord(9, false, "")};
    runTable({{"both wait, one reply",
               [&] {
                   bag()->iActionFileIndex = 0;
                   bag()->bInBT = 0;
                   logic->report(FZReportEventVodOpen);
                   logic->report(FZReportEventOstrelOpen);
                   // The one error has to reach both records, as u8=-2 in the offline one and
                   // u17=-2 in the cloud one.
                   reply("rspVodOpenVideo:", error(-2));
                   // Checked straight after the reply, as both records must be complete by the
                   // time the post returns.
                   EXPECT_FALSE(logic->isObserving("rspVodOpenVideo:"));
               },
               {"u=fz_iphone_ostrel_open" + kCommon + "&u7=offline&u8=-2",
                "u=fz_iphone_vod_open" + kCommon5 +
                    "&u6=1700000000&u7=9&u8=0&u9=0&u10=0&u11=-1&u12=2026-12-17%2010:00&u13=01:02&u14=0&u15=0&u16=-1"
                    "&u17=-2&u18=0&u19=0.0000"}}});
}

}  // namespace
