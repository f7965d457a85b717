/*
 * Stores a subtitle record to an archive and reads it back, and clears the play record between
 * videos. The encoder and the decoder share their key strings, so a key changed on one side alone
 * no longer matches.
 */
#include "core/FZPlayData.h"

#include "core/FZArchive.h"

std::vector<NSCodingClass> FZPlayDataSubTitle::codingClasses() { return {codingClass<FZPlayDataSubTitle>()}; }

void FZPlayDataSubTitle::encodeWithCoder(NSCoder& coder) const {
    coder.encodeObject(Value(strSubTitleName), "strSubTitleName");
    coder.encodeObject(Value(strScid), "_strScid");
    coder.encodeObject(Value(strUrl), "_strUrl");
    coder.encodeObject(Value(strPath), "_strPath");
    coder.encodeInt(uSubTitleState, "_uSubTitleState");
}

// Fields are assigned as they are read, so when this returns false the object may be partly
// filled.
bool FZPlayDataSubTitle::initWithCoder(const NSCoder& coder) {
    FZArchive::FieldReader r(coder);
    strSubTitleName = r.object("strSubTitleName");
    strScid = r.object("_strScid");
    strUrl = r.object("_strUrl");
    strPath = r.object("_strPath");
    uSubTitleState = r.integer("_uSubTitleState");
    return r.ok();
}

// The subtitle index goes back to 0 together with the list it points into. Clearing marSubTitles
// drops only this record's references; a subtitle held elsewhere lives on.
void FZPlayData::resetProperties() {
    strOrignUrl.clear();
    strLocalUrl.clear();
    strHighUrl.clear();
    strNormalUrl.clear();
    ullUrlHash = 0;
    iTransWaitTime = 0;
    iVideoStartTime = 0;
    iVideoEndTime = 0;
    strVideoName.clear();
    strBtTaskName.clear();
    movieType = 0;
    fVideoTotalTime = 0;
    fVideoCurrentTime = 0;
    bIsBt = false;
    uBtIndex = 0;
    strBtOriginUrl.clear();
    bTransWaitOver24Hours = false;
    strGcid.clear();
    strCid.clear();
    ullFileSize = 0;
    marSubTitles.clear();
    strCurrentUrl.clear();
    uSelectedSubtileIndex = 0;
    iPlayType = 0;
    marBigScreenSnptUrl.clear();
    strVodServerHost.clear();
}
