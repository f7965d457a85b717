/*
 * Resolves a task's thumbnail path on demand and announces the unfinished-task count.
 */
#include "core/FZLocalData.h"

#include "core/FZVodScreenshotCache.h"
#include "platform/kvo.h"

std::string FZLocalCellData::strThumPath() {
    if (strThumPath_.empty()) strThumPath_ = FZVodScreenshotCacheLookup(strGcid);
    return strThumPath_;
}

void FZLocalData::setIDownloadUnfinishedTaskCount(int count) {
    const int old = iDownloadUnfinishedTaskCount_;
    iDownloadUnfinishedTaskCount_ = count;
    // The count is stored before this, so an observer reading it back gets the new value.
    if (KVO::isObserved(this, "iDownloadUnfinishedTaskCount"))
        KVO::didChange(this, "iDownloadUnfinishedTaskCount", Value(old), Value(count));
}
