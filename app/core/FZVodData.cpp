/*
 * Archives and restores one cloud-play record and finds its small screenshot address on demand.
 * encodeWithCoder and initWithCoder have to agree on each key and kind of value; a key changed on
 * one side only would cut that field off from lists already saved.
 */
#include "core/FZVodData.h"

#include "core/FZArchive.h"
#include "core/FZVodScreenshotCache.h"

std::vector<NSCodingClass> FZVodCellData::codingClasses() { return {codingClass<FZVodCellData>()}; }

std::string FZVodCellData::strSmallShotUrl() {
    // An empty result is not remembered as a miss, so later calls search again until the cache has
    // an entry.
    if (strSmallShotUrl_.empty()) strSmallShotUrl_ = FZVodScreenshotCacheLookup(strGcid);
    return strSmallShotUrl_;
}

void FZVodCellData::encodeWithCoder(NSCoder& coder) const {
    coder.encodeObject(Value(strFileName), "_strFileName");
    coder.encodeObject(Value(strOrignUrl), "_strOrignUrl");
    coder.encodeObject(Value(strPlayTime), "_strPlayTime");
    coder.encodeObject(Value(strCreateTime), "_strCreateTime");
    // Takes the member and not the getter, so archiving triggers no cache lookup and saves only an
    // address already found or set.
    coder.encodeObject(Value(strSmallShotUrl_), "_strSmallShotUrl");
    coder.encodeObject(Value(strBigShotUrl), "_strBigShotUrl");
    coder.encodeObject(Value(strInfoHash), "_strInfoHash");
    coder.encodeObject(Value(strGcid), "_strGcid");
    coder.encodeObject(Value(strCid), "_strCid");
    coder.encodeObject(Value(ullUrlHash), "_ullUrlHash");
    coder.encodeObject(Value(ullFileSize), "_ullFileSize");
    coder.encodeObject(Value(ullMainUrlHash), "_ullMainUrlHash");
    coder.encodeInt(iVideoTime, "_iVideoTime");
    coder.encodeObject(Value(uBtIndex), "_uBtIndex");
    coder.encodeBool(bIsBt, "_bIsBt");
}

bool FZVodCellData::initWithCoder(const NSCoder& coder) {
    FZArchive::FieldReader r(coder);
    strFileName = r.object("_strFileName");
    strOrignUrl = r.object("_strOrignUrl");
    strPlayTime = r.object("_strPlayTime");
    strCreateTime = r.object("_strCreateTime");
    setStrSmallShotUrl(r.object("_strSmallShotUrl"));
    strBigShotUrl = r.object("_strBigShotUrl");
    strInfoHash = r.object("_strInfoHash");
    strGcid = r.object("_strGcid");
    strCid = r.object("_strCid");
    ullUrlHash = r.unsigned64("_ullUrlHash");
    ullFileSize = r.unsigned64("_ullFileSize");
    ullMainUrlHash = r.unsigned64("_ullMainUrlHash");
    iVideoTime = r.integer("_iVideoTime");
    uBtIndex = r.unsigned32("_uBtIndex");
    bIsBt = r.boolean("_bIsBt");
    // The members are assigned before r.ok() is asked, so a false result comes with a record
    // already overwritten.
    return r.ok();
}
