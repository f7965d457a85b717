// The events of the file box, of the local downloads, of playing a file of
// the phone and of clearing the cache folder, as the loopback receiver sees
// them through the real engine. Where the caller has not landed, the row
// posts the reply notification itself.
#include <regex>

#include "core/FZAppData.h"
#include "core/FZBufferData.h"
#include "core/FZCaddraData.h"
#include "core/FZLocalData.h"
#include "core/FZModularBuffer.h"
#include "core/FZModularUpload.h"
#include "core/FZPlayData.h"
#include "core/FZUploadData.h"
#include "core/QECommonKits_FZ.h"
#include "statistics/FZLogicPlayerStatistics.h"
#include "statistics_table_support.h"

namespace {

using stattest::kCommon;
using stattest::kCommon5;
using stattest::Row;

// An entry without a content id is a case of its own: its records write 0 in u7, as notes.txt and
// big.mp4 show, and not an empty value.
std::shared_ptr<FZCaddraCellData> entry(std::string name, uint64_t size, std::string cid = "") {
    auto e = std::make_shared<FZCaddraCellData>();
    e->strFileName = std::move(name);
    e->ullFileSize = size;
    e->strCid = std::move(cid);
    return e;
}

// The state passed here comes back in the removal record: doc.pdf is made with 4 and its removal
// sends u14=4.
std::shared_ptr<FZLocalCellData> localTask(std::string name, uint64_t size, int state, std::string cid = "") {
    auto t = std::make_shared<FZLocalCellData>();
    t->strTaskName = std::move(name);
    t->ullTaskFileSize = size;
    t->uTaskState = state;
    t->strCID = std::move(cid);
    return t;
}

// Expected type numbers come from the same lookup the application offers, so the rows check that a
// record carries the type of its file name, not which number that type has.
std::string ft(const std::string& name) { return std::to_string(QECommonKits_FZ::getFileTypeFromName(name)); }

// The disk figures (file-box download "u11"/"u12", local removal
// "u11"/"u12") as "D": they move while the test runs.
std::string masked(std::string query) {
    // Group 2 is only the choice between the two event names, so the replacement uses groups 1 and
    // 3. For example u11=123&u12=456 becomes u11=D&u12=D. The removal and upload records of the
    // file box also have figures in u11 and u12, but those are the cloud's space set by the test,
    // so they must stay unmasked and be compared exactly.
    static const std::regex disk("(u=fz_iphone_(caddra_download|local_remove).*&u11=)[0-9]+(&u12=)[0-9]+");
    return std::regex_replace(query, disk, "$1D$3D");
}

// Runs table rows whose records contain disk figures. Each row's act is run with the number of
// records it should produce, the answers are masked, and both lists are sorted before they are
// compared. The rows therefore check which records leave, but not their order within one row.
class CaddraLocalEventsE2E : public stattest::StatisticsTableTest {
  protected:
    static std::shared_ptr<FZCaddraData> caddra() { return qe_globalClassObject<FZCaddraData>(); }
    void runMasked(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            std::vector<std::string> expected = row.expected;
            // The row is const, so the sort works on a copy.
            std::sort(expected.begin(), expected.end());
            std::vector<std::string> got = run(row.act, expected.size());
            // Masking has to come before the sort. The expected texts already hold D, and raw
            // digits could put two records in a different order from the expected ones.
            for (std::string& q : got) q = masked(q);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected);
        }
    }
};

const std::string kCid(40, 'B');

