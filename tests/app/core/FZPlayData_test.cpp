// The video being played: the subtitle record's archive and resetProperties.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/FZArchive.h"
#include "core/FZPlayData.h"

namespace {

// Covers two promises of the play data: a subtitle record can be archived and read back unchanged,
// and resetProperties clears an FZPlayData while sparing four fields. The first test pins the
// archive's key names and value types before it makes the round trip. The second gives the fields
// values other than their defaults, resets, and compares them one by one.
TEST(FZPlayDataSubTitleTest, ArchiveKeysAndALoadedSubtitleComeBack) {
    auto s = std::make_shared<FZPlayDataSubTitle>();
    s->strSubTitleName = "简体中文";
    s->strScid = "scid-1";
    s->strUrl = "http://subs.invalid/1.srt";
    s->uSubTitleState = 2;
    s->strPath = "/tmp/1.srt";

    NSCoder coder;
    s->encodeWithCoder(coder);
    std::map<std::string, Value::Type> written;
    for (const auto& [key, value] : coder.fields()) written[key] = value.type();
    // These keys are the stored format, so renaming one would leave existing archives unreadable
    // under the new name. Only strSubTitleName goes without the leading underscore. Comparing
    // whole maps also catches a key that was added or lost, while the order of writing does not
    // matter.
    const std::map<std::string, Value::Type> expected = {{"strSubTitleName", Value::Type::String},
                                                         {"_strScid", Value::Type::String},
                                                         {"_strUrl", Value::Type::String},
                                                         {"_strPath", Value::Type::String},
                                                         {"_uSubTitleState", Value::Type::Int}};
    EXPECT_EQ(written, expected);

    const auto back = FZArchive::listWithData<FZPlayDataSubTitle>(FZArchive::dataWithList<FZPlayDataSubTitle>({s}));
    ASSERT_EQ(back.size(), 1u);
    // A different pointer shows that the record was rebuilt from the bytes and not handed through.
    EXPECT_NE(back[0], s);
    EXPECT_EQ(back[0]->strSubTitleName, "简体中文");
    EXPECT_EQ(back[0]->strScid, "scid-1");
    EXPECT_EQ(back[0]->strUrl, "http://subs.invalid/1.srt");
    EXPECT_EQ(back[0]->uSubTitleState, 2);
    EXPECT_EQ(back[0]->strPath, "/tmp/1.srt");
}

TEST(FZPlayDataTest, ResetPropertiesClearsAllButTheFourKeptFields) {
    FZPlayData p;
    p.strOrignUrl = p.strLocalUrl = p.strHighUrl = p.strNormalUrl = "x";
    p.strVideoName = p.strBtTaskName = p.strBtOriginUrl = p.strGcid = p.strCid = "x";
    p.strCurrentUrl = p.strVodServerHost = "x";
    p.ullUrlHash = p.ullFileSize = 9;
    p.iTransWaitTime = p.iVideoStartTime = p.iVideoEndTime = p.movieType = p.iPlayType = 9;
    p.fVideoTotalTime = p.fVideoCurrentTime = 9.5f;
    p.bIsBt = p.bTransWaitOver24Hours = true;
    p.uBtIndex = p.uSelectedSubtileIndex = 9;
    // Room for more than the one element added, so that the capacity checks can tell a cleared
    // vector from a newly made one.
    p.marSubTitles.reserve(6);
    p.marSubTitles.push_back(std::make_shared<FZPlayDataSubTitle>());
    p.marBigScreenSnptUrl.reserve(20);
    p.marBigScreenSnptUrl.push_back("http://shots.invalid/1.jpg");
    // Kept.
    p.strCookie = "sessionid=1";
    p.strInfoHash = "abcd";
    p.marLocalSubTitles.push_back(Value("local.srt"));
    p.uVodTaskId = 77;
    // Taken after the last push_back, since an earlier pointer could be stale after a
    // reallocation. Clearing a vector keeps its storage, whereas assigning a fresh one would
    // change the address or the capacity and fail the checks below.
    const auto* subtitles = p.marSubTitles.data();
    const size_t subtitleCapacity = p.marSubTitles.capacity();
    const size_t shotCapacity = p.marBigScreenSnptUrl.capacity();

    p.resetProperties();

    // Walks pointers to the fields, so a string added to the reset has to be added to this list
    // too.
    for (const std::string* s :
         {&p.strOrignUrl, &p.strLocalUrl, &p.strHighUrl, &p.strNormalUrl, &p.strVideoName, &p.strBtTaskName,
          &p.strBtOriginUrl, &p.strGcid, &p.strCid, &p.strCurrentUrl, &p.strVodServerHost})
        EXPECT_EQ(*s, "");
    EXPECT_EQ(p.ullUrlHash, 0u);
    EXPECT_EQ(p.ullFileSize, 0u);
    for (int n : {p.iTransWaitTime, p.iVideoStartTime, p.iVideoEndTime, p.movieType, p.iPlayType}) EXPECT_EQ(n, 0);
    EXPECT_EQ(p.fVideoTotalTime, 0.0f);
    EXPECT_EQ(p.fVideoCurrentTime, 0.0f);
    EXPECT_FALSE(p.bIsBt);
    EXPECT_FALSE(p.bTransWaitOver24Hours);
    EXPECT_EQ(p.uBtIndex, 0u);
    EXPECT_EQ(p.uSelectedSubtileIndex, 0u);
    EXPECT_TRUE(p.marSubTitles.empty());
    EXPECT_TRUE(p.marBigScreenSnptUrl.empty());
    EXPECT_EQ(p.marSubTitles.data(), subtitles) << "emptied in place, not replaced";
    EXPECT_EQ(p.marSubTitles.capacity(), subtitleCapacity);
    EXPECT_EQ(p.marBigScreenSnptUrl.capacity(), shotCapacity);
    EXPECT_EQ(p.strCookie, "sessionid=1");
    EXPECT_EQ(p.strInfoHash, "abcd");
    // The local subtitles survive, unlike marSubTitles, so the two lists must not be cleared
    // together.
    ASSERT_EQ(p.marLocalSubTitles.size(), 1u);
    EXPECT_EQ(p.marLocalSubTitles[0], Value("local.srt"));
    EXPECT_EQ(p.uVodTaskId, 77u);
}

}  // namespace
