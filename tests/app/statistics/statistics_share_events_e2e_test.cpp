// The events of the Wi-Fi share, the external screen and the screen lock, and
// the play completion that the local-play and offline-play records share, as
// the loopback receiver sees them through the real engine.
#include "core/FZWirelessShareData.h"
#include "core/UIDevice_FZ.h"
#include "statistics/FZLogicPlayerStatistics.h"
#include "statistics_table_support.h"

namespace {

using stattest::kCommon;
using stattest::kCommon5;
using stattest::Row;

// Runs the share, external screen, screen lock and play-completion events and compares the query
// strings that reach the receiver. A row fills the global report object, calls report, and for
// events that wait for an answer then changes the global lists or the clock and posts the reply
// that completes the record. The rows of a table run in order on the same globals, so a value left
// by one row, such as the password, is still there in the next. After each table the test checks
// that no reply is still being observed.
std::shared_ptr<FZWirelessShareFileCellData> entry(int64_t property, int64_t type, std::string cid, uint64_t size) {
    auto e = std::make_shared<FZWirelessShareFileCellData>();
    e->uFileProperty = property;
    e->iFileType = type;
    e->strCid = std::move(cid);
    e->ullTaskSize = size;
    return e;
}

class ShareEventsE2E : public stattest::StatisticsTableTest {
  protected:
    // Only the number of entries matters. Call it between the report and its reply, since the
    // search record counts the hosts when the reply arrives.
    static void hosts(size_t n) {
        auto& list = qe_globalClassObject<FZWirelessShareData>()->marWirelessShareHostList;
        list.clear();
        for (size_t i = 0; i < n; ++i) list.push_back(std::make_shared<FZWirelessShareHostCellData>());
    }
    // The connection record takes its u7 from the length of this list at the reply, so fill it
    // after the report: files(4) gives u7=4.
    static void files(size_t n) {
        auto& list = qe_globalClassObject<FZWirelessShareData>()->marWirelessShareFileList;
        list.clear();
        for (size_t i = 0; i < n; ++i) list.push_back(entry(1, 3, "C", 1));
    }
    // The entries a share screen hands over, and the row chosen.
    static void choose(const std::vector<std::shared_ptr<FZWirelessShareFileCellData>>& entries, int row) {
        // A report that finds an entry uses up both the list and the row, so every report of a
        // chosen file needs its own call.
        ValueArray list;
        for (const auto& e : entries) list.push_back(Value(e));
        bag()->user_data = Value(std::move(list));
        bag()->iActionFileIndex = row;
    }
};

TEST_F(ShareEventsE2E, Table) {
    auto share = qe_globalClassObject<FZWirelessShareData>();
    // A property of 2 is expected as u9=1 and a property of 1 as u9=0. Type 7 is recorded without
    // waiting, while type 3 waits for the open reply.
    const auto folder = entry(2, 0, "", 0);
    const auto video = entry(1, 7, "CIDV", 734003200);
    const auto other = entry(1, 3, "CIDO", 4096);
    const std::string open = "u=fz_iphone_wireless_share_open" + kCommon5;
    const std::vector<Row> rows = {
        {"help with the promoter left at -1",
         [&] { logic->report(FZReportEventWirelessHowToUse); },
         {"u=fz_iphone_wireless_share_how_to_use" + kCommon + "&u7=-1"}},
        {"a search ending with three hosts",
         [&] {
             // The promoter goes out as u7. The row before left it alone and so expects -1.
             bag()->iActionPromoter = 0;
             logic->report(FZReportEventWirelessSearchHost);
             // Filled after the report, so u9=3 can only come from a count taken at the reply.
             hosts(3);
             // Moves the duration clock only, from 1000 to 1001.25, which gives u10=1.2500. The
             // time stamp in u6 comes from another, fixed clock.
             clock += 1.25;
             reply("rspRefreshWirelessShareHostFinish:");
         },
         {"u=fz_iphone_wireless_share_search" + kCommon5 + "&u6=1700000000&u7=0&u8=0&u9=3&u10=1.2500"}},
        {"a search ending with an error",
         [&] {
             bag()->iActionPromoter = 2;
             logic->report(FZReportEventWirelessSearchHost);
             hosts(1);
             // The error code becomes u8, and the one host listed is still counted in u9.
             reply("rspRefreshWirelessShareHostFinish:", error(-110));
         },
         {"u=fz_iphone_wireless_share_search" + kCommon5 + "&u6=1700000000&u7=2&u8=-110&u9=1&u10=0.0000"}},
        {"connection without a password",
         [&] {
             // The record says only whether a password is set: empty gives u8=0 here, and "secret"
             // gives u8=1 in the next row without being sent itself.
             share->strPassWord.clear();
             logic->report(FZReportEventWirelessConnectHost);
             files(4);
             reply("rspRefreshWirelessShareTask:");
         },
         {"u=fz_iphone_wireless_share_connect" + kCommon5 + "&u6=1700000000&u7=4&u8=0&u9=0&u10=0.0000"}},
        {"connection with a password refused",
         [&] {
             share->strPassWord = "secret";
             logic->report(FZReportEventWirelessConnectHost);
             files(0);
             reply("rspRefreshWirelessShareTask:", error(401));
         },
         {"u=fz_iphone_wireless_share_connect" + kCommon5 + "&u6=1700000000&u7=0&u8=1&u9=401&u10=0.0000"}},
        {"a folder opened while a connection waits: one list completes both",
         [&] {
             // The password of the row before is still set, hence u8=1 in this connection record.
             logic->report(FZReportEventWirelessConnectHost);
             choose({video, folder}, 1);
             logic->report(FZReportEventWirelessOpenFile);
             // The choice is used up by the report itself, before any reply, so a later report
             // cannot pick up a stale row.
             EXPECT_EQ(bag()->iActionFileIndex, -1);
             EXPECT_TRUE(bag()->user_data.isNil());
             files(2);
             // A folder waits for the same list notification as the connection, so this one reply
             // has to complete both records. The folder has no content id or size of its own and
             // goes out with u7=0, u8=0 and type 999.
             reply("rspRefreshWirelessShareTask:");
         },
         {"u=fz_iphone_wireless_share_connect" + kCommon5 + "&u6=1700000000&u7=2&u8=1&u9=0&u10=0.0000",
          open + "&u6=1700000000&u7=0&u8=0&u9=1&u10=999&u11=0&u12=0.0000"}},
        {"a video is sent at once",
         [&] {
             // No reply is posted in this row. The record leaves with the report, and its u12 is a
             // plain 0 instead of a measured 0.0000.
             choose({video, folder}, 0);
             logic->report(FZReportEventWirelessOpenFile);
         },
         {open + "&u6=1700000000&u7=CIDV&u8=734003200&u9=0&u10=7&u11=0&u12=0"}},
        {"another file waits for its open; a row outside the list is the first entry",
         [&] {
             // Row 9 does not exist in a list of two, so the first entry, CIDO, is recorded.
             choose({other, video}, 9);
             logic->report(FZReportEventWirelessOpenFile);
             // Had this reply completed the record, u11 would be 0. The expected -4 shows that it
             // kept waiting for the open reply.
             reply("rspRefreshWirelessShareTask:");  // not this record's
             reply("rspOpenWirelessShareTask:", error(-4));
         },
         {open + "&u6=1700000000&u7=CIDO&u8=4096&u9=0&u10=3&u11=-4&u12=0.0000"}},
        {"no entry list records nothing",
         [&] {
             // With an empty list both reports stop before they touch the row, which stays 3.
             bag()->user_data = Value(ValueArray{});
             bag()->iActionFileIndex = 3;
             logic->report(FZReportEventWirelessOpenFile);
             logic->report(FZReportEventWirelessDownloadFile);
             EXPECT_EQ(bag()->iActionFileIndex, 3);
             // A list without any file entry is cleared by the report, but the row is again left
             // as it was.
             bag()->user_data = Value(ValueArray{Value("not an entry"), Value(int64_t{7})});
             logic->report(FZReportEventWirelessOpenFile);
             EXPECT_TRUE(bag()->user_data.isNil());
             EXPECT_EQ(bag()->iActionFileIndex, 3);
             // No report has used up the row, so it is put back by hand for whatever runs next.
             bag()->iActionFileIndex = -1;
         },
         {}},
        {"external screen connected and disconnected",
         [&] {
             bag()->lResult = 0;
             logic->report(FZReportEventAirPlayUse);
             bag()->lResult = 1;
             logic->report(FZReportEventAirPlayUse);
             // The report resets lResult, so each use has to set it again first.
             EXPECT_EQ(bag()->lResult, 0);
         },
         {"u=fz_iphone_airplay_use" + kCommon + "&u7=0", "u=fz_iphone_airplay_use" + kCommon + "&u7=1"}},
        {"screen locked and unlocked",
         [&] {
             // The marker that ends every row is this same event with lResult 424242, so 0 and 1
             // cannot be mistaken for it.
             bag()->lResult = 0;
             logic->report(FZReportEventScreenLockUse);
             bag()->lResult = 1;
             logic->report(FZReportEventScreenLockUse);
             EXPECT_EQ(bag()->lResult, 0);
         },
         {"u=fz_iphone_screen_lock_use" + kCommon + "&u7=0", "u=fz_iphone_screen_lock_use" + kCommon + "&u7=1"}},
    };
    runTable(rows);
    EXPECT_FALSE(logic->isObserving("rspRefreshWirelessShareTask:"));
    EXPECT_FALSE(logic->isObserving("rspOpenWirelessShareTask:"));
}

// Kept out of the table because the disk figures depend on the machine: everything up to the total
// is compared exactly, the free space only by its range.
TEST_F(ShareEventsE2E, DownloadCarriesTheDiskFigures) {
    // The empty content id is expected as u7=0.
    choose({entry(1, 3, "", 1048576)}, 0);
    const uint64_t total = UIDevice_FZ::getTotalDiskSpace();
    std::vector<std::string> got = run(
        [&] {
            logic->report(FZReportEventWirelessDownloadFile);
            // Between the report and its reply the unfinished record is held here. The reply adds
            // the error code and empties it again.
            EXPECT_TRUE(logic->mdicWirelessDownloadFileReport().has_value());
            reply("rspCreateWirelessShareTask:", error(-9));
        },
        1);
    // Stops the test here if the count is wrong, since the lines below index the first element.
    ASSERT_EQ(got.size(), 1u);
    const std::string head = "u=fz_iphone_wireless_share_download" + kCommon5 +
                             "&u6=1700000000&u7=0&u8=1048576&u9=3&u10=-9&u11=" + std::to_string(total) + "&u12=";
    // The free space is cut out at the length of this prefix, so the prefix has to match before
    // the number is parsed.
    ASSERT_EQ(got[0].substr(0, head.size()), head);
    const uint64_t free = std::stoull(got[0].substr(head.size()));
    EXPECT_GT(total, 0u);
    EXPECT_GT(free, 0u);
    EXPECT_LE(free, total);
    EXPECT_FALSE(logic->mdicWirelessDownloadFileReport().has_value());
}

// The builders of the local-play and offline-play records belong to their
// own events; here they stand in with a few rows of their own.
TEST_F(ShareEventsE2E, PlayCompletionFillsBothRecords) {
    auto standIn = [](std::vector<FZReportField> own) {
        FZReportEventRows rows;
        rows.table = FZReportEventTables::commonUpTo(5);
        for (auto& r : own) rows.table.push_back(std::move(r));
        rows.timed = true;
        rows.completion = kFZNotificationPlayerStatisticsFinished;
        return rows;
    };
    using Text = std::optional<std::string>;
    FZLogicReport::setEventRows(FZReportEventLocalPlay, standIn({{"u7", [] { return Text("clip.mp4"); }},
                                                                 {"u8", [] { return Text("1"); }},
                                                                 {"u9", [] { return Text("2"); }},
                                                                 {"u10", [] { return Text("3"); }}}));
    FZLogicReport::setEventRows(FZReportEventOstrelPlay, standIn({{"u7", [] { return Text("a"); }},
                                                                  {"u8", [] { return Text("b"); }},
                                                                  {"u9", [] { return Text("c"); }},
                                                                  {"u23", [] { return Text("w"); }}}));
    auto b = bag();
    // Apart from the speed, the fractions are exact in binary, so their four decimals carry no
    // rounding.
    b->llTotalMovieTime = 5400;
    b->fTotalPlayTime = 61.5f;
    b->fTotalLoadTime = 0.25f;
    b->fFirstBufferTime = 1.5f;
    b->iInterruptBufferCount = 2;
    b->fTotalInterruptBufferTime = 3.75f;
    b->iDragBufferCount = 1;
    b->fTotalDragBufferTime = 0.5f;
    b->iForegroundBufferCount = 0;
    b->fTotalForegroundBufferTime = 0;
    b->iLevelSwitchBufferCount = 1;
    b->fTotalLevelSwitchBufferTime = 2;
    b->fTotalWifiTime = 40;
    b->fTotalWWANTime = 21.5f;
    // The speed is printed with two decimals, so 123.456 is expected as 123.46.
    b->fDownloadSpeedAtBuffering = 123.456f;
    const std::vector<Row> rows = {
        {"the user leaves the player with both records waiting",
         [&] {
             logic->report(FZReportEventLocalPlay);
             logic->report(FZReportEventOstrelPlay);
             // One notification completes both records, and its error lands in u11 of the local
             // play but in u10 of the offline play.
             reply(kFZNotificationPlayerStatisticsFinished, error(-11));
         },
         {"u=fz_iphone_local_play" + kCommon5 +
              "&u6=1700000000&u7=clip.mp4&u8=1&u9=2&u10=3&u11=-11&u12=5400&u13=61.5000&u14=0.2500",
          "u=fz_iphone_ostrel_play" + kCommon5 +
              "&u6=1700000000&u7=a&u8=b&u9=c&u10=-11&u11=5400&u12=61.5000&u13=0.2500&u14=1.5000&u15=2&u16=3.7500"
              "&u17=1&u18=0.5000&u19=0&u20=0.0000&u21=1&u22=2.0000&u23=w&u24=40.0000&u25=21.5000&u26=123.46"}},
        {"a second notification only stops observing", [&] { reply(kFZNotificationPlayerStatisticsFinished); }, {}},
        {"a normal end of the offline play alone",
         [&] {
             // The play figures are not set again: the first completion left them in the report
             // object, so the same numbers are expected, now with u10=0 for no error.
             logic->report(FZReportEventOstrelPlay);
             reply(kFZNotificationPlayerStatisticsFinished);
         },
         {"u=fz_iphone_ostrel_play" + kCommon5 +
          "&u6=1700000000&u7=a&u8=b&u9=c&u10=0&u11=5400&u12=61.5000&u13=0.2500&u14=1.5000&u15=2&u16=3.7500"
          "&u17=1&u18=0.5000&u19=0&u20=0.0000&u21=1&u22=2.0000&u23=w&u24=40.0000&u25=21.5000&u26=123.46"}},
    };
    runTable(rows);
    EXPECT_FALSE(logic->isObserving(kFZNotificationPlayerStatisticsFinished));
}

}  // namespace
