/*
 * Archives the browser's history and favourites, formats the day text of a history entry, and
 * announces changes of the favourites count. History is a tree of one class: a day entry holds its
 * pages as further FZDetectHistoryData objects, so writing or reading a day goes through the same
 * methods for its pages.
 */
#include "core/FZDetectData.h"

#include <ctime>

#include "core/FZArchive.h"
#include "platform/kvo.h"

// One class is enough although entries are nested, since the sub-list holds this same class.
std::vector<NSCodingClass> FZDetectHistoryData::codingClasses() { return {codingClass<FZDetectHistoryData>()}; }

std::string FZDetectHistoryData::historyDateWithDate(std::chrono::system_clock::time_point date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    // A moment whose local year cannot be represented gives an empty text.
    if (localtime_r(&seconds, &local) == nullptr) return std::string();
    char text[32];
    // The calendar year (%Y), not the week-based year (%G), which differs
    // around New Year.
    const size_t n = std::strftime(text, sizeof(text), "%Y%m%d", &local);
    // For 30 December 2019 this gives "20191230", where %G would give "20201230". strftime's count
    // leaves out the closing zero, so n is 8 for a four-digit year.
    return std::string(text, n);
}

void FZDetectHistoryData::encodeWithCoder(NSCoder& coder) const {
    coder.encodeObject(Value(strHistoryDate), "_strHistoryDate");
    coder.encodeObject(Value(strHistoryName), "_strHistoryName");
    coder.encodeObject(Value(strHistoryURL), "_strHistoryURL");
    coder.encodeBool(bHistoryFolder, "_bHistoryFolder");
    coder.encodeObject(FZArchive::listValue(marHistorySubList), "_marHistorySubList");
}

bool FZDetectHistoryData::initWithCoder(const NSCoder& coder) {
    FZArchive::FieldReader r(coder);
    strHistoryDate = r.object("_strHistoryDate");
    strHistoryName = r.object("_strHistoryName");
    strHistoryURL = r.object("_strHistoryURL");
    bHistoryFolder = r.boolean("_bHistoryFolder");
    // A missing key gives an empty list, which suits a page entry; an element of another class
    // makes this entry fail.
    marHistorySubList = r.list<FZDetectHistoryData>("_marHistorySubList");
    return r.ok();
}

std::vector<NSCodingClass> FZDetectQuicklinkData::codingClasses() { return {codingClass<FZDetectQuicklinkData>()}; }

void FZDetectQuicklinkData::encodeWithCoder(NSCoder& coder) const {
    coder.encodeObject(Value(strQuicklinkName), "_strQuicklinkName");
    coder.encodeObject(Value(strQuicklinkURL), "_strQuicklinkURL");
}

bool FZDetectQuicklinkData::initWithCoder(const NSCoder& coder) {
    FZArchive::FieldReader r(coder);
    strQuicklinkName = r.object("_strQuicklinkName");
    strQuicklinkURL = r.object("_strQuicklinkURL");
    return r.ok();
}

void FZDetectData::setUQuicklinkCount(uint32_t count) {
    const uint32_t old = uQuicklinkCount_;
    uQuicklinkCount_ = count;
    // The new count is stored before this call, so an observer that reads uQuicklinkCount()
    // already sees it. Setting 3 over 3 still notifies, with 3 as both values.
    if (KVO::isObserved(this, "uQuicklinkCount")) KVO::didChange(this, "uQuicklinkCount", Value(old), Value(count));
}
