/*
 * Looks up the screenshot address lazily; an empty answer is retried next call.
 */
#include "core/FZOstrelData.h"

#include "core/FZVodScreenshotCache.h"

std::string FZOstrelCellData::strSmallShotUrl() {
    if (strSmallShotUrl_.empty()) strSmallShotUrl_ = FZVodScreenshotCacheLookup(strGcidHex);
    return strSmallShotUrl_;
}
