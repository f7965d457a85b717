/*
 * Groups the member's cloud-play history into date sections, pages and caches it, and drives the
 * opening of one video from its row to a playable address. Lists live in the shared FZVodData and
 * the video being opened in the shared FZPlayData, so requests fill these objects and later
 * replies read them back. An open asks the engine for an address, falls back to the transcoding
 * wait, and may then ask the engine once more. A generation number ties delayed calls and replies
 * to the open that started them. Changes to the record list must be followed by a rebuild of the
 * index dictionaries.
 */
#include "cloud/FZLogicVod.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "cloud/FZLogicVod_test_hooks.h"
#include "cloud/FZVodInterface.h"
#include "core/FZArchive.h"
#include "core/FZAssistLayer.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularManager.h"
#include "core/FZModularThumbnail.h"
#include "core/FZOzr.h"
#include "core/FZPlayData.h"
#include "core/QECommonKits_FZ.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/FZVodData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "offline/FZLogicOstrel.h"
#include "core/FZOstrelData.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSString_QE.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"
#include "statistics/FZSerialQueue.h"

namespace {

constexpr const char* kNotFound = "没有找到该文件。";
constexpr const char* kUnknownTime = "未知时间";
constexpr double kDay = 86400.0;

// Guards gClock, which is replaced and called under this lock.
std::mutex gClockMutex;
std::function<double()> gClock;

// The shared record store; each call looks it up again, so nothing here keeps its own pointer to
// it between requests.
std::shared_ptr<FZVodData> vodData() { return qe_globalClassObject<FZVodData>(); }

// localtime_r writes into the caller's own struct, unlike localtime, whose result is shared
// between calls.
struct tm localParts(double t) {
    const time_t seconds = static_cast<time_t>(t);
    struct tm parts {};
    localtime_r(&seconds, &parts);
    return parts;
}

bool sameCalendarDay(const struct tm& a, const struct tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// The calendar day before the one of the parts, in the device's calendar.
struct tm dayBefore(const struct tm& parts) {
    struct tm d {};
    d.tm_year = parts.tm_year;
    d.tm_mon = parts.tm_mon;
    // Day 0 is allowed here, because mktime normalises it. For 1 March the day becomes 0 and
    // mktime turns it into the last day of February; for 1 January it also steps the month and
    // year back.
    d.tm_mday = parts.tm_mday - 1;
    d.tm_hour = 12;  // midday: clear of any daylight-saving shift
    d.tm_isdst = -1;
    mktime(&d);
    return d;
}

// Reads count decimal digits starting at a position; the caller must have checked that the text is
// long enough. The output is written only when each character is a digit, so a failure leaves it
// untouched.
bool digits(const std::string& text, size_t at, size_t count, int* out) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    *out = value;
    return true;
}

// The month must be 1 to 12, since it indexes the table. The leap rule makes 2000 and 2024 leap
// years, but not 1900.
int daysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

void FZLogicVod_setClock(std::function<double()> clock) {
    // An empty function puts the system clock back, because now() tests gClock before calling it.
    std::lock_guard<std::mutex> lock(gClockMutex);
    gClock = std::move(clock);
}

// The queue runs the cache writes off the main thread; saving and waitForCacheWrites share this
// one queue.
FZLogicVod::FZLogicVod() : cacheQueue_(std::make_unique<FZSerialQueue>()) {}

// The cache writes asked for still run before the module goes.
FZLogicVod::~FZLogicVod() = default;

double FZLogicVod::now() {
    {
        std::lock_guard<std::mutex> lock(gClockMutex);
        // The replacement clock runs with the lock held, so it must not itself set the clock: the
        // mutex is not recursive.
        if (gClock) return gClock();
    }
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- date sections ----

std::optional<double> FZLogicVod::dateFromVodCellDateString(const std::string& text) {
    // "yyyy-MM-dd HH:mm:ss"
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    int year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, &year) || !digits(text, 5, 2, &month) || !digits(text, 8, 2, &day) ||
        !digits(text, 11, 2, &hour) || !digits(text, 14, 2, &minute) || !digits(text, 17, 2, &second))
        return std::nullopt;
    // The order of the tests matters: the month is checked before daysInMonth uses it as an index.
    // A date such as 2023-02-29 is refused here, because mktime would otherwise quietly turn it
    // into 1 March.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;
    struct tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // -1 lets mktime work out whether daylight saving applied on that date; a fixed 0 would shift
    // summer times by an hour.
    parts.tm_isdst = -1;
    const time_t t = mktime(&parts);
    // mktime returns -1 on failure, but -1 is also the valid second just before the Unix epoch. In
    // local time that second falls in 1969 or 1970 depending on the zone, so for these two years
    // the value is accepted.
    if (t == static_cast<time_t>(-1) && !(year == 1969 || year == 1970)) return std::nullopt;
    return static_cast<double>(t);
}

// Picks the section from the age in seconds first, then from the calendar. The comparisons are
// strict and run from oldest to newest, so an age of 15 days gives two weeks ago, 8 days gives one
// week ago, and exactly 7 days falls through to the calendar tests. A missing date counts as a
// month ago.
int FZLogicVod::vodCellDataSectionForDate(std::optional<double> date) {
    if (!date) return FZVodSectionMonthAgo;
    const double current = now();
    const double x = current - *date;
    if (x > 30 * kDay) return FZVodSectionMonthAgo;
    if (x > 21 * kDay) return FZVodSectionThreeWeeksAgo;
    if (x > 14 * kDay) return FZVodSectionTwoWeeksAgo;
    if (x > 7 * kDay) return FZVodSectionOneWeekAgo;
    // Calendar dates in the device's time zone, so that the last day of a
    // month is "yesterday" on the first of the next.
    const struct tm today = localParts(current);
    const struct tm played = localParts(*date);
    if (sameCalendarDay(played, dayBefore(today))) return FZVodSectionYesterday;
    // A play time ahead of the device's clock, for instance when the clock runs slow, is shown as
    // today.
    if (sameCalendarDay(played, today) || x < 0) return FZVodSectionToday;
    // What remains is before yesterday but no more than seven days old.
    return FZVodSectionThisWeek;
}

