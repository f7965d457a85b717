// FZCaddraData: the signed-in member's file box, and FZCaddraCellData, one
// file of it. Filled by the file-box logic, which keeps the two lists and
// the space values in the user defaults. Main thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/keyed_archive.h"
#include "platform/ns_object.h"
#include "platform/value.h"

// User defaults of the file-box logic: archives of the two lists, the space
// values as unsigned 64-bit numbers, and the user name whose file box it is
// (restored only for that member).
inline constexpr const char* FZCaddraDataCaddraListKey = "FZ_CaddraData_CaddraList_Key";
inline constexpr const char* FZCaddraDataFailedListKey = "FZ_CaddraData_FailedList_Key";
inline constexpr const char* FZCaddraDataCloudTotalSpaceKey = "FZ_CaddraData_CloudTotalSpace_Key";
inline constexpr const char* FZCaddraDataCloudUsedSpaceKey = "FZ_CaddraData_CloudUsedSpace_Key";
inline constexpr const char* FZCaddraDataUserNameKey = "FZ_CaddraData_UserName";

class FZCaddraCellData : public NSObject, public NSCoding {
  public:
    static constexpr const char* kCodingClassName = "FZCaddraCellData";
    static std::vector<NSCodingClass> codingClasses();

    std::string strFileName;
    // The file's extension and its path in the file box; only archived.
    std::string strExt;
    std::string strFilePath;
    // The file-type code of the name.
    int iType = 0;
    uint64_t ullFileSize = 0;
    // Where the file is downloaded from, and a picture's thumbnail.
    std::string strURL;
    std::string strThumURL;
    // The file's node id on the storage platform.
    std::string strNodeId;
    // Last change, Unix seconds.
    uint64_t ullLastModifiedTime = 0;
    // The node's status; entries with a non-zero status are failed uploads.
    int iStatus = 0;
    // Content id and global content id (hexadecimal text).
    std::string strCid;
    std::string strGcid;

    // Keys "_strFileName", "_strExt", "_strFilePath", "_strURL", "_strNodeId",
    // "_strCid", "_strGcid", "_strThumURL" (objects); "_ullLastModifiedTime",
    // "_ullFileSize" (unsigned 64-bit numbers); "_iType", "_iStatus" (integers).
    std::string codingClassName() const override { return kCodingClassName; }
    void encodeWithCoder(NSCoder& coder) const override;
    bool initWithCoder(const NSCoder& coder) override;
};

class FZCaddraData : public NSObject, public NSCoding {
  public:
    static constexpr const char* kCodingClassName = "FZCaddraData";
    static std::vector<NSCodingClass> codingClasses();

    // The files of the file box, and the files whose upload failed.
    std::vector<std::shared_ptr<FZCaddraCellData>> marCaddraList;
    std::vector<std::shared_ptr<FZCaddraCellData>> marFailedList;
    // Not used.
    std::string strThemeNodeId;
    // The quota and the bytes used.
    uint64_t ullCloudTotalSpace = 0;
    uint64_t ullCloudUsedSpace = 0;

    // Keys "_ullCloudTotalSpace", "_ullCloudUsedSpace" (unsigned 64-bit
    // numbers); "_marCaddraList", "_marFailedList" (arrays of entries).
    std::string codingClassName() const override { return kCodingClassName; }
    void encodeWithCoder(NSCoder& coder) const override;
    bool initWithCoder(const NSCoder& coder) override;
};
