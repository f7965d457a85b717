/*
 * Keeps two lists in the shared FZDetectData object and mirrors them to the user defaults: the
 * browser's quick links and its history. A change first loads the list if memory holds none, edits
 * it in place, then in most cases writes the whole list back as one archive. A non-empty list in
 * memory counts as loaded, so the ensure calls cost nothing after the first read. The
 * recommended-sites notification fills an empty quick-link list through the same add path a user's
 * own link takes, and removals are also reported to the statistics module.
 */
#include "detect/FZLogicQuicklink.h"

#include <utility>

#include "core/FZAppData.h"
#include "core/FZArchive.h"
#include "core/FZDetectData.h"
#include "core/FZLogicCenter.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"

namespace {

constexpr const char* kGetRecommendUrl = "rspGetRecommendUrl:";
constexpr int64_t kEventWebRemove = 25;

// The lists belong to this global object and not to the module, so a second FZLogicQuicklink
// instance would work on the same ones.
std::shared_ptr<FZDetectData> detectData() { return qe_globalClassObject<FZDetectData>(); }

// The stored list under the key: empty when there is none; an entry that does
// not read as a list of T is moved to "<key>.bad" and reads as empty.
template <class T>
std::vector<std::shared_ptr<T>> storedList(const std::string& key) {
    std::vector<std::shared_ptr<T>> records;
    std::shared_ptr<NSUserDefaults> defaults = NSUserDefaults::standardUserDefaults();
    const Value stored = defaults->objectForKey(key);
    if (stored.isNil()) return records;
    const std::vector<uint8_t>* data = stored.data();
    // A value of another type and data of zero length fall through to the same path as an archive
    // that fails to decode, and are moved aside too.
    if (data != nullptr && !data->empty()) {
        const Value root = NSKeyedUnarchiver::unarchiveObjectWithData(*data, T::codingClasses());
        if (FZArchive::listFromValue(root, &records)) return records;
    }
    // listFromValue may have added some records before it failed; they are dropped so that a
    // half-read list is not taken for the stored one.
    records.clear();
    // The copy is written before the original is removed, so the entry exists under at least one
    // key throughout. A later unreadable entry under the same key replaces the earlier copy.
    defaults->setObject(stored, key + ".bad");
    defaults->removeObjectForKey(key);
    return records;
}

// Writes the complete list in one go; there is no incremental form, so the caller must have the
// full list in memory.
template <class T>
void storeList(const std::vector<std::shared_ptr<T>>& list, const std::string& key) {
    NSUserDefaults::standardUserDefaults()->setObject(Value(FZArchive::dataWithList(list)), key);
}

std::string textAt(const ValueArray& array, size_t index) {
    // Past the end of a non-empty array the first element stands in.
    if (array.empty()) return std::string();
    return (index < array.size() ? array[index] : array[0]).stringValue();
}

}  // namespace

FZLogicQuicklink::FZLogicQuicklink() {
    // The handler captures a bare this, so the registration must not outlive the object; the
    // destructor removes it.
    NSNotificationCenter::defaultCenter().addObserver(
        this, [this](const NSNotification& n) { rspGetRecommendUrl(n); }, kGetRecommendUrl);
}

FZLogicQuicklink::~FZLogicQuicklink() { NSNotificationCenter::defaultCenter().removeObserver(this); }

// An injected module wins over the logic centre's. The result is null while the core or its logic
// layer does not exist, and callers then skip the report.
std::shared_ptr<FZLogicReport> FZLogicQuicklink::reportLogic() const {
    if (report_) return report_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->reportLogic : nullptr;
}

// "host/a" becomes "host/a/", "host/a/" stays as it is, and an empty address becomes "/". Applying
// it twice gives the same text, so stored addresses can be normalised again before comparing.
std::string FZLogicQuicklink::normalizedUrl(const std::string& url) {
    if (!url.empty() && url.back() == '/') return url;
    return url + "/";
}

// ---------------------------------------------------------------- quick links

void FZLogicQuicklink::ensureQuicklinksLoaded() { getQuicklinkListDataToCache(); }