// The date matters only for the this-week section, whose title is the day itself, such as "3月5日";
// the other sections have fixed titles, and an unknown code gets the month-ago one.
std::string FZLogicVod::titleForVodCellDataSection(int code, std::optional<double> date) {
    switch (code) {
        case FZVodSectionThreeWeeksAgo:
            return "三周前";
        case FZVodSectionTwoWeeksAgo:
            return "两周前";
        case FZVodSectionOneWeekAgo:
            return "一周前";
        case FZVodSectionThisWeek: {
            if (!date) return std::string();
            const struct tm parts = localParts(*date);
            // The longest title, "12月31日", takes ten bytes in UTF-8 plus the terminator, so 32 is
            // ample.
            char title[32];
            std::snprintf(title, sizeof title, "%d月%d日", parts.tm_mon + 1, parts.tm_mday);
            return title;
        }
        case FZVodSectionYesterday:
            return "昨天";
        case FZVodSectionToday:
            return "今天";
        default:
            return "一个月前";
    }
}

// ---- index dictionaries ----

std::string FZLogicVod::indexPathKey(uint32_t row, uint32_t section) {
    // The section comes first in the key although the row is the first argument: row 3 of section
    // 1 gives "1-3".
    return std::to_string(section) + "-" + std::to_string(row);
}

std::string FZLogicVod::sectionKey(uint32_t section) { return std::to_string(section); }

uint32_t FZLogicVod::numberOfSections() { return static_cast<uint32_t>(vodData()->mdicRowsForSection.size()); }

uint32_t FZLogicVod::rowsInSection(uint32_t section) {
    const ValueDictionary& rows = vodData()->mdicRowsForSection;
    auto it = rows.find(sectionKey(section));
    // An unknown section has no rows, so callers need not check the section number first.
    return it == rows.end() ? 0 : static_cast<uint32_t>(it->second.unsignedLongLongValue());
}

// Maps a screen position to a position in the flat record list, and gives nothing when the index
// has no such row. The answer holds only until the list changes.
std::optional<uint32_t> FZLogicVod::vodListIndexForIndexPath(uint32_t row, uint32_t section) {
    const ValueDictionary& index = vodData()->mdicVodListIndexForIndexPath;
    auto it = index.find(indexPathKey(row, section));
    if (it == index.end()) return std::nullopt;
    return static_cast<uint32_t>(it->second.unsignedLongLongValue());
}

// Walks the list once, starting a new section when the section code changes or, within this week,
// when the day changes. Codes today, today, this week (4 March), this week (3 March) give sections
// of 2, 1 and 1 rows, and the keys "0-0", "0-1", "1-0" and "2-0" map to 0, 1, 2 and 3. The list
// must already be in display order, as equal codes that are not adjacent form separate sections.
void FZLogicVod::updateVodListIndexDictionary() {
    std::shared_ptr<FZVodData> vod = vodData();
    ValueDictionary index;
    ValueDictionary rowsFor;
    uint32_t section = 0;
    uint32_t row = 0;
    int previousCode = 999;  // none
    std::optional<std::string> previousDay;
    // A section is closed only when it has rows, so that none is empty.
    auto close = [&] {
        if (row == 0) return;
        rowsFor[sectionKey(section)] = Value(row);
        ++section;
        row = 0;
    };
    const size_t count = vod->marVodList.size();
    for (size_t i = 0; i < count; ++i) {
        const std::shared_ptr<FZVodCellData>& record = vod->marVodList[i];
        // An empty slot still takes a row, under month ago, so that the positions in the index
        // stay equal to those in the list.
        const int code = record ? record->enumCellDataSection : FZVodSectionMonthAgo;
        if (previousCode != 999 && previousCode != code) close();
        if (code == FZVodSectionThisWeek) {
            const std::string day = record ? record->strPlayTime.substr(0, 10) : std::string();
            // When the code has just changed, the earlier close() has already set row to 0, so a
            // differing day cannot close a second time and skip a section number.
            if (previousDay && *previousDay != day) close();
            previousDay = day;
        }
        index[indexPathKey(row, section)] = Value(static_cast<uint64_t>(i));
        ++row;
        // No later record comes to close the last section, so its row count is written here.
        if (i + 1 == count) rowsFor[sectionKey(section)] = Value(row);
        previousCode = code;
    }
    // Both dictionaries are built aside and swapped in together; an empty list therefore leaves
    // both empty, giving zero sections.
    vod->mdicVodListIndexForIndexPath = std::move(index);
    vod->mdicRowsForSection = std::move(rowsFor);
}

// Takes the title from the section's first record. The title's code is worked out from the play
// time against the current clock, while the grouping uses the code stored in the record, so the
// two can differ once midnight passes without a refresh.
std::optional<std::string> FZLogicVod::titleForVodDataListSection(uint32_t section) const {
    std::shared_ptr<FZVodData> vod = vodData();
    if (vod->marVodList.empty() || rowsInSection(section) == 0) return std::nullopt;
    const size_t position = vodListIndexForIndexPath(0, section).value_or(0);
    if (position >= vod->marVodList.size() || !vod->marVodList[position]) return std::nullopt;
    const std::string& playTime = vod->marVodList[position]->strPlayTime;
    // An empty play time reads as an unknown time; one that is present but malformed has no date
    // and gets the month-ago title.
    if (playTime.empty()) return std::string(kUnknownTime);
    const std::optional<double> date = dateFromVodCellDateString(playTime);
    return titleForVodCellDataSection(vodCellDataSectionForDate(date), date);
}

