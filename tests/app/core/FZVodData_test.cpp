// Cloud-play records: their archive keys and encodings, the round trip of a
// list, the missing duration, and the field that is not archived.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/FZArchive.h"
#include "core/FZVodData.h"

namespace {

// Builds a new record on each call, so a test may alter its copy freely. The numbers sit at the
// edges of their types: UINT64_MAX and 0x8000000000000001 do not fit a signed 64-bit integer,
// UINT32_MAX does not fit a signed 32-bit one, and -7 needs a sign. An encoding of the wrong width
// or sign therefore shows as a changed value. Some checks below repeat these values as literals,
// so the two must change together.
std::shared_ptr<FZVodCellData> fullRecord() {
    auto r = std::make_shared<FZVodCellData>();
    r->strFileName = "电影 1080p.mkv";
    r->ullFileSize = UINT64_MAX;
    r->ullUrlHash = 0x8000000000000001ull;
    r->strOrignUrl = "bt://0123456789abcdef0123456789abcdef01234567/3";
    r->iVideoTime = -7;
    r->strPlayTime = "2024-06-11 20:01:02";
    r->strCreateTime = "2024-06-10 08:00:00";
    r->strGcid = "AB01";
    r->strCid = "CD02";
    r->setStrSmallShotUrl("http://shots.invalid/s.jpg");
    r->strBigShotUrl = "http://shots.invalid/b.jpg";
    r->bIsBt = true;
    r->ullMainUrlHash = 42;
    r->strInfoHash = "0123456789abcdef0123456789abcdef01234567";
    r->uBtIndex = UINT32_MAX;
    // Not zero on purpose: reading 0 after the round trip then proves that the field was dropped
    // and not merely equal to its default.
    r->enumCellDataSection = 3;
    return r;
}

TEST(FZVodCellDataTest, WritesThePartKeysWithTheirEncodings) {
    NSCoder coder;
    fullRecord()->encodeWithCoder(coder);
    const std::map<std::string, Value::Type> expected = {
        {"_strFileName", Value::Type::String},
        {"_strOrignUrl", Value::Type::String},
        {"_strPlayTime", Value::Type::String},
        {"_strCreateTime", Value::Type::String},
        {"_strSmallShotUrl", Value::Type::String},
        {"_strBigShotUrl", Value::Type::String},
        {"_strInfoHash", Value::Type::String},
        {"_strGcid", Value::Type::String},
        {"_strCid", Value::Type::String},
        {"_ullUrlHash", Value::Type::UInt},
        {"_ullFileSize", Value::Type::UInt},
        {"_ullMainUrlHash", Value::Type::UInt},
        {"_iVideoTime", Value::Type::Int},
        {"_uBtIndex", Value::Type::UInt},
        {"_bIsBt", Value::Type::Bool},
    };
    std::map<std::string, Value::Type> written;
    // Only the key and the type are kept. Comparing whole maps fails on a missing key, an extra
    // key or a changed type alike, so a newly archived field must be added to the table above.
    for (const auto& [key, value] : coder.fields()) written[key] = value.type();
    EXPECT_EQ(written, expected) << "enumCellDataSection is not archived";
}

TEST(FZVodCellDataTest, AListComesBackWithEveryArchivedField) {
    auto second = std::make_shared<FZVodCellData>();
    second->strFileName = "second";
    const auto data = FZArchive::dataWithList<FZVodCellData>({fullRecord(), second});
    ASSERT_FALSE(data.empty());
    const auto back = FZArchive::listWithData<FZVodCellData>(data);
    // Stops the test here on a short list, since back[0] and back[1] are indexed without a further
    // check.
    ASSERT_EQ(back.size(), 2u);
    const auto& r = *back[0];
    const auto want = fullRecord();
    EXPECT_EQ(r.strFileName, want->strFileName);
    EXPECT_EQ(r.ullFileSize, want->ullFileSize);
    EXPECT_EQ(r.ullUrlHash, want->ullUrlHash);
    EXPECT_EQ(r.strOrignUrl, want->strOrignUrl);
    EXPECT_EQ(r.iVideoTime, want->iVideoTime);
    EXPECT_EQ(r.strPlayTime, want->strPlayTime);
    EXPECT_EQ(r.strCreateTime, want->strCreateTime);
    EXPECT_EQ(r.strGcid, want->strGcid);
    EXPECT_EQ(r.strCid, want->strCid);
    EXPECT_EQ(back[0]->strSmallShotUrl(), "http://shots.invalid/s.jpg");
    EXPECT_EQ(r.strBigShotUrl, want->strBigShotUrl);
    EXPECT_TRUE(r.bIsBt);
    EXPECT_EQ(r.ullMainUrlHash, 42u);
    EXPECT_EQ(r.strInfoHash, want->strInfoHash);
    EXPECT_EQ(r.uBtIndex, UINT32_MAX);
    EXPECT_EQ(r.enumCellDataSection, 0) << "not archived";
    EXPECT_EQ(back[1]->strFileName, "second");
    // The second record set only its name. Zero and false here show that nothing leaks over from
    // the first record, which has UINT64_MAX and true in these fields.
    EXPECT_EQ(back[1]->ullFileSize, 0u);
    EXPECT_FALSE(back[1]->bIsBt);
}

TEST(FZVodCellDataTest, ARecordWithoutItsDurationReadsZero) {
    NSCoder coder;
    fullRecord()->encodeWithCoder(coder);
    // Removes the key from the coder in place, leaving the rest of the archive whole. The record
    // wrote -7, so the 0 below comes from the missing key.
    coder.fields().erase("_iVideoTime");
    FZVodCellData r;
    ASSERT_TRUE(r.initWithCoder(coder));
    EXPECT_EQ(r.iVideoTime, 0);
    EXPECT_EQ(r.strFileName, "电影 1080p.mkv") << "the other fields are read";

    NSCoder empty;
    FZVodCellData blank;
    // Missing keys do not count as a failure: decoding still answers true, with numbers at zero
    // and texts empty.
    ASSERT_TRUE(blank.initWithCoder(empty)) << "every key missing";
    EXPECT_EQ(blank.ullUrlHash, 0u);
    EXPECT_EQ(blank.strOrignUrl, "");
}

}  // namespace