TEST_F(CaddraLocalEventsE2E, CaddraTable) {
    auto c = caddra();
    // Removal counts its index across both lists: 0 and 1 are the file box, and 2 is the first
    // entry of the failed list.
    c->marCaddraList = {entry("照片.jpg", 2048, kCid), entry("notes.txt", 10)};
    c->marFailedList = {entry("big.mp4", 4096)};
    // Free space is written as total less used, so 10000 and 2500 give the 7500 seen in the
    // removal and upload records.
    c->ullCloudTotalSpace = 10000;
    c->ullCloudUsedSpace = 2500;
    auto up = qe_globalClassObject<FZUploadData>();
    const std::string list = "u=fz_iphone_caddra_get_list" + kCommon;
    const std::string upload = "u=fz_iphone_caddra_upload" + kCommon;
    const std::vector<Row> rows = {
        {"a list refresh, then one that fails",
         [&] {
             bag()->iActionPromoter = 1;
             logic->report(FZReportEventCaddraGetList);
             EXPECT_EQ(bag()->iActionPromoter, -1);
             // The time between report and reply ends up in u14, here 0.7500. The second refresh
             // sets no promoter and does not move the clock, so it has u7=-1 and 0.0000. Its
             // failure also writes 0 for the counts and the space, although the lists are still
             // filled.
             clock += 0.75;
             reply("rspGetCaddraFileList:");
             logic->report(FZReportEventCaddraGetList);
             reply("rspGetCaddraFileList:", error(-1001));
         },
         {list + "&u7=1&u8=0&u9=2&u10=1&u11=10000&u12=2500&u13=0&u14=0.7500",
          list + "&u7=-1&u8=-1001&u9=0&u10=0&u11=0&u12=0&u13=0&u14=0.0000"}},
        {"an unknown type: the open record carries -21",
         [&] {
             bag()->iActionFileIndex = 1;
             logic->report(FZReportEventCaddraOpen);
             EXPECT_EQ(bag()->iActionFileIndex, -1);
             reply("rspOpenCaddraFile:", error(-21));
             bag()->iActionFileIndex = 0;
             logic->report(FZReportEventCaddraOpen);
             reply("rspOpenCaddraFile:");
             // Opening looks only in the file box, so index 2 is out of range here although
             // removal accepts it. The index is still taken and put back to -1.
             bag()->iActionFileIndex = 2;  // past the file box: no record
             logic->report(FZReportEventCaddraOpen);
             EXPECT_EQ(bag()->iActionFileIndex, -1);
         },
         {"u=fz_iphone_caddra_open" + kCommon + "&u7=0&u8=10&u9=" + ft("notes.txt") +
              "&u10=-21&u11=txt&u12=0&u13=0.0000",
          "u=fz_iphone_caddra_open" + kCommon + "&u7=" + kCid + "&u8=2048&u9=" + ft("照片.jpg") +
              "&u10=0&u11=jpg&u12=0&u13=0.0000"}},
        {"removal from the failed list, and from the file box with more used than the total",
         [&] {
             // Two entries in the file box put index 2 at row 0 of the failed list, which is
             // big.mp4. The record marks that list with u13=1; a file-box removal has 0.
             bag()->iActionFileIndex = 2;
             logic->report(FZReportEventCaddraRemove);
             EXPECT_EQ(bag()->iActionFileIndex, -1);
             reply("rspRemoveCaddraFile:");
             // With 12000 used of 10000 the subtraction would go below zero, so the record must
             // write 0 free.
             c->ullCloudUsedSpace = 12000;
             bag()->iActionFileIndex = 0;
             logic->report(FZReportEventCaddraRemove);
             reply("rspRemoveCaddraFile:", error(-3));
             // The later upload rows expect 7500 free, so the figure is put back once the reply
             // has been handled.
             c->ullCloudUsedSpace = 2500;
             bag()->iActionFileIndex = 3;  // past both lists
             logic->report(FZReportEventCaddraRemove);
             // Unlike opening, a removal out of range leaves the index in the bag. The row clears
             // it by hand so that no later event picks up the 3.
             EXPECT_EQ(bag()->iActionFileIndex, 3);
             bag()->iActionFileIndex = -1;
         },
         {"u=fz_iphone_caddra_remove" + kCommon + "&u7=0&u8=4096&u9=" + ft("big.mp4") +
              "&u10=0&u11=10000&u12=7500&u13=1&u14=mp4&u15=0&u16=0.0000",
          "u=fz_iphone_caddra_remove" + kCommon + "&u7=" + kCid + "&u8=2048&u9=" + ft("照片.jpg") +
              "&u10=-3&u11=10000&u12=0&u13=0&u14=jpg&u15=0&u16=0.0000"}},
        {"an upload and its list record; the upload waits until status 4 with the content id",
         [&] {
             up->strPicName = "IMG_0001.PNG";
             up->ullFileSize = 5000;
             up->iStatus = 0;
             up->strCid.clear();
             logic->report(FZReportEventCaddraUpload);
             // A list refresh starts and ends while the upload is still open. Its record leaves at
             // once with u7=2, and the upload keeps waiting.
             bag()->iActionPromoter = 2;
             logic->report(FZReportEventCaddraGetList);
             reply("rspGetCaddraFileList:");
             // A successful add does not send the upload record; it moves the wait from the add
             // reply to the status notification. Both observers are checked, since a leftover one
             // could act on a later upload.
             reply("rspAddCaddraFile:");
             EXPECT_FALSE(logic->isObserving("rspAddCaddraFile:"));
             EXPECT_TRUE(logic->isObserving(kFZNotificationRspQueryUploadStatus));
             // Status 1 is an upload still running, so the notification must leave the record
             // open. Only status 4 with the content id sends it, and the four seconds moved before
             // that notification become u15=4.0000.
             up->iStatus = 1;
             reply(kFZNotificationRspQueryUploadStatus);
             EXPECT_TRUE(logic->mdicCaddraUploadReport().has_value());
             up->iStatus = 4;
             up->strCid = "CIDU";
             clock += 4;
             reply(kFZNotificationRspQueryUploadStatus);
             EXPECT_FALSE(logic->isObserving(kFZNotificationRspQueryUploadStatus));
         },
         {list + "&u7=2&u8=0&u9=2&u10=1&u11=10000&u12=2500&u13=0&u14=0.0000",
          upload + "&u7=CIDU&u8=5000&u9=" + ft("IMG_0001.PNG") + "&u10=0&u11=10000&u12=7500&u13=PNG&u14=0&u15=4.0000"}},
        {"an upload that cannot start, and one that fails while running",
         [&] {
             // The upload data still holds status 4 and the id CIDU from the row above, but both
             // failures write u7=0. The first fails at the add reply and never starts watching the
             // status; the second gets past the add and is ended by the error on the status
             // notification.
             logic->report(FZReportEventCaddraUpload);
             reply("rspAddCaddraFile:", error(-10));
             EXPECT_FALSE(logic->isObserving("rspAddCaddraFile:"));
             EXPECT_FALSE(logic->isObserving(kFZNotificationRspQueryUploadStatus));
             logic->report(FZReportEventCaddraUpload);
             reply("rspAddCaddraFile:");
             reply(kFZNotificationRspQueryUploadStatus, error(-1));
         },
         {upload + "&u7=0&u8=5000&u9=" + ft("IMG_0001.PNG") + "&u10=-10&u11=10000&u12=7500&u13=PNG&u14=0&u15=0.0000",
          upload + "&u7=0&u8=5000&u9=" + ft("IMG_0001.PNG") + "&u10=-1&u11=10000&u12=7500&u13=PNG&u14=0&u15=0.0000"}},
        {"a file-box download to the phone",
         [&] {
             bag()->iActionFileIndex = 0;
             logic->report(FZReportEventCaddraDownload);
             reply("rspDownloadCaddraFile:", error(112));
         },
         {"u=fz_iphone_caddra_download" + kCommon + "&u7=" + kCid + "&u8=2048&u9=" + ft("照片.jpg") +
          "&u10=112&u11=D&u12=D&u13=jpg&u14=0"}},
    };
    runMasked(rows);
}

