// FZDetectData: the detecting browser's state (the resources found on the
// current page, the history, the favourites, the recommended sites and the
// blocked addresses) and its four record classes. The quick-link logic keeps
// the favourites and the history in the user defaults as archives of
// marDetectQuicklinkList and marDetectHistoryList. Main thread; no locks
// (the observed count notifies on the thread that sets it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/keyed_archive.h"
#include "platform/ns_object.h"
#include "platform/value.h"

// User defaults of the quick-link logic: the archives of the favourites and
// of the history.
inline constexpr const char* FZDetectQuicklinkDataKey = "FZ_DetectQuicklinkData_Key";
inline constexpr const char* FZDetectHistoryDataKey = "FZ_DetectHistoryData_Key";

class FZDetectResourceData : public NSObject {
  public:
    // The engine's id of the detected resource.
    uint32_t numResourceID = 0;
    // The name ("未知文件" when it cannot be read) and the address ("bad url"
    // when it cannot be read).
    std::string strResourceName;
    std::string strResourceURL;
    // Size in bytes.
    uint64_t ullResourceSize = 0;
    // The file-type code of the name.
    int enumResourceType = 0;
    // The resource already has an offline task.
    bool bResourceDownloaded = false;
    // The link kind that the engine reports: 2 a kelvash link, 3 an eMule
    // link, 4 a magnet link, 5 a torrent file.
    int enumFZURLType = 0;
    // The offline task created from the resource, 0 when none.
    uint64_t ullOstrelTaskId = 0;
};

class FZDetectHistoryData : public NSObject, public NSCoding {
  public:
    static constexpr const char* kCodingClassName = "FZDetectHistoryData";
    static std::vector<NSCodingClass> codingClasses();

    // The page's title and address.
    std::string strHistoryName;
    std::string strHistoryURL;
    // The day, as historyDateWithDate writes it.
    std::string strHistoryDate;
    // A day entry, whose pages are marHistorySubList, rather than a page.
    bool bHistoryFolder = false;
    std::vector<std::shared_ptr<FZDetectHistoryData>> marHistorySubList;

    // The day of a moment in local time as strHistoryDate holds it: eight
    // digits of the calendar year, month and day ("20201231").
    static std::string historyDateWithDate(std::chrono::system_clock::time_point date);

    // Keys "_strHistoryDate", "_strHistoryName", "_strHistoryURL" (objects),
    // "_bHistoryFolder" (boolean), "_marHistorySubList" (array of entries).
    std::string codingClassName() const override { return kCodingClassName; }
    void encodeWithCoder(NSCoder& coder) const override;
    bool initWithCoder(const NSCoder& coder) override;
};

class FZDetectQuicklinkData : public NSObject, public NSCoding {
  public:
    static constexpr const char* kCodingClassName = "FZDetectQuicklinkData";
    static std::vector<NSCodingClass> codingClasses();

    // The name shown and the address.
    std::string strQuicklinkName;
    std::string strQuicklinkURL;

    // Keys "_strQuicklinkName", "_strQuicklinkURL" (objects).
    std::string codingClassName() const override { return kCodingClassName; }
    void encodeWithCoder(NSCoder& coder) const override;
    bool initWithCoder(const NSCoder& coder) override;
};

class FZDetectRecommendedUrlData : public NSObject {
  public:
    // The site's type; nothing reads it.
    int iWebsiteType = 0;
    // The site is added to the favourites on the first run.
    bool bSelected = false;
    std::string strWebsiteName;
    std::string strWebsiteUrl;
    // Icon addresses; nothing reads them.
    std::string strSmallIconUrl;
    std::string strBigIconUrl;
};

class FZDetectData : public NSObject {
  public:
    // A detection of the current page is running.
    bool bLogicDetecting = false;
    // The resources of the current page, and their engine ids.
    std::vector<std::shared_ptr<FZDetectResourceData>> marDetectResourceList;
    std::vector<uint32_t> marDetectResourceIDList;
    // The history: day entries, each with its pages.
    std::vector<std::shared_ptr<FZDetectHistoryData>> marDetectHistoryList;
    // The favourites.
    std::vector<std::shared_ptr<FZDetectQuicklinkData>> marDetectQuicklinkList;

    // Number of favourites, set each time they are saved. Observable: the
    // setter notifies the observers of "uQuicklinkCount" synchronously on
    // every set.
    uint32_t uQuicklinkCount() const { return uQuicklinkCount_; }
    void setUQuicklinkCount(uint32_t count);

    // The recommended sites and the addresses on which detection is refused;
    // empty from the start (the data manager creates the other lists).
    std::vector<std::shared_ptr<FZDetectRecommendedUrlData>> marDetectRecommendedUrlList;
    std::vector<std::string> marDetectForbidenUrlList;
    // The offline task created last from a detected resource.
    uint64_t ullOstrelTaskIdCreated = 0;

  private:
    uint32_t uQuicklinkCount_ = 0;
};
