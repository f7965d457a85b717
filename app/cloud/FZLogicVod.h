// FZLogicVod: the cloud-play module (the logic centre's vodLogic). Its list
// side loads the member's cloud-play records from the service page by page,
// groups them into date sections for the list screen, keeps a copy of the
// list in the user defaults so that it shows without a network, fetches the
// files of a BitTorrent record and deletes records. Outcomes reach the
// screens as reply notifications (object the module, parameter nil or the
// error object):
//
//   "rspVodPlayList:"    after a list page, or the cache shown without a network
//   "rspVodOpenBT:"      the files of a BitTorrent record are in marSubFileList
//   "rspVodDeleteTask:"  a record was deleted on the service and from the list
//
// ("rspVodOpenBT:" is this list's; the offline space's "rspOpenBt:" is another
// notification.)
//
// Date sections: a record's last play time ("yyyy-MM-dd HH:mm:ss" in the
// device's time zone) gives its section code:
//
//   0 more than 30 days ago       "一个月前"   (and any unknown code)
//   1 more than 21, at most 30    "三周前"
//   2 more than 14, at most 21    "两周前"
//   3 more than 7, at most 14     "一周前"
//   4 at most 7 days, neither today nor yesterday   "%d月%d日"
//   5 yesterday (the calendar day before today)     "昨天"
//   6 today, or later than now                      "今天"
//
// The open side turns a record (or a sub-file of a BitTorrent record) into a
// playable video in FZPlayData: the last play position, the play addresses
// from the engine or, for a video not ready yet, the service's transcoding
// wait; then "rspVodOpenVideo:" (nil: addresses, cookie and start position
// are in FZPlayData; or the error). Beside it: storing the play position,
// the history record, subtitles (with a cache of the 200 videos stored last
// under "cacheForSubTitles") and screenshots.
//
//   "rspVodOpenVideo:"     the open ended (nil or the error)
//   "rspGetVodTransWait:"  the transcoding request's reply
//   "rspQueryPlayPos:", "rspRecordePlayPos:", "rspAddVodFile:",
//   "rspVodGetSubTitle:"   the replies of those requests
//   "rspVodGetScreenShot:" a row's screenshot could not be asked (the
//                          thumbnail bridge posts the success)
//
// Open errors: FZLogicErrorDomain -3 "没有找到该文件。" (no such row);
// FZOzrErrorDomain with the engine's status or result code "获取点播地址失败";
// FZOzrErrorDomain 33 "获取点播地址失败" (transcoding request failed);
// FZOzrErrorDomain 2 "转码未完成" (iTransWaitTime holds the wait, also 0 when
// the addresses are still not ready after the service reported no wait);
// FZOzrErrorDomain 33 "gcid为空" (no wait, no content ids).
//
// Every open has a generation number: a cancel advances it and drops the
// pending delayed play-address request; engine results and transcoding
// replies of an older generation are dropped, and after a cancel nothing is
// posted for that open. Only a new open clears the cancel mark.
//
// Main thread, except the cache write, which archives a copy of the list on
// a background queue, and the engine's result callback, which only hands
// the result to the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"

class FZLogicReport;
class FZSerialQueue;
class FZVodCellData;

inline constexpr const char* kFZNotificationRspVodPlayList = "rspVodPlayList:";
inline constexpr const char* kFZNotificationRspVodOpenBT = "rspVodOpenBT:";
inline constexpr const char* kFZNotificationRspVodDeleteTask = "rspVodDeleteTask:";
inline constexpr const char* kFZNotificationRspVodOpenVideo = "rspVodOpenVideo:";
inline constexpr const char* kFZNotificationRspGetVodTransWait = "rspGetVodTransWait:";
inline constexpr const char* kFZNotificationRspQueryPlayPos = "rspQueryPlayPos:";
inline constexpr const char* kFZNotificationRspRecordePlayPos = "rspRecordePlayPos:";
inline constexpr const char* kFZNotificationRspAddVodFile = "rspAddVodFile:";
inline constexpr const char* kFZNotificationRspVodGetSubTitle = "rspVodGetSubTitle:";