// ---- helpers ----

void FZLogicVod::post(const char* name, const std::shared_ptr<NSError>& error) {
    // Success is a nil parameter and failure is the error itself, with this module as the sender.
    NSNotificationCenter_FZ::postNotificationName(name, error ? Value(error) : Value(), this);
}

std::shared_ptr<FZLogicReport> FZLogicVod::reportLogic() const {
    // A module set from outside wins over the logic centre's. The result may be null, in which
    // case report() drops the event.
    if (report_) return report_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->reportLogic : nullptr;
}

void FZLogicVod::report(int64_t event) {
    if (std::shared_ptr<FZLogicReport> r = reportLogic()) r->report(event);
}

// ---- paging ----

void FZLogicVod::reqVodRefreshDown() {
    vodData()->iTaskNum = 0;
    // One flag covers both refresh directions, so a further page cannot be requested while the
    // first page is on its way. responsePlayList clears it on success and on failure.
    if (bIsRefreshing) return;
    bIsRefreshing = true;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    // Without a core or assist layer the status counts as 0, which leads to the cached list rather
    // than a request.
    const int64_t status = core && core->assistLayer ? core->assistLayer->networkStatus() : 0;
    if (status != 0) {
        std::shared_ptr<FZReportData> data = qe_globalClassObject<FZReportData>();
        // The statistics read these shared fields, so they are filled before report(): 0 marks a
        // refresh from the top and 1, in reqVodRefreshUp, a further page.
        data->iActionPromoter = 0;
        data->iActionFileIndex = 0;
        data->iNumber = FZVodListPageSize;
        report(FZReportEventVodGetList);
        FZVodInterface::defaultFZVodInterface()->requestGetPlayList(0, FZVodListPageSize);
        return;
    }
    getVodDataFromLocalStorage();
    // The flag is cleared before the notification, so that an observer can start another refresh
    // from inside its handler.
    bIsRefreshing = false;
    post(kFZNotificationRspVodPlayList, nullptr);
}

void FZLogicVod::reqVodRefreshUp() {
    if (bIsRefreshing) return;
    bIsRefreshing = true;
    // The next page starts after the records already held: with 30 in the list, the request asks
    // from offset 30.
    const auto offset = static_cast<int32_t>(vodData()->marVodList.size());
    std::shared_ptr<FZReportData> data = qe_globalClassObject<FZReportData>();
    data->iActionPromoter = 1;
    data->iActionFileIndex = offset;
    data->iNumber = FZVodListPageSize;
    report(FZReportEventVodGetList);
    FZVodInterface::defaultFZVodInterface()->requestGetPlayList(offset, FZVodListPageSize);
}

void FZLogicVod::responsePlayList(const std::shared_ptr<NSError>& error) {
    bIsRefreshing = false;
    if (!error) {
        // The index is rebuilt before the notification, since a screen that reloads in its handler
        // reads the sections straight away. On an error the list, its index and the cache stay as
        // they were.
        saveVodDataToLocalStorage();
        updateVodListIndexDictionary();
    }
    post(kFZNotificationRspVodPlayList, error);
}

// ---- cache ----

void FZLogicVod::saveVodDataToLocalStorage() {
    const std::string user = qe_globalClassObject<FZUserData>()->strUsername;
    // Without a user name nothing is written, because the reader accepts a cache only when its
    // owner's name matches.
    if (user.empty()) return;
    // A copy of the list and its count, taken now on the main thread: the
    // main thread goes on changing the live ones.
    std::shared_ptr<FZVodData> vod = vodData();
    std::vector<std::shared_ptr<FZVodCellData>> copy;
    // The records themselves are copied, not just the pointers, so later edits on the main thread
    // cannot reach the background write. Empty slots are left out, so the saved list can be
    // shorter than the live one.
    copy.reserve(vod->marVodList.size());
    for (const auto& record : vod->marVodList)
        if (record) copy.push_back(std::make_shared<FZVodCellData>(*record));
    const int taskNum = vod->iTaskNum;
    std::shared_ptr<NSUserDefaults> defaults = NSUserDefaults::standardUserDefaults();
    // List, count and owner's name are written by one block on the queue, and the values are those
    // captured at the call, even if the member changes before the block runs.
    cacheQueue_->async([copy = std::move(copy), taskNum, user, defaults] {
        defaults->setObject(Value(FZArchive::dataWithList(copy)), FZVodDataVodListKey);
        defaults->setObject(Value(taskNum), FZVodDataTaskNumKey);
        defaults->setObject(Value(user), FZVodDataUsernameKey);
    });
}

bool FZLogicVod::waitForCacheWrites(double seconds) { return cacheQueue_->waitUntilIdle(seconds); }

void FZLogicVod::getVodDataFromLocalStorage() {
    std::shared_ptr<NSUserDefaults> defaults = NSUserDefaults::standardUserDefaults();
    const std::string owner = defaults->stringForKey(FZVodDataUsernameKey);
    // Another member's cache, or one without an owner, is ignored; the live list is then left
    // unchanged, not emptied.
    if (owner.empty() || owner != qe_globalClassObject<FZUserData>()->strUsername) return;
    std::vector<std::shared_ptr<FZVodCellData>> list =
        FZArchive::listWithData<FZVodCellData>(defaults->dataForKey(FZVodDataVodListKey));
    // The archive keeps no section codes: they come from the play times again.
    for (const auto& record : list)
        record->enumCellDataSection = vodCellDataSectionForDate(dateFromVodCellDateString(record->strPlayTime));
    std::shared_ptr<FZVodData> vod = vodData();
    vod->marVodList = std::move(list);
    vod->iTaskNum = static_cast<int>(defaults->integerForKey(FZVodDataTaskNumKey));
    // This must follow the section codes set above, as the grouping reads them from the records.
    updateVodListIndexDictionary();
}

