/*
 * Collects the shared data objects into one manager and gives their lists a fresh start. The
 * pointers are taken first, because the second half writes through them. Since the objects are
 * shared, building another manager or calling initSingletonData again empties the same lists for
 * every holder, while plain fields such as sizes and flags keep their values.
 */
#include "core/FZDataManager.h"

#include "qe_framework/NSObject_QE.h"

namespace {

// Assigning a new vector, rather than calling clear(), also gives up the old storage; references
// and iterators into the old list become invalid.
template <class T>
void fresh(std::vector<T>* list, size_t capacity) {
    *list = std::vector<T>();
    // The capacity is only a hint that saves early reallocations: the list stays empty and may
    // grow past it.
    list->reserve(capacity);
}

}  // namespace

FZDataManager::FZDataManager() { initSingletonData(); }

void FZDataManager::initSingletonData() {
    appData = qe_globalClassObject<FZAppData>();
    userData = qe_globalClassObject<FZUserData>();
    caddraData = qe_globalClassObject<FZCaddraData>();
    localData = qe_globalClassObject<FZLocalData>();
    reportData = qe_globalClassObject<FZReportData>();
    deviceData = qe_globalClassObject<FZDeviceData>();
    uploadData = qe_globalClassObject<FZUploadData>();
    bufferData = qe_globalClassObject<FZBufferData>();
    ostrelData = qe_globalClassObject<FZOstrelData>();
    downloadData = qe_globalClassObject<FZDownloadData>();
    thumbnailData = qe_globalClassObject<FZThumbnailData>();
    detectData = qe_globalClassObject<FZDetectData>();
    vodData = qe_globalClassObject<FZVodData>();
    playData = qe_globalClassObject<FZPlayData>();
    wirelessShareData = qe_globalClassObject<FZWirelessShareData>();

    fresh(&caddraData->marCaddraList, 20);
    fresh(&caddraData->marFailedList, 20);
    fresh(&localData->marTaskList, 20);
    fresh(&localData->marRunningTaskIndexList, 20);
    bufferData->dicBufferFilePath = ValueDictionary();
    thumbnailData->dicThumbnailName = ValueDictionary();
    fresh(&ostrelData->marOstrelList, 20);
    fresh(&ostrelData->marSubFileList, 20);
    fresh(&ostrelData->marNormalOstrelList, 20);
    fresh(&ostrelData->marOverdueOstrelList, 20);
    // marDetectRecommendedUrlList and marDetectForbidenUrlList are not reset here, so a repeated
    // call leaves their contents in place.
    fresh(&detectData->marDetectHistoryList, 20);
    fresh(&detectData->marDetectResourceIDList, 20);
    fresh(&detectData->marDetectQuicklinkList, 20);
    fresh(&detectData->marDetectResourceList, 20);
    fresh(&vodData->marVodList, 20);
    vodData->mdicVodListIndexForIndexPath = ValueDictionary();
    vodData->mdicRowsForSection = ValueDictionary();
    fresh(&vodData->marSubFileList, 20);
    fresh(&playData->marSubTitles, 6);
    fresh(&playData->marLocalSubTitles, 20);
    fresh(&playData->marBigScreenSnptUrl, 20);
    fresh(&wirelessShareData->marWirelessShareHostList, 20);
    fresh(&wirelessShareData->marWirelessShareFileList, 20);
}
