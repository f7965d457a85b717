// FZLogicQuicklink: the detecting browser's quick links (the favourite sites
// shown as tiles on the home grid) and its history. Both lists live in
// FZDetectData and are each kept as one keyed archive in the user defaults
// ("FZ_DetectQuicklinkData_Key", "FZ_DetectHistoryData_Key"). The quick links
// are seeded from the recommended sites on the first run of a version, and a
// quick link's page picture is found in the page-picture cache.
//
// Quick-link addresses are stored with a trailing "/" and compared in that
// form by exact string equality; history addresses are compared as stored.
// The history keeps at most 21 entries, newest first. A stored archive that
// does not read gives an empty list and is moved aside under its key with
// ".bad" appended, so that nothing overwrites it. A change of a list that is
// not in memory loads it first, so that a save never writes a partial list
// over the stored one.
//
// Every operation runs on the main thread and finishes before it returns;
// changes of the quick links are seen by observing uQuicklinkCount.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZDetectHistoryData;
class FZLogicReport;
class NSNotification;
class UIImage;

// The most history entries kept.
inline constexpr size_t FZDetectHistoryMaxCount = 21;
// Answered by addQuicklinkWithParam for an address that is a quick link already.
inline constexpr int FZQuicklinkAlreadyFavored = -17;

class FZLogicQuicklink : public NSObject {
  public:
    // Registers for "rspGetRecommendUrl:".
    FZLogicQuicklink();
    ~FZLogicQuicklink() override;

    // The statistics module (by default the logic centre's).
    void setReportLogic(std::shared_ptr<FZLogicReport> logic) { report_ = std::move(logic); }
    // The page-picture cache's lookup by key (none: no picture is found).
    using ImageLookup = std::function<std::shared_ptr<UIImage>(const std::string& key)>;
    void setImageLookup(ImageLookup lookup) { imageLookup_ = std::move(lookup); }
    // The clock that dates history entries (the system's by default).
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    void setClock(Clock clock) { clock_ = std::move(clock); }

    // ---- quick links ----
    // [name, address]: 0 added, -17 already a quick link. A one-element
    // array gives its element as both.
    int addQuicklinkWithParam(const ValueArray& param);
    void removeQuicklinkByIndex(uint32_t index);
    void removeFavoredLink(const std::string& url);
    void exchangeQuicklinkAtIndex(uint32_t first, uint32_t second);
    bool linkAlreadyFavored(const std::string& url);
    bool linkIsRecommended(const std::string& url);
    void getQuicklinkListDataToCache();
    void clearQuicklinkListDataFromCache();
    void saveQuicklinkData();

    // ---- history ----
    // [title, address]; anything but two elements is ignored.
    void addHistoryWithParam(const ValueArray& param);
    void removeAllHistory();
    void getHistoryListToCache();
    void clearHistoryListFromCache();
    void saveDetectHistoryData();
    std::shared_ptr<FZDetectHistoryData> existInHistoryListWithStrUrl(const std::string& url);
    std::shared_ptr<FZDetectHistoryData> historyDataFolderContainDate(const std::string& date);
    uint32_t countOfHistoryData();

    // ---- page pictures and seeding ----
    std::shared_ptr<UIImage> screenshotFromWebsite(const std::string& url);
    void rspGetRecommendUrl(const NSNotification& notification);

    // The address with "/" appended when it does not end with one.
    static std::string normalizedUrl(const std::string& url);

  private:
    std::shared_ptr<FZLogicReport> reportLogic() const;
    std::shared_ptr<UIImage> imageForKey(const std::string& key) const;
    void ensureQuicklinksLoaded();
    void ensureHistoryLoaded();

    std::shared_ptr<FZLogicReport> report_;
    ImageLookup imageLookup_;
    Clock clock_;
};