// ---- BitTorrent record ----

void FZLogicVod::reqVodOpenBtTask(uint32_t index) {
    // A new request ends the effect of an earlier cancel; otherwise responseOpenBt would stay
    // silent.
    bUICanceled = false;
    std::shared_ptr<FZVodData> vod = vodData();
    if (index >= vod->marVodList.size() || !vod->marVodList[index]) {
        post(kFZNotificationRspVodOpenBT,
             NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorNotFound, kNotFound));
        return;
    }
    const std::string infoHash = vod->marVodList[index]->strInfoHash;
    std::shared_ptr<FZReportData> data = qe_globalClassObject<FZReportData>();
    data->iActionFileIndex = static_cast<int>(index);
    data->bInBT = 0;
    report(FZReportEventVodOpen);
    // Asks for the sub-files from the first one on, at most FZVodSubFileCount of them, and passes
    // the row along with the request.
    FZVodInterface::defaultFZVodInterface()->requestOpenBt(infoHash, 0, FZVodSubFileCount, index);
}

void FZLogicVod::responseOpenBt(const std::shared_ptr<NSError>& error) {
    // A reply arriving after the member cancelled is dropped without a notification.
    if (bUICanceled) return;
    post(kFZNotificationRspVodOpenBT, error);
}

// ---- deletion ----

void FZLogicVod::reqDeleteTask(uint32_t index) {
    std::shared_ptr<FZVodData> vod = vodData();
    if (index >= vod->marVodList.size() || !vod->marVodList[index]) {
        post(kFZNotificationRspVodDeleteTask,
             NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorNotFound, kNotFound));
        return;
    }
    const std::shared_ptr<FZVodCellData> record = vod->marVodList[index];
    // Kept for responseDeleteTask, which tries this row first. There is one such field, so a
    // second deletion overwrites the row of the first.
    uTheDeletingDataIndex = index;
    qe_globalClassObject<FZReportData>()->iActionFileIndex = static_cast<int>(index);
    report(FZReportEventVodRemove);
    FZOzr().ozr_member_refresh_user_info();
    // A BitTorrent record is named by its info hash and any other by its URL hash in decimal;
    // holdsRecord compares the reply in the same two forms.
    if (record->bIsBt)
        FZVodInterface::defaultFZVodInterface()->requestDeleteTask(true, record->strInfoHash);
    else
        FZVodInterface::defaultFZVodInterface()->requestDeleteTask(false, std::to_string(record->ullUrlHash));
}

namespace {

// Tells whether a record is the deleted one. The kinds must agree first, so a URL hash is never
// compared with an info hash. Info hashes match in either letter case, "AB12" and "ab12" being the
// same, while URL hashes are compared as decimal text.
bool holdsRecord(const std::shared_ptr<FZVodCellData>& record, const FZVodDeletedRecord& deleted) {
    if (!record || record->bIsBt != deleted.isBt) return false;
    if (deleted.isBt) {
        // The equal length lets the loop below index both strings with one counter.
        if (record->strInfoHash.size() != deleted.hash.size()) return false;
        for (size_t i = 0; i < deleted.hash.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(record->strInfoHash[i])) !=
                std::tolower(static_cast<unsigned char>(deleted.hash[i])))
                return false;
        return true;
    }
    return std::to_string(record->ullUrlHash) == deleted.hash;
}

}  // namespace

void FZLogicVod::responseDeleteTask(const std::shared_ptr<NSError>& error,
                                    const std::optional<FZVodDeletedRecord>& deleted) {
    if (error) {
        post(kFZNotificationRspVodDeleteTask, error);
        return;
    }
    std::shared_ptr<FZVodData> vod = vodData();
    std::vector<std::shared_ptr<FZVodCellData>>& list = vod->marVodList;
    // The list may have changed since the request (a refresh, a further page,
    // a sign-out): the record with the deleted hash goes, wherever it is now,
    // and nothing when it is gone.
    std::optional<size_t> found;
    if (deleted) {
        // The remembered row is tried before the search, so that when two records hold the same
        // hash, the one the member chose goes rather than the first in the list.
        if (uTheDeletingDataIndex < list.size() && holdsRecord(list[uTheDeletingDataIndex], *deleted)) {
            found = uTheDeletingDataIndex;
        } else {
            for (size_t i = 0; i < list.size(); ++i)
                if (holdsRecord(list[i], *deleted)) {
                    found = i;
                    break;
                }
        }
    } else if (uTheDeletingDataIndex < list.size()) {
        // A reply that names no record leaves just the remembered row to go by.
        found = uTheDeletingDataIndex;
    }
    if (found) {
        // Count, list and index change together: the erase moves each later record up by one,
        // which makes the old index wrong from that point on.
        --vod->iTaskNum;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*found));
        updateVodListIndexDictionary();
    }
    // Success is reported even when no record was found, since the platform has deleted it and the
    // list no longer shows it.
    post(kFZNotificationRspVodDeleteTask, nullptr);
}

// ---- opening a video ----