TEST_F(CaddraLocalEventsE2E, LocalTable) {
    auto l = qe_globalClassObject<FZLocalData>();
    l->marTaskList = {localTask("片.mkv", 900, 3, kCid), localTask("doc.pdf", 50, 4)};
    auto play = qe_globalClassObject<FZPlayData>();
    const std::vector<Row> rows = {
        {"a local open after an open-with that showed the menu",
         [&] {
             bag()->iActionFileIndex = 0;
             // The result is set once for both events: open-with writes it as u11=1, and the open
             // record that follows has u10=1. The index, in contrast, has to be set again because
             // each of them takes it.
             bag()->lResult = 1;
             logic->report(FZReportEventLocalOpenWith);
             EXPECT_EQ(bag()->iActionFileIndex, -1);
             bag()->iActionFileIndex = 0;
             logic->report(FZReportEventLocalOpen);
             EXPECT_FALSE(logic->mdicLocalOpenReport().has_value());
             bag()->lResult = 0;
             // Two tasks make index 2 the first one out of range. Nothing is recorded, but the
             // index is still taken.
             bag()->iActionFileIndex = 2;  // past the list
             logic->report(FZReportEventLocalOpen);
             EXPECT_EQ(bag()->iActionFileIndex, -1);
         },
         {"u=fz_iphone_local_open_with" + kCommon + "&u7=" + kCid + "&u8=900&u9=" + ft("片.mkv") +
              "&u10=mkv&u11=1&u12=0",
          "u=fz_iphone_local_open" + kCommon + "&u7=" + kCid + "&u8=900&u9=" + ft("片.mkv") + "&u10=1&u11=mkv"}},
        {"a local removal",
         [&] {
             bag()->iActionFileIndex = 1;
             logic->report(FZReportEventLocalRemove);
             EXPECT_EQ(bag()->iActionFileIndex, -1);
             reply("rspRemoveLocalFile:");
         },
         {"u=fz_iphone_local_remove" + kCommon + "&u7=0&u8=50&u9=" + ft("doc.pdf") +
          "&u10=0&u11=D&u12=D&u13=pdf&u14=4"}},
        {"local and offline play records sent by one notification",
         [&] {
             // An empty content id is written as 0, in u7 of the local record and in u8 of the
             // offline one.
             play->strCid = "";
             play->ullFileSize = 900;
             play->strVideoName = "片.mkv";
             play->strNormalUrl = "";
             play->strHighUrl = "";
             logic->report(FZReportEventLocalPlay);
             bag()->ullOstrelTaskId = 44;
             logic->report(FZReportEventOstrelPlay);
             auto b = bag();
             // The playing figures are filled in after both events are reported, so they are read
             // only when the finishing notification comes. Setting each of them, zeros included,
             // keeps the expected record independent of what the shared bag held before.
             b->llTotalMovieTime = 60;
             b->fTotalPlayTime = 2.5f;
             b->fTotalLoadTime = 0.5f;
             b->fFirstBufferTime = 0;
             b->iInterruptBufferCount = 0;
             b->fTotalInterruptBufferTime = 0;
             b->iDragBufferCount = 0;
             b->fTotalDragBufferTime = 0;
             b->iForegroundBufferCount = 0;
             b->fTotalForegroundBufferTime = 0;
             b->iLevelSwitchBufferCount = 0;
             b->fTotalLevelSwitchBufferTime = 0;
             b->fTotalWifiTime = 0;
             b->fTotalWWANTime = 0;
             b->fDownloadSpeedAtBuffering = 0;
             // Both records wait on this notification, and one post must complete the two of them;
             // neither may stay open.
             reply(kFZNotificationPlayerStatisticsFinished);
             EXPECT_FALSE(logic->mdicLocalPlayReport().has_value());
             EXPECT_FALSE(logic->mdicOstrelPlayReport().has_value());
         },
         {"u=fz_iphone_local_play" + kCommon5 + "&u6=1700000000&u7=0&u8=900&u9=" + ft("片.mkv") +
              "&u10=mkv&u11=0&u12=60&u13=2.5000&u14=0.5000",
          "u=fz_iphone_ostrel_play" + kCommon5 +
              "&u6=1700000000&u7=44&u8=0&u9=900&u10=0&u11=60&u12=2.5000&u13=0.5000&u14=0.0000&u15=0&u16=0.0000"
              "&u17=0&u18=0.0000&u19=0&u20=0.0000&u21=0&u22=0.0000&u23=0&u24=0.0000&u25=0.0000&u26=0.00&u27=0"}},
    };
    runMasked(rows);
}

