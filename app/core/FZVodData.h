// FZVodData: the cloud-play list (videos that the service streams, with
// remembered play positions) and FZVodCellData, one record of it or one file
// of a BitTorrent record. Filled by the cloud-play logic, which keeps the
// list in the user defaults as an archive of marVodList. Main thread; no
// locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/keyed_archive.h"
#include "platform/ns_object.h"
#include "platform/value.h"

// User defaults of the cloud-play logic: the archive of marVodList, iTaskNum
// as an integer number, and the user name whose list it is (the list is
// restored only for that member).
inline constexpr const char* FZVodDataVodListKey = "FZ_VodData_VodList_Key";
inline constexpr const char* FZVodDataTaskNumKey = "FZ_VodData_TaskNum_Key";
inline constexpr const char* FZVodDataUsernameKey = "FZ_VodData_Username";

class FZVodCellData : public NSObject, public NSCoding {
  public:
    static constexpr const char* kCodingClassName = "FZVodCellData";
    static std::vector<NSCodingClass> codingClasses();

    // The record's file name ("未知文件名" when the service gives none).
    std::string strFileName;
    uint64_t ullFileSize = 0;
    // The record's URL hash as the service gives it.
    uint64_t ullUrlHash = 0;
    // The source link ("bt://" info hash "/" index for a BitTorrent file).
    std::string strOrignUrl;
    // Duration in seconds.
    int iVideoTime = 0;
    // Last played and created, as the service's texts.
    std::string strPlayTime;
    std::string strCreateTime;
    // Global content id and content id (hexadecimal text).
    std::string strGcid;
    std::string strCid;

    // Derived: the stored address when there is one; otherwise the entry of
    // "vodScreenshotCache" for strGcid, which is then stored and never looked
    // up again; empty (storing nothing) while the cache lacks it.
    std::string strSmallShotUrl();
    void setStrSmallShotUrl(std::string url) { strSmallShotUrl_ = std::move(url); }

    // The large screenshot's address; only archived.
    std::string strBigShotUrl;
    // A BitTorrent record or one of its files; the task's URL hash, info hash
    // (hexadecimal) and the file's index in it.
    bool bIsBt = false;
    uint64_t ullMainUrlHash = 0;
    std::string strInfoHash;
    uint32_t uBtIndex = 0;
    // The date section under which the list groups the record; not archived.
    int enumCellDataSection = 0;

    // Keys "_strFileName", "_strOrignUrl", "_strPlayTime", "_strCreateTime",
    // "_strSmallShotUrl", "_strBigShotUrl", "_strInfoHash", "_strGcid",
    // "_strCid" (objects); "_ullUrlHash", "_ullFileSize", "_ullMainUrlHash"
    // (unsigned 64-bit numbers); "_iVideoTime" (integer); "_uBtIndex"
    // (unsigned 32-bit number); "_bIsBt" (boolean).
    std::string codingClassName() const override { return kCodingClassName; }
    void encodeWithCoder(NSCoder& coder) const override;
    bool initWithCoder(const NSCoder& coder) override;

  private:
    std::string strSmallShotUrl_;
};

class FZVodData : public NSObject {
  public:
    // The records fetched so far, in the service's order.
    std::vector<std::shared_ptr<FZVodCellData>> marVodList;
    // From a row of the sectioned list to the record's index in marVodList.
    ValueDictionary mdicVodListIndexForIndexPath;
    // Number of rows per date section.
    ValueDictionary mdicRowsForSection;
    // The files of the BitTorrent record that is open.
    std::vector<std::shared_ptr<FZVodCellData>> marSubFileList;
    // Total number of records on the service.
    int iTaskNum = 0;
};