namespace {

constexpr const char* kGetVodUrlFailed = "获取点播地址失败";
constexpr const char* kTransNotDone = "转码未完成";
constexpr const char* kNoGcid = "gcid为空";
constexpr const char* kDelayedGetVodUrl = "delayedGetVodUrl:";
constexpr const char* kResponseGetVodUrl = "responseGetVodUrl:";
// Seconds between filling FZPlayData and asking the engine; a cancel or another open within this
// time withdraws the call.
constexpr double kGetVodUrlDelay = 0.4;
constexpr int32_t kTransWaitFailedCode = 33;
constexpr int32_t kTransNotDoneCode = 2;
// One second less than 24 hours. As the comparison is "greater than", 86399 does not count as over
// 24 hours, while 86400 does.
constexpr int32_t kOver24Hours = 86399;

std::shared_ptr<FZPlayData> playData() { return qe_globalClassObject<FZPlayData>(); }

// A content id that can be sent: present, not empty, not the null marker.
bool usableId(const std::string& id) { return !id.empty() && id != "<null>"; }

std::shared_ptr<NSError> ozrError(int64_t code, const char* description) {
    return NSError_FZ::errorWithDomain(FZOzrErrorDomain, code, description);
}

// A NUL-terminated address field as text (at most the field's bytes).
std::string addressField(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Compares the last three bytes without regard to case, so "a.QM" matches; a shorter name is
// refused before substr could be given a start out of range.
bool endsWithQm(const std::string& name) {
    if (name.size() < 3) return false;
    std::string tail = name.substr(name.size() - 3);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".qm";
}

// The engine's result callback (engine thread): hands a copy of the record
// to the cloud-play module on the main thread; a record nobody takes has its
// handle released here.
void fz_vod_play_url_callback(const OZR_OSTREL_PLAY_URL_RESULT* result) {
    if (result == nullptr) return;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    std::shared_ptr<FZLogicCenter> centre = core ? core->logicLayer : nullptr;
    std::shared_ptr<FZLogicVod> logic = centre ? centre->vodLogic : nullptr;
    // The handle has to be taken on this path too, or its registered block would stay behind with
    // nobody to claim it.
    if (!logic || !logic->respondsToSelector(kResponseGetVodUrl)) {
        FZOzrHandleTake(result->user_data);
        return;
    }
    // The main thread may read the record after this callback has returned, so it gets its own
    // bytes. The copy includes the user_data pointer, through which responseGetVodUrl claims the
    // handle.
    std::vector<uint8_t> bytes(sizeof *result);
    std::memcpy(bytes.data(), result, sizeof *result);
    logic->performSelectorOnMainThread(kResponseGetVodUrl, Value(std::move(bytes)));
}

}  // namespace

const SelectorTable& FZLogicVod::selectorTable() const {
    // Built once and shared by all instances. Delayed and main-thread calls find their methods by
    // these names, so a selector missing here would not be reached; unknown names go on to
    // NSObject's table.
    static const SelectorTable table = SelectorTable(&NSObject::selectorTable())
                                           .method(kDelayedGetVodUrl, &FZLogicVod::delayedGetVodUrl)
                                           .method(kResponseGetVodUrl, &FZLogicVod::responseGetVodUrl);
    return table;
}

void FZLogicVod::postOpen(const std::shared_ptr<NSError>& error) { post(kFZNotificationRspVodOpenVideo, error); }

void FZLogicVod::beginOpen() {
    // The pending call is matched by its argument, so it must be cancelled with the old number
    // before that number changes. If generation 4 was waiting, it is withdrawn, the number becomes
    // 5, and an engine reply still carrying 4 is later ignored.
    RunLoop::main().cancelPerforms(this, kDelayedGetVodUrl, Value(generation_));
    ++generation_;
    bUICanceled = false;
    askedAgainAfterNoWait_ = false;
}

void FZLogicVod::cancelActon() {
    RunLoop::main().cancelPerforms(this, kDelayedGetVodUrl, Value(generation_));
    // The flag alone would not be enough: the next open clears it, and a late reply to the
    // cancelled open would then pass. The new number keeps that reply out.
    ++generation_;
    bUICanceled = true;
}

void FZLogicVod::scheduleGetVodUrl(double delay) {
    // The call carries the number valid now, which delayedGetVodUrl compares with the one valid
    // when it runs. shared_from_this requires that a shared_ptr owns the module.
    RunLoop::main().performAfterDelay(shared_from_this(), kDelayedGetVodUrl, Value(generation_), delay);
}

void FZLogicVod::delayedGetVodUrl(const Value& generation) {
    if (bUICanceled || generation.unsignedLongLongValue() != generation_) return;
    reqGetVodUrl();
}

// Opens a row of the history or, with isInBt, a row of the sub-file list, whose folder is
// btFolderIndex in the history; that index is not read otherwise. It fills FZPlayData, then
// chooses where the content ids come from: the record, an offline task for the same link, or the
// transcoding service.
void FZLogicVod::reqOpenVodVideo(uint32_t row, bool isInBt, uint32_t btFolderIndex) {
    std::shared_ptr<FZVodData> vod = vodData();
    const std::vector<std::shared_ptr<FZVodCellData>>& list = isInBt ? vod->marSubFileList : vod->marVodList;
    std::shared_ptr<FZVodCellData> record = row < list.size() ? list[row] : nullptr;
    std::shared_ptr<FZVodCellData> btRecord;
    if (isInBt && record) {
        btRecord = btFolderIndex < vod->marVodList.size() ? vod->marVodList[btFolderIndex] : nullptr;
        // A sub-file needs its folder's name and link below, so a missing folder is treated as a
        // missing file.
        if (!btRecord) record = nullptr;
    }
    if (!record) {
        postOpen(NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorNotFound, kNotFound));
        return;
    }
    // Only after the row has been checked, so a bad row reports its error without ending an open
    // already in progress.
    beginOpen();
    std::shared_ptr<FZReportData> stats = qe_globalClassObject<FZReportData>();
    stats->iActionFileIndex = static_cast<int>(row);
    stats->bInBT = isInBt ? 1 : 0;
    report(FZReportEventVodOpen);
    FZOzr().ozr_member_refresh_user_info();

