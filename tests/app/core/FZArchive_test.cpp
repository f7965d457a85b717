// Archives of record lists that do not decode read as empty lists: bytes that
// are not an archive, truncated archives, other classes and fields of the
// wrong kind, written by a record that forges a class's archive name.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/FZArchive.h"
#include "core/FZCaddraData.h"
#include "core/FZDetectData.h"
#include "core/FZPlayData.h"
#include "core/FZVodData.h"

namespace {

// Writes whatever fields it is given under whatever class name.
class Forged : public NSObject, public NSCoding {
  public:
    Forged(std::string name, ValueDictionary fields) : name_(std::move(name)), fields_(std::move(fields)) {}
    // The archive carries this name instead of Forged, so the reader takes the record for the real
    // class and hands it these fields.
    std::string codingClassName() const override { return name_; }
    void encodeWithCoder(NSCoder& coder) const override {
        // Each value keeps the kind it was given, which is how a size can be written as text or a
        // flag as a word.
        for (const auto& [key, value] : fields_) coder.encodeObject(value, key);
    }
    // Forged records are written here and read back as the class they name, so this side has
    // nothing to decode.
    bool initWithCoder(const NSCoder&) override { return false; }

  private:
    std::string name_;
    ValueDictionary fields_;
};

std::vector<uint8_t> archiveOf(const Value& root) {
    auto data = NSKeyedArchiver::archivedDataWithRootObject(root);
    // An archive that failed to write would also read as an empty list and let the reject cases
    // pass for the wrong reason.
    EXPECT_FALSE(data.empty());
    return data;
}

Value forged(const std::string& name, ValueDictionary fields) {
    return Value(std::make_shared<Forged>(name, std::move(fields)));
}

// Wraps the record in a list of one, so a single bad field decides between one record and none.
std::vector<uint8_t> listOfOne(const std::string& name, ValueDictionary fields) {
    return archiveOf(Value(ValueArray{forged(name, std::move(fields))}));
}

struct Case {
    const char* what;
    std::vector<uint8_t> data;
    // How many records must come back: 1 for the control, 0 where the whole list is to be refused.
    size_t records;
};

TEST(FZArchiveTest, ListsThatDoNotDecodeAreEmpty) {
    // A genuine archive, cut in half below, so that the bytes start as a valid one and then stop.
    const auto good = FZArchive::dataWithList<FZVodCellData>({std::make_shared<FZVodCellData>()});
    const std::string text = "not an archive";
    // Its one field is of the right kind, so the cases that reuse it are about the shape around
    // it: a bare record, or a list with a nil beside it.
    const Value vod = forged("FZVodCellData", {{"_strFileName", Value("a")}});
    // The control proves that forged records do decode, so a 0 elsewhere is not caused by the
    // forging. One bad element costs the whole list: a good record next to a nil gives 0, not 1.
    // The numeric cases step just outside the fields' ranges: 1 << 40 is above the signed 32-bit
    // limit of 2147483647, and 1 << 33 is above the unsigned limit of 4294967295.
    const std::vector<Case> cases = {
        {"control: a forged record of the right kinds",
         listOfOne("FZVodCellData", {{"_strFileName", Value("a")},
                                     {"_ullFileSize", Value(uint64_t{7})},
                                     {"_iVideoTime", Value(-3)},
                                     {"_uBtIndex", Value(uint64_t{2})},
                                     {"_bIsBt", Value(true)}}),
         1},
        {"no bytes", {}, 0},
        {"bytes that are not an archive", std::vector<uint8_t>(text.begin(), text.end()), 0},
        {"a truncated archive", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), 0},
        {"a record, not a list", archiveOf(vod), 0},
        {"a list of texts", archiveOf(Value(ValueArray{Value("a")})), 0},
        {"a list with a nil element", archiveOf(Value(ValueArray{vod, Value()})), 0},
        {"a record of another class",
         FZArchive::dataWithList<FZDetectQuicklinkData>({std::make_shared<FZDetectQuicklinkData>()}), 0},
        {"a size as text", listOfOne("FZVodCellData", {{"_ullFileSize", Value("12")}}), 0},
        {"a negative size", listOfOne("FZVodCellData", {{"_ullFileSize", Value(-1)}}), 0},
        {"a size as a fraction", listOfOne("FZVodCellData", {{"_ullFileSize", Value(1.5)}}), 0},
        {"a name as a number", listOfOne("FZVodCellData", {{"_strFileName", Value(5)}}), 0},
        {"a duration beyond 32 bits", listOfOne("FZVodCellData", {{"_iVideoTime", Value(int64_t{1} << 40)}}), 0},
        {"an index beyond 32 bits", listOfOne("FZVodCellData", {{"_uBtIndex", Value(uint64_t{1} << 33)}}), 0},
        {"a flag as text", listOfOne("FZVodCellData", {{"_bIsBt", Value("yes")}}), 0},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message, since the assertion below is the same for each row.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FZArchive::listWithData<FZVodCellData>(c.data).size(), c.records);
    }
}

TEST(FZArchiveTest, NestedListsOfTheWrongKindEmptyTheWholeList) {
    // Pages and day entries are of the same class, so decoding a day entry has to decode its
    // sub-list by the same rules.
    const Value page = forged("FZDetectHistoryData", {{"_strHistoryName", Value("p")}});
    // The fault sits one level down in each reject case, yet the expected count is for the outer
    // list: a bad flag in one page must cost the day entry as well, not leave an entry with fewer
    // pages.
    const std::vector<Case> cases = {
        {"control: a day entry with a page",
         archiveOf(Value(ValueArray{forged("FZDetectHistoryData", {{"_marHistorySubList", Value(ValueArray{page})}})})),
         1},
        {"pages as a dictionary",
         listOfOne("FZDetectHistoryData", {{"_marHistorySubList", Value(ValueDictionary{{"a", page}})}}), 0},
        {"a page that is a text",
         listOfOne("FZDetectHistoryData", {{"_marHistorySubList", Value(ValueArray{Value("p")})}}), 0},
        {"a page of another class",
         listOfOne("FZDetectHistoryData",
                   {{"_marHistorySubList", Value(ValueArray{forged("FZDetectQuicklinkData", {})})}}),
         0},
        {"a page with a bad field",
         listOfOne("FZDetectHistoryData",
                   {{"_marHistorySubList",
                     Value(ValueArray{forged("FZDetectHistoryData", {{"_bHistoryFolder", Value("x")}})})}}),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FZArchive::listWithData<FZDetectHistoryData>(c.data).size(), c.records);
    }
    // Two more record classes get one wrong kind each: a list where a status number belongs, and
    // below it raw bytes where a name belongs. Note that the subtitle key has no leading
    // underscore.
    EXPECT_TRUE(
        FZArchive::listWithData<FZCaddraCellData>(listOfOne("FZCaddraCellData", {{"_iStatus", Value(ValueArray{})}}))
            .empty());
    EXPECT_TRUE(FZArchive::listWithData<FZPlayDataSubTitle>(
                    listOfOne("FZPlayDataSubTitle", {{"strSubTitleName", Value(std::vector<uint8_t>{1, 2})}}))
                    .empty());
}

}  // namespace
