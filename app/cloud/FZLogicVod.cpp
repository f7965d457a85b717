#include "cloud/FZLogicVod.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "cloud/FZLogicVod_test_hooks.h"
#include "cloud/FZVodInterface.h"
#include "core/FZArchive.h"
#include "core/FZAssistLayer.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZOzr.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/FZVodData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"
#include "statistics/FZSerialQueue.h"

namespace {

constexpr const char* kNotFound = "没有找到该文件。";
constexpr const char* kUnknownTime = "未知时间";
constexpr double kDay = 86400.0;

std::mutex gClockMutex;
std::function<double()> gClock;

std::shared_ptr<FZVodData> vodData() { return qe_globalClassObject<FZVodData>(); }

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
    d.tm_mday = parts.tm_mday - 1;
    d.tm_hour = 12;  // midday: clear of any daylight-saving shift
    d.tm_isdst = -1;
    mktime(&d);
    return d;
}

bool digits(const std::string& text, size_t at, size_t count, int* out) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    *out = value;
    return true;
}

int daysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

void FZLogicVod_setClock(std::function<double()> clock) {
    std::lock_guard<std::mutex> lock(gClockMutex);
    gClock = std::move(clock);
}

FZLogicVod::FZLogicVod() : cacheQueue_(std::make_unique<FZSerialQueue>()) {}

// The cache writes asked for still run before the module goes.
FZLogicVod::~FZLogicVod() = default;

double FZLogicVod::now() {
    {
        std::lock_guard<std::mutex> lock(gClockMutex);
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
    parts.tm_isdst = -1;
    const time_t t = mktime(&parts);
    if (t == static_cast<time_t>(-1) && !(year == 1969 || year == 1970)) return std::nullopt;
    return static_cast<double>(t);
}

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
    if (sameCalendarDay(played, today) || x < 0) return FZVodSectionToday;
    return FZVodSectionThisWeek;
}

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
    return std::to_string(section) + "-" + std::to_string(row);
}

std::string FZLogicVod::sectionKey(uint32_t section) { return std::to_string(section); }

uint32_t FZLogicVod::numberOfSections() { return static_cast<uint32_t>(vodData()->mdicRowsForSection.size()); }

uint32_t FZLogicVod::rowsInSection(uint32_t section) {
    const ValueDictionary& rows = vodData()->mdicRowsForSection;
    auto it = rows.find(sectionKey(section));
    return it == rows.end() ? 0 : static_cast<uint32_t>(it->second.unsignedLongLongValue());
}

std::optional<uint32_t> FZLogicVod::vodListIndexForIndexPath(uint32_t row, uint32_t section) {
    const ValueDictionary& index = vodData()->mdicVodListIndexForIndexPath;
    auto it = index.find(indexPathKey(row, section));
    if (it == index.end()) return std::nullopt;
    return static_cast<uint32_t>(it->second.unsignedLongLongValue());
}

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
        const int code = record ? record->enumCellDataSection : FZVodSectionMonthAgo;
        if (previousCode != 999 && previousCode != code) close();
        if (code == FZVodSectionThisWeek) {
            const std::string day = record ? record->strPlayTime.substr(0, 10) : std::string();
            if (previousDay && *previousDay != day) close();
            previousDay = day;
        }
        index[indexPathKey(row, section)] = Value(static_cast<uint64_t>(i));
        ++row;
        if (i + 1 == count) rowsFor[sectionKey(section)] = Value(row);
        previousCode = code;
    }
    vod->mdicVodListIndexForIndexPath = std::move(index);
    vod->mdicRowsForSection = std::move(rowsFor);
}

std::optional<std::string> FZLogicVod::titleForVodDataListSection(uint32_t section) const {
    std::shared_ptr<FZVodData> vod = vodData();
    if (vod->marVodList.empty() || rowsInSection(section) == 0) return std::nullopt;
    const size_t position = vodListIndexForIndexPath(0, section).value_or(0);
    if (position >= vod->marVodList.size() || !vod->marVodList[position]) return std::nullopt;
    const std::string& playTime = vod->marVodList[position]->strPlayTime;
    if (playTime.empty()) return std::string(kUnknownTime);
    const std::optional<double> date = dateFromVodCellDateString(playTime);
    return titleForVodCellDataSection(vodCellDataSectionForDate(date), date);
}