// Videos whose subtitle lists the cache keeps (the ones stored last), and
// the user default that keeps their order (oldest first).
inline constexpr size_t FZVodSubTitleCacheLimit = 200;
inline constexpr const char* FZVodSubTitleCacheOrderKey = "cacheForSubTitlesOrder";

// Section codes of the date sections.
enum FZVodCellDataSection : int {
    FZVodSectionMonthAgo = 0,
    FZVodSectionThreeWeeksAgo = 1,
    FZVodSectionTwoWeeksAgo = 2,
    FZVodSectionOneWeekAgo = 3,
    FZVodSectionThisWeek = 4,
    FZVodSectionYesterday = 5,
    FZVodSectionToday = 6,
};

// Records asked for per list page, and sub-files per BitTorrent record.
inline constexpr int32_t FZVodListPageSize = 30;
inline constexpr int32_t FZVodSubFileCount = 800;

// The record passed to the deletion reply: which record the request deleted.
struct FZVodDeletedRecord {
    bool isBt = false;
    // The info hash (BitTorrent) or the URL hash in decimal.
    std::string hash;
};

class FZLogicVod : public NSObject {
  public:
    FZLogicVod();
    ~FZLogicVod() override;

    // ---- state ----
    // A list page is being fetched; further list requests are dropped.
    bool bIsRefreshing = false;
    // The member cancelled the pending open; cleared when a video or a
    // BitTorrent record is opened.
    bool bUICanceled = false;
    // Position in marVodList of the record whose deletion went out last.
    uint32_t uTheDeletingDataIndex = 0;

    // The statistics module (by default the logic centre's).
    void setReportLogic(std::shared_ptr<FZLogicReport> report) { report_ = std::move(report); }

    // ---- date sections ----
    // The section code of a time (Unix seconds); no time counts as very old.
    static int vodCellDataSectionForDate(std::optional<double> date);
    // The time a "yyyy-MM-dd HH:mm:ss" text denotes in the device's time
    // zone; nullopt when the text does not match the format or names no
    // real date.
    static std::optional<double> dateFromVodCellDateString(const std::string& text);
    // The title of a code; a code 4 title is made of the month and day of the
    // time (nothing when there is none).
    static std::string titleForVodCellDataSection(int code, std::optional<double> date);
    // Seconds since 1970 now (the clock of FZLogicVod_test_hooks.h).
    static double now();

    // ---- the list ----
    // Fetches the first page again, or without a network shows the cached
    // list of the signed-in member; "rspVodPlayList:".
    void reqVodRefreshDown();
    // Fetches the next page; "rspVodPlayList:".
    void reqVodRefreshUp();
    // Fetches the files of the BitTorrent record at the position into
    // marSubFileList; "rspVodOpenBT:".
    void reqVodOpenBtTask(uint32_t index);
    // Deletes the record at the position; "rspVodDeleteTask:".
    void reqDeleteTask(uint32_t index);

    // ---- opening a video ----
    // Opens the record at the row of marVodList, or with the flag the
    // sub-file at the row of marSubFileList of the BitTorrent record at the
    // index; "rspVodOpenVideo:".
    void reqOpenVodVideo(uint32_t row, bool isInBt, uint32_t btFolderIndex);
    // Starts a new open that fills FZPlayData itself (the offline space):
    // a new generation, the cancel mark cleared, no delayed request left.
    void beginOpen();
    // Asks the play-address request of FZPlayData after the delay (seconds),
    // in this open's generation.
    void scheduleGetVodUrl(double delay);
    // Asks the engine for the play addresses of FZPlayData; "rspVodOpenVideo:".
    virtual void reqGetVodUrl();
    // Asks the service for the transcoding state; "rspGetVodTransWait:".
    virtual void reqTransWait();
    // Last play position into iVideoStartTime; "rspQueryPlayPos:".
    virtual void reqQueryPlayPos();
    // Stores iVideoEndTime as the play position; "rspRecordePlayPos:".
    virtual void reqRecordePlayPos();
    // Adds the video (or its BitTorrent record) to the history; "rspAddVodFile:".
    virtual void reqAddVodFile();
    // Subtitle list into marSubTitles; "rspVodGetSubTitle:" (nothing without ids).
    virtual void reqGetSubTitle();
    // Seek-preview screenshots into marBigScreenSnptUrl; no notification.
    virtual void reqGetScreenSnpt();
    // The small screenshot of a list row, through the thumbnail bridge.
    void reqGetScreenShot(uint32_t row, bool isInBt);
    // Cancels the pending open: nothing more is posted for it.
    void cancelActon();
    // The try-vod request whose reply is dropped.
    void reqTryVodNoResponse();
    // The engine's play-address result (an OZR_OSTREL_PLAY_URL_RESULT as
    // bytes; main thread).
    void responseGetVodUrl(const Value& data);
    // The generation of the current open (tests).
    uint64_t openGeneration() const { return generation_; }

