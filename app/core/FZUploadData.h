// FZUploadData: the file-box upload in progress (the upload bridge's record).
// In memory only. Main thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class FZUploadData : public NSObject {
  public:
    // The picture chosen for upload and its size.
    std::string strPicName;
    uint64_t ullFileSize = 0;
    // The platform's add-file reply: where the data goes ("url") and the
    // file's path in the file box ("path").
    std::string strURL;
    std::string strPath;
    // Not used.
    std::string strNewPath;
    // The new file's node id ("nodeid") and the upload's transaction id.
    std::string strNodeId;
    std::string strTransactionId;
    // From the progress query: the status (0, 1 and 2 still in progress; any
    // other value ends the upload), progress and speed (nothing reads them).
    int iStatus = 0;
    int iProgress = 0;
    int iSpeed = 0;
    // The content id the platform reports for the uploaded file.
    std::string strCid;
    // The bytes being uploaded; released when the upload ends or is cancelled.
    std::vector<uint8_t> dData;
};
