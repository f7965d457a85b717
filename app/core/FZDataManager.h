// FZDataManager: owner of the one shared instance of each data object of the
// application (each class's qe_globalClassObject). A module writes a data
// object first and then posts its reply notification; screens read the data
// objects in their handlers. The objects live until the process ends and are
// never replaced. Main thread; no locks.
#pragma once

#include <memory>

#include "core/FZAppData.h"
#include "core/FZBufferData.h"
#include "core/FZCaddraData.h"
#include "core/FZDetectData.h"
#include "core/FZDeviceData.h"
#include "core/FZDownloadData.h"
#include "core/FZLocalData.h"
#include "core/FZOstrelData.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZThumbnailData.h"
#include "core/FZUploadData.h"
#include "core/FZUserData.h"
#include "core/FZVodData.h"
#include "core/FZWirelessShareData.h"
#include "platform/ns_object.h"
#include "platform/value.h"

class FZDataManager : public NSObject {
  public:
    // Calls initSingletonData.
    FZDataManager();

    // Takes each class's shared instance, then gives the lists new empty
    // containers.
    void initSingletonData();

    std::shared_ptr<FZAppData> appData;
    std::shared_ptr<FZUserData> userData;
    std::shared_ptr<FZCaddraData> caddraData;
    std::shared_ptr<FZLocalData> localData;
    std::shared_ptr<FZReportData> reportData;
    std::shared_ptr<FZDeviceData> deviceData;
    std::shared_ptr<FZUploadData> uploadData;
    std::shared_ptr<FZBufferData> bufferData;
    std::shared_ptr<FZThumbnailData> thumbnailData;
    std::shared_ptr<FZOstrelData> ostrelData;
    std::shared_ptr<FZDownloadData> downloadData;
    std::shared_ptr<FZDetectData> detectData;
    std::shared_ptr<FZVodData> vodData;
    std::shared_ptr<FZPlayData> playData;
    std::shared_ptr<FZWirelessShareData> wirelessShareData;

    // Empty: each module keeps its own values in the user defaults and files.
    void saveDataToDefaultDatabase() {}
    Value dataFromDefaultDatabase() { return Value(); }
    void clearData() {}
    void saveAccountInfoToDefaultDatabase() {}
    void clearAccountInfo() {}
    Value accountInfoFromDefaultDatabase() { return Value(); }
};