    const SelectorTable& selectorTable() const override;

    // The title of a list section; nullopt for a section without rows.
    std::optional<std::string> titleForVodDataListSection(uint32_t section) const;
    // Rebuilds mdicVodListIndexForIndexPath and mdicRowsForSection from
    // marVodList: each run of records with one code is a section, code 4
    // records split further by calendar day; a section always has rows.
    void updateVodListIndexDictionary();
    // Replaces the list with the cache when it belongs to the signed-in
    // member (section codes computed again from the play times).
    void getVodDataFromLocalStorage();
    // Writes the cache in the background from a copy of the list taken now.
    void saveVodDataToLocalStorage();
    // Waits until the cache writes asked for so far are done; whether they are.
    bool waitForCacheWrites(double seconds);

    // Keys of the two index dictionaries of FZVodData, and typed reads.
    static std::string indexPathKey(uint32_t row, uint32_t section);
    static std::string sectionKey(uint32_t section);
    // Sections, rows of a section, and the marVodList position of a row.
    static uint32_t numberOfSections();
    static uint32_t rowsInSection(uint32_t section);
    static std::optional<uint32_t> vodListIndexForIndexPath(uint32_t row, uint32_t section);

    // ---- replies of the service client (main thread) ----
    virtual void responsePlayList(const std::shared_ptr<NSError>& error);
    virtual void responseOpenBt(const std::shared_ptr<NSError>& error);
    // deleted: the record the request named (nullopt: not known).
    virtual void responseDeleteTask(const std::shared_ptr<NSError>& error,
                                    const std::optional<FZVodDeletedRecord>& deleted = std::nullopt);

    virtual void responseAddVodFile(const std::shared_ptr<NSError>& error);
    virtual void responseQueryPlayPos(const std::shared_ptr<NSError>& error);
    virtual void responseRecordePlayPos(const std::shared_ptr<NSError>& error);
    virtual void responseTransWait(const std::shared_ptr<NSError>& error);
    // Whether the reply of the transcoding request with this user data is
    // still awaited: one sent by an open (its generation) only while that
    // open is the current one and not cancelled; one without user data
    // always.
    virtual bool acceptsTransWaitReply(const Value& userData) const;
    virtual void responseGetSubTitle(const std::shared_ptr<NSError>& error);
    virtual void responseGetScreenSnpt(const std::shared_ptr<NSError>&) {}

  private:
    void post(const char* name, const std::shared_ptr<NSError>& error);
    void report(int64_t event);
    std::shared_ptr<FZLogicReport> reportLogic() const;

    void delayedGetVodUrl(const Value& generation);
    void postOpen(const std::shared_ptr<NSError>& error);
    // Ends the open with code 2 when the addresses were asked again after a
    // reply without wait; whether it did.
    bool endAfterSecondAsk();
    void storeSubTitles();

    std::shared_ptr<FZLogicReport> report_;
    std::unique_ptr<FZSerialQueue> cacheQueue_;
    // The current open's generation.
    uint64_t generation_ = 1;
    // The addresses were asked again after a reply without wait.
    bool askedAgainAfterNoWait_ = false;
};
