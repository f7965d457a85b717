// The statistics parameters start at "none".
#include <gtest/gtest.h>

#include "core/FZReportData.h"

namespace {

// Checks that a new FZReportData holds -1 in seven fields, where it stands for "none", and zero,
// false, nil or empty text in the others listed, so that a field nobody filled in can be told from
// one set to 0.
TEST(FZReportDataTest, AFreshObjectReadsMinusOneForNoneAndZeroForTheRest) {
    const FZReportData r;
    for (int none :
         {r.iActionFileIndex, r.iActionPromoter, r.iUrlLevel, r.iTaskState, r.iSearhEngine, r.iUserChoice, r.iNumber})
        EXPECT_EQ(none, -1);
    // bInBT is compared with 0 and not false: a braced list needs one common type, so it must be
    // an int like its neighbours.
    for (int zero : {r.bInBT, r.iActionParam1, r.iActionParam2, r.iActionParam3, r.iInterruptBufferCount,
                     r.iDragBufferCount, r.iForegroundBufferCount, r.iLevelSwitchBufferCount})
        EXPECT_EQ(zero, 0);
    EXPECT_FALSE(r.bJustStart);
    EXPECT_TRUE(r.user_data.isNil());
    EXPECT_EQ(r.strURL, "");
    EXPECT_EQ(r.strPath, "");
    EXPECT_EQ(r.strName, "");
    EXPECT_EQ(r.strKey, "");
    EXPECT_EQ(r.ullOstrelTaskId, 0u);
    EXPECT_EQ(r.ullFileSize, 0u);
    EXPECT_EQ(r.uActionId, 0u);
    EXPECT_EQ(r.lResult, 0);
    EXPECT_EQ(r.llTotalMovieTime, 0);
    for (float f : {r.fTotalPlayTime, r.fTotalLoadTime, r.fFirstBufferTime, r.fTotalInterruptBufferTime,
                    r.fTotalDragBufferTime, r.fTotalForegroundBufferTime, r.fTotalLevelSwitchBufferTime,
                    r.fTotalWifiTime, r.fTotalWWANTime, r.fDownloadSpeedAtBuffering})
        EXPECT_EQ(f, 0.0f);
}

}  // namespace