// ---- helpers ----

void FZLogicVod::post(const char* name, const std::shared_ptr<NSError>& error) {
    NSNotificationCenter_FZ::postNotificationName(name, error ? Value(error) : Value(), this);
}

std::shared_ptr<FZLogicReport> FZLogicVod::reportLogic() const {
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
    if (bIsRefreshing) return;
    bIsRefreshing = true;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    const int64_t status = core && core->assistLayer ? core->assistLayer->networkStatus() : 0;
    if (status != 0) {
        std::shared_ptr<FZReportData> data = qe_globalClassObject<FZReportData>();
        data->iActionPromoter = 0;
        data->iActionFileIndex = 0;
        data->iNumber = FZVodListPageSize;
        report(FZReportEventVodGetList);
        FZVodInterface::defaultFZVodInterface()->requestGetPlayList(0, FZVodListPageSize);
        return;
    }
    getVodDataFromLocalStorage();
    bIsRefreshing = false;
    post(kFZNotificationRspVodPlayList, nullptr);
}

void FZLogicVod::reqVodRefreshUp() {
    if (bIsRefreshing) return;
    bIsRefreshing = true;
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
        saveVodDataToLocalStorage();
        updateVodListIndexDictionary();
    }
    post(kFZNotificationRspVodPlayList, error);
}

// ---- cache ----

void FZLogicVod::saveVodDataToLocalStorage() {
    const std::string user = qe_globalClassObject<FZUserData>()->strUsername;
    if (user.empty()) return;
    // A copy of the list and its count, taken now on the main thread: the
    // main thread goes on changing the live ones.
    std::shared_ptr<FZVodData> vod = vodData();
    std::vector<std::shared_ptr<FZVodCellData>> copy;
    copy.reserve(vod->marVodList.size());
    for (const auto& record : vod->marVodList)
        if (record) copy.push_back(std::make_shared<FZVodCellData>(*record));
    const int taskNum = vod->iTaskNum;
    std::shared_ptr<NSUserDefaults> defaults = NSUserDefaults::standardUserDefaults();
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
    if (owner.empty() || owner != qe_globalClassObject<FZUserData>()->strUsername) return;
    std::vector<std::shared_ptr<FZVodCellData>> list =
        FZArchive::listWithData<FZVodCellData>(defaults->dataForKey(FZVodDataVodListKey));
    // The archive keeps no section codes: they come from the play times again.
    for (const auto& record : list)
        record->enumCellDataSection = vodCellDataSectionForDate(dateFromVodCellDateString(record->strPlayTime));
    std::shared_ptr<FZVodData> vod = vodData();
    vod->marVodList = std::move(list);
    vod->iTaskNum = static_cast<int>(defaults->integerForKey(FZVodDataTaskNumKey));
    updateVodListIndexDictionary();
}

// ---- BitTorrent record ----

void FZLogicVod::reqVodOpenBtTask(uint32_t index) {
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
    FZVodInterface::defaultFZVodInterface()->requestOpenBt(infoHash, 0, FZVodSubFileCount, index);
}

void FZLogicVod::responseOpenBt(const std::shared_ptr<NSError>& error) {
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
    uTheDeletingDataIndex = index;
    qe_globalClassObject<FZReportData>()->iActionFileIndex = static_cast<int>(index);
    report(FZReportEventVodRemove);
    FZOzr().ozr_member_refresh_user_info();
    if (record->bIsBt)
        FZVodInterface::defaultFZVodInterface()->requestDeleteTask(true, record->strInfoHash);
    else
        FZVodInterface::defaultFZVodInterface()->requestDeleteTask(false, std::to_string(record->ullUrlHash));
}

namespace {

bool holdsRecord(const std::shared_ptr<FZVodCellData>& record, const FZVodDeletedRecord& deleted) {
    if (!record || record->bIsBt != deleted.isBt) return false;
    if (deleted.isBt) {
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
        found = uTheDeletingDataIndex;
    }
    if (found) {
        --vod->iTaskNum;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*found));
        updateVodListIndexDictionary();
    }
    post(kFZNotificationRspVodDeleteTask, nullptr);
}