// The cache bridge records the clearing on the main thread before its
// background work starts; a folder that cannot be removed answers -6, and
// the record keeps the size measured before.
TEST_F(CaddraLocalEventsE2E, ClearingWhoseFolderCannotBeRemoved) {
    // The directory is never created, so removing it fails and the clearing ends with -6.
    qe_globalClassObject<FZAppData>()->strBufferPath = dir.path() + "/no-such-cache";
    qe_globalClassObject<FZBufferData>()->ullUsedBufferSize = 5555;
    auto buffer = std::make_shared<FZModularBuffer>();
    runTable({{"clearing a missing folder",
               [&] {
                   buffer->reqClearBuffer();
                   EXPECT_TRUE(logic->mdicClearBufferReport().has_value());
                   // Changing the size while the clearing is still open shows when it is read: the
                   // record must still say 5555.
                   qe_globalClassObject<FZBufferData>()->ullUsedBufferSize = 0;
                   // The result comes back to the main thread, so its loop has to be run here
                   // until the open record is gone. The limit of 60 seconds turns a result that
                   // never comes into a failed check instead of a test that hangs.
                   EXPECT_TRUE(
                       RunLoop::main().runUntil([&] { return !logic->mdicClearBufferReport().has_value(); }, 60));
               },
               {"u=fz_iphone_clear_buffer" + kCommon + "&u7=-6&u8=5555"}}});
}

}  // namespace
