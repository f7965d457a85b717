// File-box records: the entry's keys and encodings, and the file box
// archived whole with its two lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/FZArchive.h"
#include "core/FZCaddraData.h"

namespace {

// The text fields get different values, so two keys swapped in the encoder or decoder show up as a
// mismatch. The size of 5000000000 does not fit in 32 bits; cut short it would read 705032704.
std::shared_ptr<FZCaddraCellData> entry(const std::string& name, int status) {
    auto e = std::make_shared<FZCaddraCellData>();
    e->strFileName = name;
    e->strExt = "jpg";
    e->strFilePath = "/photos/" + name;
    e->iType = 3;
    e->ullFileSize = 5000000000ull;
    e->strURL = "http://box.invalid/" + name;
    e->strThumURL = "http://box.invalid/t/" + name;
    e->strNodeId = "node-" + name;
    e->ullLastModifiedTime = 1718000000;
    e->iStatus = status;
    e->strCid = "CID";
    e->strGcid = "GCID";
    return e;
}

// EXPECT is used throughout, so one run lists each field that differs. A field added to the record
// needs a line here and a value in entry, or its loss goes unnoticed.
void expectSame(const FZCaddraCellData& a, const FZCaddraCellData& b) {
    EXPECT_EQ(a.strFileName, b.strFileName);
    EXPECT_EQ(a.strExt, b.strExt);
    EXPECT_EQ(a.strFilePath, b.strFilePath);
    EXPECT_EQ(a.iType, b.iType);
    EXPECT_EQ(a.ullFileSize, b.ullFileSize);
    EXPECT_EQ(a.strURL, b.strURL);
    EXPECT_EQ(a.strThumURL, b.strThumURL);
    EXPECT_EQ(a.strNodeId, b.strNodeId);
    EXPECT_EQ(a.ullLastModifiedTime, b.ullLastModifiedTime);
    EXPECT_EQ(a.iStatus, b.iStatus);
    EXPECT_EQ(a.strCid, b.strCid);
    EXPECT_EQ(a.strGcid, b.strGcid);
}

TEST(FZCaddraCellDataTest, WritesThePartKeysWithTheirEncodings) {
    NSCoder coder;
    // Encodes straight into a coder without building an archive, so the test sees the keys and
    // kinds themselves.
    entry("a.jpg", 0)->encodeWithCoder(coder);
    std::map<std::string, Value::Type> written;
    for (const auto& [key, value] : coder.fields()) written[key] = value.type();
    // The maps are compared whole, so a missing key, an extra key or a changed kind fails, while
    // the order of writing does not matter. The keys are what stored archives are read by, so
    // renaming one is a format change.
    const std::map<std::string, Value::Type> expected = {
        {"_strFileName", Value::Type::String},
        {"_strExt", Value::Type::String},
        {"_strFilePath", Value::Type::String},
        {"_strURL", Value::Type::String},
        {"_strNodeId", Value::Type::String},
        {"_strCid", Value::Type::String},
        {"_strGcid", Value::Type::String},
        {"_strThumURL", Value::Type::String},
        {"_ullLastModifiedTime", Value::Type::UInt},
        {"_ullFileSize", Value::Type::UInt},
        {"_iType", Value::Type::Int},
        {"_iStatus", Value::Type::Int},
    };
    EXPECT_EQ(written, expected);
}

TEST(FZCaddraCellDataTest, AListComesBackWithEveryField) {
    const auto a = entry("a.jpg", 0);
    // The negative status checks that the sign survives, which a zero would not show.
    const auto b = entry("b.png", -3);
    const auto back = FZArchive::listWithData<FZCaddraCellData>(FZArchive::dataWithList<FZCaddraCellData>({a, b}));
    // Stops the test before the indexing below if a record was lost.
    ASSERT_EQ(back.size(), 2u);
    expectSame(*back[0], *a);
    expectSame(*back[1], *b);
}

TEST(FZCaddraDataTest, TheFileBoxComesBackWithBothListsAndItsSpace) {
    auto box = std::make_shared<FZCaddraData>();
    box->marCaddraList = {entry("a.jpg", 0), entry("b.jpg", 0)};
    box->marFailedList = {entry("c.jpg", 2)};
    // A text that is not empty, so that finding it empty after the round trip proves the field was
    // left out, not merely unset.
    box->strThemeNodeId = "not archived";
    // The largest unsigned value: it fits neither a signed 64-bit number nor, exactly, a double,
    // so a detour through either would change it.
    box->ullCloudTotalSpace = UINT64_MAX;
    box->ullCloudUsedSpace = 123;

    NSCoder coder;
    box->encodeWithCoder(coder);
    std::map<std::string, Value::Type> written;
    for (const auto& [key, value] : coder.fields()) written[key] = value.type();
    // Four keys and no more; the theme node id has none. Both lists are nested arrays inside the
    // one record.
    const std::map<std::string, Value::Type> expected = {{"_ullCloudTotalSpace", Value::Type::UInt},
                                                         {"_ullCloudUsedSpace", Value::Type::UInt},
                                                         {"_marCaddraList", Value::Type::Array},
                                                         {"_marFailedList", Value::Type::Array}};
    EXPECT_EQ(written, expected);

    const auto data = NSKeyedArchiver::archivedDataWithRootObject(Value(box));
    // The root is a single object, not a list, so it bypasses FZArchive and must name the classes
    // it expects, its own and those of its entries, through codingClasses.
    const auto back =
        NSKeyedUnarchiver::unarchiveObjectWithData(data, FZCaddraData::codingClasses()).objectAs<FZCaddraData>();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->ullCloudTotalSpace, UINT64_MAX);
    EXPECT_EQ(back->ullCloudUsedSpace, 123u);
    EXPECT_EQ(back->strThemeNodeId, "");
    ASSERT_EQ(back->marCaddraList.size(), 2u);
    // The second entry is compared, so a list that repeats its first record is caught.
    expectSame(*back->marCaddraList[1], *box->marCaddraList[1]);
    ASSERT_EQ(back->marFailedList.size(), 1u);
    expectSame(*back->marFailedList[0], *box->marFailedList[0]);
}

}  // namespace