int FZLogicQuicklink::addQuicklinkWithParam(const ValueArray& param) {
    ensureQuicklinksLoaded();
    const std::string name = textAt(param, 0);
    const std::string url = normalizedUrl(textAt(param, 1));
    // The check uses the normalised form, so "host" is refused when "host/" is listed. Nothing is
    // saved in that case.
    if (linkAlreadyFavored(url)) return FZQuicklinkAlreadyFavored;
    auto link = std::make_shared<FZDetectQuicklinkData>();
    link->strQuicklinkName = name;
    link->strQuicklinkURL = url;
    detectData()->marDetectQuicklinkList.push_back(std::move(link));
    saveQuicklinkData();
    return 0;
}

// The index refers to the list after loading; one past the end neither reports nor saves anything.
void FZLogicQuicklink::removeQuicklinkByIndex(uint32_t index) {
    ensureQuicklinksLoaded();
    auto& list = detectData()->marDetectQuicklinkList;
    if (index >= list.size()) return;
    // The event reads the link at the index: it is recorded first.
    qe_globalClassObject<FZReportData>()->iActionFileIndex = static_cast<int>(index);
    if (std::shared_ptr<FZLogicReport> r = reportLogic()) r->report(kEventWebRemove);
    list.erase(list.begin() + index);
    saveQuicklinkData();
}

// Matches on the normalised address and removes through removeQuicklinkByIndex, so this removal is
// reported and saved like one made by index.
void FZLogicQuicklink::removeFavoredLink(const std::string& url) {
    ensureQuicklinksLoaded();
    const std::string wanted = normalizedUrl(url);
    auto data = detectData();
    for (size_t i = 0; i < data->marDetectQuicklinkList.size(); ++i) {
        if (normalizedUrl(data->marDetectQuicklinkList[i]->strQuicklinkURL) == wanted) {
            removeQuicklinkByIndex(static_cast<uint32_t>(i));
        }
    }
}

void FZLogicQuicklink::exchangeQuicklinkAtIndex(uint32_t first, uint32_t second) {
    ensureQuicklinksLoaded();
    auto& list = detectData()->marDetectQuicklinkList;
    if (first >= list.size() || second >= list.size()) return;
    std::swap(list[first], list[second]);
    saveQuicklinkData();
}

// Looks at the list in memory and does not load it. A caller that needs the stored links
// considered must load them first, as addQuicklinkWithParam does.
bool FZLogicQuicklink::linkAlreadyFavored(const std::string& url) {
    const std::string wanted = normalizedUrl(url);
    for (const auto& link : detectData()->marDetectQuicklinkList) {
        if (link && normalizedUrl(link->strQuicklinkURL) == wanted) return true;
    }
    return false;
}

bool FZLogicQuicklink::linkIsRecommended(const std::string& url) {
    const std::string wanted = normalizedUrl(url);
    for (const auto& site : detectData()->marDetectRecommendedUrlList) {
        if (site && normalizedUrl(site->strWebsiteUrl) == wanted) return true;
    }
    return false;
}

// Emptiness is the sign for "not loaded". A list emptied by the user is therefore read again on
// the next call, which is harmless because its empty state was saved.
void FZLogicQuicklink::getQuicklinkListDataToCache() {
    auto data = detectData();
    if (!data->marDetectQuicklinkList.empty()) return;
    data->marDetectQuicklinkList = storedList<FZDetectQuicklinkData>(FZDetectQuicklinkDataKey);
}

// Drops the copy in memory; the stored archive stays, and the next operation that loads brings the
// links back.
void FZLogicQuicklink::clearQuicklinkListDataFromCache() { detectData()->marDetectQuicklinkList.clear(); }

void FZLogicQuicklink::saveQuicklinkData() {
    auto data = detectData();
    // The count is set once the list has its new content, so an observer that reads the list in
    // response finds the change. The archive is written after that.
    data->setUQuicklinkCount(static_cast<uint32_t>(data->marDetectQuicklinkList.size()));
    storeList(data->marDetectQuicklinkList, FZDetectQuicklinkDataKey);
}

// ---------------------------------------------------------------- history

void FZLogicQuicklink::ensureHistoryLoaded() { getHistoryListToCache(); }

