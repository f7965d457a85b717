/*
 * Writes the file box and its entries to a keyed archive and reads them back. Values are found by
 * key, not by position, so the key texts and value kinds in each encodeWithCoder and initWithCoder
 * pair must agree, while their order is free. FZCaddraData nests its entries as lists, and each
 * initWithCoder reports through one FieldReader whether all its keys held the right kind.
 */
#include "core/FZCaddraData.h"

#include "core/FZArchive.h"

std::vector<NSCodingClass> FZCaddraCellData::codingClasses() { return {codingClass<FZCaddraCellData>()}; }

void FZCaddraCellData::encodeWithCoder(NSCoder& coder) const {
    coder.encodeObject(Value(strFileName), "_strFileName");
    coder.encodeObject(Value(strExt), "_strExt");
    coder.encodeObject(Value(strFilePath), "_strFilePath");
    coder.encodeObject(Value(strURL), "_strURL");
    coder.encodeObject(Value(strNodeId), "_strNodeId");
    coder.encodeObject(Value(strCid), "_strCid");
    coder.encodeObject(Value(strGcid), "_strGcid");
    coder.encodeObject(Value(strThumURL), "_strThumURL");
    coder.encodeObject(Value(ullLastModifiedTime), "_ullLastModifiedTime");
    coder.encodeObject(Value(ullFileSize), "_ullFileSize");
    coder.encodeInt(iType, "_iType");
    coder.encodeInt(iStatus, "_iStatus");
}

// A wrong kind does not stop the reading: the remaining fields are still filled, so after false
// the object may be partly set and should be dropped.
bool FZCaddraCellData::initWithCoder(const NSCoder& coder) {
    FZArchive::FieldReader r(coder);
    strFileName = r.object("_strFileName");
    strExt = r.object("_strExt");
    strFilePath = r.object("_strFilePath");
    strURL = r.object("_strURL");
    strNodeId = r.object("_strNodeId");
    strCid = r.object("_strCid");
    strGcid = r.object("_strGcid");
    strThumURL = r.object("_strThumURL");
    ullLastModifiedTime = r.unsigned64("_ullLastModifiedTime");
    ullFileSize = r.unsigned64("_ullFileSize");
    iType = r.integer("_iType");
    iStatus = r.integer("_iStatus");
    return r.ok();
}

std::vector<NSCodingClass> FZCaddraData::codingClasses() {
    // The entry class is listed too because both lists hold FZCaddraCellData objects inside this
    // one.
    return {codingClass<FZCaddraData>(), codingClass<FZCaddraCellData>()};
}

void FZCaddraData::encodeWithCoder(NSCoder& coder) const {
    coder.encodeObject(Value(ullCloudTotalSpace), "_ullCloudTotalSpace");
    coder.encodeObject(Value(ullCloudUsedSpace), "_ullCloudUsedSpace");
    // listValue skips null pointers, so a list of three with one null is written, and later read,
    // as two entries.
    coder.encodeObject(FZArchive::listValue(marCaddraList), "_marCaddraList");
    coder.encodeObject(FZArchive::listValue(marFailedList), "_marFailedList");
}

bool FZCaddraData::initWithCoder(const NSCoder& coder) {
    FZArchive::FieldReader r(coder);
    ullCloudTotalSpace = r.unsigned64("_ullCloudTotalSpace");
    ullCloudUsedSpace = r.unsigned64("_ullCloudUsedSpace");
    // One element of another class leaves this list empty and makes the whole record fail, not
    // just that entry.
    marCaddraList = r.list<FZCaddraCellData>("_marCaddraList");
    marFailedList = r.list<FZCaddraCellData>("_marFailedList");
    return r.ok();
}