    std::shared_ptr<FZPlayData> play = playData();
    // Clears the previous video first; a field not set below, such as an address or the wait time,
    // must not carry over.
    play->resetProperties();
    play->bIsBt = isInBt;
    play->uBtIndex = record->uBtIndex;
    play->strGcid = record->strGcid;
    play->strCid = record->strCid;
    play->strVideoName = record->strFileName;
    play->strOrignUrl = record->strOrignUrl;
    play->ullFileSize = record->ullFileSize;
    play->iPlayType = 0;
    if (isInBt) {
        // A sub-file is identified by its folder's URL hash together with its index inside the
        // folder, which is how the play position is asked for and recorded.
        play->ullUrlHash = record->ullMainUrlHash;
        play->strInfoHash = record->strInfoHash;
        play->strBtTaskName = btRecord->strFileName;
        play->strBtOriginUrl = btRecord->strOrignUrl;
    } else {
        play->ullUrlHash = record->ullUrlHash;
    }
    // This uses the URL hash, the BitTorrent flag and the index, so it has to come after the
    // fields above; it does not need the content ids.
    reqQueryPlayPos();
    if (usableId(play->strGcid)) {
        scheduleGetVodUrl(kGetVodUrlDelay);
        return;
    }
    // No content ids: the offline task of the same link may know them.
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    std::shared_ptr<FZLogicOstrel> ostrel = core && core->logicLayer ? core->logicLayer->ostrelLogic : nullptr;
    // The lookup takes the decoded link, whereas the record holds it as received.
    std::shared_ptr<FZOstrelCellData> task =
        ostrel ? ostrel->getOstrelInfoByOrignUrl(qe_urlDecodedString(record->strOrignUrl)) : nullptr;
    if (task) {
        play->strGcid = task->strGcidHex;
        play->strCid = task->strCidHex;
        play->ullFileSize = task->ullTaskSize;
        scheduleGetVodUrl(kGetVodUrlDelay);
        return;
    }
    // With no id from either source, the transcoding service is asked at once, without the delay.
    reqTransWait();
}

void FZLogicVod::reqGetVodUrl() {
    if (bUICanceled) return;
    std::shared_ptr<FZPlayData> play = playData();
    OZR_OSTREL_PLAY_URL_PARAM param{};
    QECommonKits_FZ::bytesFromHesString(play->strGcid.c_str(), param.gcid);
    QECommonKits_FZ::bytesFromHesString(play->strCid.c_str(), param.cid);
    param.file_size = play->ullFileSize;
    param.callback = fz_vod_play_url_callback;
    // The engine returns only a pointer, so the generation travels in a registered block and the
    // handle stands for it.
    FZOzrUserBlock block;
    block.taskId = generation_;
    void* handle = FZOzrHandleRegister(block);
    param.user_data = handle;
    uint32_t action = 0;
    const int32_t status = FZOzr().ozr_ostrel_get_play_url(&param, &action);
    if (status != 0) {
        // A refused request takes its handle back here; after an accepted one the handle is left
        // for the callback's path to take.
        FZOzrHandleTake(handle);
        postOpen(ozrError(status, kGetVodUrlFailed));
    }
}

// Returns true when it has ended the open, so callers go on to reqTransWait only on false. It has
// an effect only after responseTransWait has set the flag for this open.
bool FZLogicVod::endAfterSecondAsk() {
    if (!askedAgainAfterNoWait_) return false;
    // The service said the video was ready, the engine says it is not: end
    // here instead of asking the two in turn without end.
    std::shared_ptr<FZPlayData> play = playData();
    play->iTransWaitTime = 0;
    play->bTransWaitOver24Hours = false;
    postOpen(ozrError(kTransNotDoneCode, kTransNotDone));
    return true;
}

void FZLogicVod::responseGetVodUrl(const Value& data) {
    const std::vector<uint8_t>* bytes = data.data();
    // The size is checked before the copy, as the bytes are laid over a fixed structure.
    if (bytes == nullptr || bytes->size() != sizeof(OZR_OSTREL_PLAY_URL_RESULT)) return;
    auto reply = std::make_unique<OZR_OSTREL_PLAY_URL_RESULT>();
    std::memcpy(reply.get(), bytes->data(), sizeof *reply);
    // Taken before the checks for a cancelled or outdated open, so that the handle is released on
    // those paths as well. A handle already taken gives no block, and the reply is dropped.
    const std::optional<FZOzrUserBlock> block = FZOzrHandleTake(reply->user_data);
    if (bUICanceled || !block || block->taskId != generation_) return;
    std::shared_ptr<FZPlayData> play = playData();
    if (reply->result == 0) {
        const auto& q = reply->quality;
        play->strNormalUrl = addressField(q[0].url, sizeof q[0].url);
        play->strHighUrl = addressField(q[1].url, sizeof q[1].url);
        // Entries 0 and 1 are the normal and high addresses. When both are empty, entry 2 and then
        // entry 3 stand in as the normal one: with just entry 3 filled, strNormalUrl becomes that
        // address and strHighUrl stays empty. If all four are empty, the success counts as not
        // ready.
        if (qe_isEmptyString(play->strNormalUrl) && qe_isEmptyString(play->strHighUrl)) {
            play->strNormalUrl = addressField(q[2].url, sizeof q[2].url);
            if (qe_isEmptyString(play->strNormalUrl)) play->strNormalUrl = addressField(q[3].url, sizeof q[3].url);
            if (qe_isEmptyString(play->strNormalUrl)) {
                if (!endAfterSecondAsk()) reqTransWait();
                return;
            }
        }
        // Set before the notification, since a player starting from it needs the cookie along with
        // the address.
        play->strCookie = QECommonKits_FZ::stringByCString_FZ(FZOzr().ozr_ostrel_get_cookie());
        postOpen(nullptr);
        reqAddVodFile();
        return;
    }
    // Results 1 and 2 lead to the transcoding wait, apart from the case below; other non-zero
    // results end the open with the engine's own code.
    if (reply->result == 1 || reply->result == 2) {
        const std::optional<std::string> link = qe_urlDecodedString(play->strOrignUrl);
        const std::string prefix = FZVodInterface::vizzelUrlPrefix();
        // A ".qm" file whose decoded link starts with the configured prefix is played directly
        // from that link. The empty prefix is excluded because each link would start with it.
        if (endsWithQm(play->strVideoName) && link && !prefix.empty() && link->rfind(prefix, 0) == 0) {
            play->strHighUrl = *link;
            // The direct link goes out as the high address alone, with no normal address and no
            // engine cookie.
            play->strNormalUrl.clear();
            play->strCookie.clear();
            reqAddVodFile();
            postOpen(nullptr);
            return;
        }
        if (!endAfterSecondAsk()) reqTransWait();
        return;
    }
    postOpen(ozrError(reply->result, kGetVodUrlFailed));
}

