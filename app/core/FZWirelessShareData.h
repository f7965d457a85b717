// FZWirelessShareData: the Wi-Fi share client's data: the hosts of the last
// search, the entries of the folder fetched last and the password of the host
// in use (memory only: never stored, logged or put into an address). Main
// thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

// One share host.
class FZWirelessShareHostCellData : public NSObject {
  public:
    // The kind of server the engine's scan reports; 0 for hosts found by SSDP.
    int64_t serverType = 0;
    std::string strIpAddr;
    uint32_t uPort = 0;
    // "未知主机名" when the host gave none.
    std::string strHostName;
    uint32_t uFileNum = 0;
    bool bHasPassword = false;
    // The description the engine's scan reports; empty for SSDP hosts.
    std::string strDescription;
};

// One entry of a host's folder.
class FZWirelessShareFileCellData : public NSObject {
  public:
    // The "prop" attribute when it is 1, 2 or 3, else 0 (2: a folder).
    int64_t uFileProperty = 0;
    std::string strTaskName;
    // The file-type code of the name (files only).
    int64_t iFileType = 0;
    std::string strCid;
    uint64_t ullTaskSize = 0;
    std::string strDownloadURL;
    std::string strVodURL;
    std::string strThumbnailURL;
    std::vector<std::shared_ptr<FZWirelessShareFileCellData>> marCellFilelist;
    // The list that holds a folder entry while it is read (not retained).
    std::weak_ptr<std::vector<std::shared_ptr<FZWirelessShareFileCellData>>> marParentFilelist;
};

class FZWirelessShareData : public NSObject {
  public:
    std::vector<std::shared_ptr<FZWirelessShareHostCellData>> marWirelessShareHostList;
    std::vector<std::shared_ptr<FZWirelessShareFileCellData>> marWirelessShareFileList;
    // The number of entries in marWirelessShareFileList.
    uint32_t uWirelessShareTotalNum = 0;
    uint32_t uCurrentHostIndex = 0;
    // The password of the host in use; memory only.
    std::string strPassWord;
    // The entries the subtitle lookup searches.
    std::vector<std::shared_ptr<FZWirelessShareFileCellData>> arWirelessShareCurrentFileList;
};