void FZLogicQuicklink::addHistoryWithParam(const ValueArray& param) {
    if (param.size() != 2) return;
    ensureHistoryLoaded();
    const std::string title = param[0].stringValue();
    const std::string url = param[1].stringValue();
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    const std::string day = FZDetectHistoryData::historyDateWithDate(now);
    auto& list = detectData()->marDetectHistoryList;
    if (std::shared_ptr<FZDetectHistoryData> entry = existInHistoryListWithStrUrl(url)) {
        // Moved to the front with its title and day; saved with the next change.
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == entry) {
                list.erase(it);
                break;
            }
        }
        // The local shared pointer keeps the entry alive between the erase and this insert.
        list.insert(list.begin(), entry);
        return;
    }
    // Makes room before inserting: with 21 entries the oldest goes, 20 remain, and the new one
    // brings the list back to 21.
    if (list.size() >= FZDetectHistoryMaxCount) list.pop_back();
    auto entry = std::make_shared<FZDetectHistoryData>();
    entry->strHistoryName = title;
    entry->strHistoryURL = url;
    entry->strHistoryDate = day;
    list.insert(list.begin(), std::move(entry));
    saveDetectHistoryData();
}

void FZLogicQuicklink::removeAllHistory() {
    detectData()->marDetectHistoryList.clear();
    // The empty list is saved before the reload below; in the other order the reload would bring
    // the old entries back.
    saveDetectHistoryData();
    getHistoryListToCache();
}

void FZLogicQuicklink::getHistoryListToCache() {
    auto data = detectData();
    if (!data->marDetectHistoryList.empty()) return;
    data->marDetectHistoryList = storedList<FZDetectHistoryData>(FZDetectHistoryDataKey);
}

void FZLogicQuicklink::clearHistoryListFromCache() {
    auto& list = detectData()->marDetectHistoryList;
    list.clear();
    // clear() keeps the vector's capacity; this asks for the memory to be given back as well.
    list.shrink_to_fit();
}

void FZLogicQuicklink::saveDetectHistoryData() {
    storeList(detectData()->marDetectHistoryList, FZDetectHistoryDataKey);
}

std::shared_ptr<FZDetectHistoryData> FZLogicQuicklink::existInHistoryListWithStrUrl(const std::string& url) {
    for (const auto& entry : detectData()->marDetectHistoryList) {
        if (entry && entry->strHistoryURL == url) return entry;
    }
    return nullptr;
}

// Returns the first match; as new entries go to the front, that is the latest one of the day.
std::shared_ptr<FZDetectHistoryData> FZLogicQuicklink::historyDataFolderContainDate(const std::string& date) {
    for (const auto& entry : detectData()->marDetectHistoryList) {
        if (entry && entry->strHistoryDate == date) return entry;
    }
    return nullptr;
}

// Sums the sub-lists and not the entries themselves: three entries with sub-lists of 2, 0 and 4
// give 6.
uint32_t FZLogicQuicklink::countOfHistoryData() {
    size_t n = 0;
    for (const auto& entry : detectData()->marDetectHistoryList) {
        if (entry) n += entry->marHistorySubList.size();
    }
    return static_cast<uint32_t>(n);
}

// ---------------------------------------------------------------- page pictures and seeding

std::shared_ptr<UIImage> FZLogicQuicklink::imageForKey(const std::string& key) const {
    return imageLookup_ ? imageLookup_(key) : nullptr;
}

std::shared_ptr<UIImage> FZLogicQuicklink::screenshotFromWebsite(const std::string& url) {
    const std::string normalized = normalizedUrl(url);
    if (std::shared_ptr<UIImage> image = imageForKey(normalized)) return image;
    const size_t sep = normalized.find("://");
    if (sep == std::string::npos || sep == 0) return nullptr;
    const std::string scheme = normalized.substr(0, sep);
    const std::string rest = normalized.substr(sep + 3);
    if (rest.rfind("www.", 0) == 0) return nullptr;
    return imageForKey(scheme + "://www." + rest);
}

void FZLogicQuicklink::rspGetRecommendUrl(const NSNotification&) {
    if (!qe_globalClassObject<FZAppData>()->bFirstUsed) return;
    getQuicklinkListDataToCache();
    auto data = detectData();
    // Links already stored win over the recommendations, so seeding does not add to a list the
    // user has.
    if (!data->marDetectQuicklinkList.empty()) return;
    // Loops over a copy, so that code triggered by the adds cannot invalidate the iteration by
    // changing the recommended list.
    const auto sites = data->marDetectRecommendedUrlList;
    for (const auto& site : sites) {
        if (site && site->bSelected)
            addQuicklinkWithParam(ValueArray{Value(site->strWebsiteName), Value(site->strWebsiteUrl)});
    }
}