void FZLogicVod::reqTransWait() {
    if (bUICanceled) return;
    report(FZReportEventVodTransWait);
    std::shared_ptr<FZPlayData> play = playData();
    const std::string url =
        play->bIsBt ? "bt://" + play->strInfoHash + "/" + std::to_string(play->uBtIndex) : play->strOrignUrl;
    std::shared_ptr<FZUserData> user = qe_globalClassObject<FZUserData>();
    // The generation goes with the request, and acceptsTransWaitReply compares such a number with
    // the current one.
    FZVodInterface::defaultFZVodInterface()->requestTransWaitWithUrl(
        url, Value(user->ullUserId), user->strSessionid, user->bVip, play->strVideoName, Value(generation_));
}

bool FZLogicVod::acceptsTransWaitReply(const Value& userData) const {
    // A reply without a number cannot be matched and is let through; responseTransWait still drops
    // it after a cancel.
    if (userData.isNil()) return true;
    return !bUICanceled && userData.unsignedLongLongValue() == generation_;
}

void FZLogicVod::responseTransWait(const std::shared_ptr<NSError>& error) {
    if (bUICanceled) return;
    // The wait's own notification goes out first, for success and failure alike; the open's
    // outcome follows separately.
    post(kFZNotificationRspGetVodTransWait, error);
    if (error) {
        postOpen(ozrError(kTransWaitFailedCode, kGetVodUrlFailed));
        return;
    }
    std::shared_ptr<FZPlayData> play = playData();
    // A positive wait means the video is not ready: the open ends with code 2, and the time stays
    // in FZPlayData for whoever handles the notification.
    if (play->iTransWaitTime > 0) {
        play->bTransWaitOver24Hours = play->iTransWaitTime > kOver24Hours;
        postOpen(ozrError(kTransNotDoneCode, kTransNotDone));
        return;
    }
    // Both ids are required here, while reqOpenVodVideo goes ahead with the gcid alone.
    if (usableId(play->strCid) && usableId(play->strGcid)) {
        // Set before asking, so that a second "not ready" ends the open. An open can run like
        // this: engine result 1, wait of 0 with ids, engine asked again, result 1 again, and
        // endAfterSecondAsk closes it with code 2.
        askedAgainAfterNoWait_ = true;
        reqGetVodUrl();
        return;
    }
    postOpen(ozrError(kTransWaitFailedCode, kNoGcid));
}

void FZLogicVod::reqTryVodNoResponse() {
    std::shared_ptr<FZPlayData> play = playData();
    std::shared_ptr<FZUserData> user = qe_globalClassObject<FZUserData>();
    // This form differs from the one in reqTransWait: a sub-file is given as the folder's original
    // link, a slash and the index, and is sent under the folder's name.
    const std::string url =
        play->bIsBt ? play->strBtOriginUrl + "/" + std::to_string(play->uBtIndex) : play->strOrignUrl;
    const std::string name = play->bIsBt ? play->strBtTaskName : play->strVideoName;
    FZVodInterface::defaultFZVodInterface()->requestTryVodNoResponse(url, Value(user->ullUserId), user->strSessionid,
                                                                     user->bVip, name);
}

// ---- play position and history ----

void FZLogicVod::reqQueryPlayPos() {
    report(FZReportEventVodQueryLastPos);
    std::shared_ptr<FZPlayData> play = playData();
    // The index tells apart the files of one folder, which share a URL hash; reqRecordePlayPos
    // must use the same three values for a saved position to be found again.
    FZVodInterface::defaultFZVodInterface()->requestLastPlayPos(play->ullUrlHash, play->bIsBt ? 1 : 0,
                                                                static_cast<int32_t>(play->uBtIndex));
}

void FZLogicVod::responseQueryPlayPos(const std::shared_ptr<NSError>& error) {
    post(kFZNotificationRspQueryPlayPos, error);
}

void FZLogicVod::reqRecordePlayPos() {
    report(FZReportEventVodRecordLastPos);
    std::shared_ptr<FZPlayData> play = playData();
    FZVodInterface::defaultFZVodInterface()->requestRecoredPlayPos(
        play->ullUrlHash, static_cast<int64_t>(play->iVideoEndTime), play->bIsBt ? 1 : 0,
        static_cast<int32_t>(play->uBtIndex));
}

void FZLogicVod::responseRecordePlayPos(const std::shared_ptr<NSError>& error) {
    post(kFZNotificationRspRecordePlayPos, error);
}

void FZLogicVod::reqAddVodFile() {
    report(FZReportEventVodAddRecord);
    FZOzr().ozr_member_refresh_user_info();
    std::shared_ptr<FZPlayData> play = playData();
    // Playing a sub-file adds its folder to the history, not the single file, so link and name
    // both come from the folder.
    const std::string url = play->bIsBt ? play->strBtOriginUrl : play->strOrignUrl;
    const std::string name = play->bIsBt ? play->strBtTaskName : play->strVideoName;
    FZVodInterface::defaultFZVodInterface()->requestAddVodTask(url, qe_urlEncodedString(name));
}

void FZLogicVod::responseAddVodFile(const std::shared_ptr<NSError>& error) {
    post(kFZNotificationRspAddVodFile, error);
}

// ---- subtitles and screenshots ----

void FZLogicVod::reqGetSubTitle() {
    std::shared_ptr<FZPlayData> play = playData();
    // Both ids are needed; without them the method returns and no notification follows.
    if (play->strGcid.empty() || play->strCid.empty()) return;
    report(FZReportEventVodGetSubTitles);
    FZVodInterface::defaultFZVodInterface()->requestGetSubTitleByGcid(play->strGcid, play->strCid);
}

// Keeps the subtitle lists of recent videos in the user defaults, by gcid, up to
// FZVodSubTitleCacheLimit. A second entry holds the order of storing, from which the oldest are
// dropped.
void FZLogicVod::storeSubTitles() {
    std::shared_ptr<FZPlayData> play = playData();
    if (play->strGcid.empty()) return;
    std::shared_ptr<NSUserDefaults> defaults = NSUserDefaults::standardUserDefaults();
    ValueDictionary cache = defaults->dictionaryForKey(FZPlayDataSubTitlesCacheKey);
    cache[play->strGcid] = Value(FZArchive::dataWithList(play->marSubTitles));
    // The order of storing, oldest first; the video stored now goes last.
    std::vector<std::string> order;
    for (const Value& v : defaults->arrayForKey(FZVodSubTitleCacheOrderKey)) {
        const std::string gcid = v.stringValue();
        // Three kinds of name are passed over: the current video, which is appended last, names no
        // longer in the cache, and repeats. The order list thus names each cached video at most
        // once.
        if (gcid != play->strGcid && cache.count(gcid) != 0 &&
            std::find(order.begin(), order.end(), gcid) == order.end())
            order.push_back(gcid);
    }
    order.push_back(play->strGcid);
    // Entries of no known age (written before the order was kept) go first.
    if (cache.size() > FZVodSubTitleCacheLimit) {
        // erase returns the next position, so the loop steps forward itself only when it keeps an
        // entry.
        for (auto it = cache.begin(); it != cache.end() && cache.size() > FZVodSubTitleCacheLimit;) {
            if (std::find(order.begin(), order.end(), it->first) == order.end())
                it = cache.erase(it);
            else
                ++it;
        }
    }
    // Drops from the oldest end. With a limit of 2 and A and B cached, storing C gives the order
    // A, B, C; drop reaches 1, A leaves both the cache and the order, and B and C remain.
    size_t drop = 0;
    while (cache.size() > FZVodSubTitleCacheLimit && drop < order.size()) cache.erase(order[drop++]);
    order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop));
    ValueArray orderValue;
    for (const std::string& gcid : order) orderValue.push_back(Value(gcid));
    // Cache and order are written as a pair, because the next store relies on the order to tell
    // old entries from new.
    defaults->setObject(Value(std::move(cache)), FZPlayDataSubTitlesCacheKey);
    defaults->setObject(Value(std::move(orderValue)), FZVodSubTitleCacheOrderKey);
}

void FZLogicVod::responseGetSubTitle(const std::shared_ptr<NSError>& error) {
    std::shared_ptr<FZPlayData> play = playData();
    if (!error) {
        storeSubTitles();
        post(kFZNotificationRspVodGetSubTitle, nullptr);
        return;
    }
    // When the request fails, subtitles stored earlier for the same video are used and reported as
    // a success; the error is posted if there are none.
    const ValueDictionary cache = NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZPlayDataSubTitlesCacheKey);
    auto it = cache.find(play->strGcid);
    const std::vector<uint8_t>* archive = it == cache.end() ? nullptr : it->second.data();
    if (archive != nullptr && !archive->empty()) {
        std::vector<std::shared_ptr<FZPlayDataSubTitle>> list = FZArchive::listWithData<FZPlayDataSubTitle>(*archive);
        // The archive is read a second time to compare counts: a list shorter than the archived
        // array means that some entries could not be restored, and then the error is reported
        // instead of a partial list. An archived empty list passes and counts as success.
        const Value root = NSKeyedUnarchiver::unarchiveObjectWithData(*archive, FZPlayDataSubTitle::codingClasses());
        if (root.array() != nullptr && root.array()->size() == list.size()) {
            play->marSubTitles = std::move(list);
            post(kFZNotificationRspVodGetSubTitle, nullptr);
            return;
        }
    }
    post(kFZNotificationRspVodGetSubTitle, error);
}

void FZLogicVod::reqGetScreenSnpt() {
    FZVodInterface::defaultFZVodInterface()->requestGetScreenSnptByUrl(qe_urlEncodedString(playData()->strOrignUrl));
}

void FZLogicVod::reqGetScreenShot(uint32_t row, bool isInBt) {
    std::shared_ptr<FZVodData> vod = vodData();
    const std::vector<std::shared_ptr<FZVodCellData>>& list = isInBt ? vod->marSubFileList : vod->marVodList;
    std::shared_ptr<FZVodCellData> record = row < list.size() ? list[row] : nullptr;
    if (!record) {
        post(kFZNotificationRspVodGetScreenShot,
             NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorNotFound, kNotFound));
        return;
    }
    // Nothing is requested, and nothing posted, when the record has no gcid to ask by, already has
    // a small screenshot address, or is a BitTorrent folder.
    if (record->strGcid.empty() || !record->strSmallShotUrl().empty() || record->bIsBt) return;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    std::shared_ptr<FZModularManager> manager = core ? core->modularManager : nullptr;
    if (manager && manager->thumbnailModular) manager->thumbnailModular->reqGetThumbnailWithGicd(record->strGcid);
}
