// The player bridge as the application sees it: the table of the player
// library that this executable installs at start (as the program does), the
// bridges and settings reached through it, and the player logic of a program
// that installs none (the application's other tests), which makes no bridge
// and plays nothing.
#include "player/FZPlayerBridge.h"

#include <gtest/gtest.h>

#include "player/FZModularPlayer.h"
#include "player/video_render.h"
#include "player_logic_test_support.h"
#include "qiv_player/qiv_core.h"

using logic_test::PlayerLogicFixture;

namespace {

// Every player test of this executable plays through the player library, as
// the program does once it has started.
const bool kPlayerLibraryInstalled = (FZModularPlayer::installLibrary(), true);

// Takes the table away for one test and puts it back.
class WithoutPlayerLibrary {
  public:
    WithoutPlayerLibrary() : saved_(FZPlayerBridge::installedLibrary()) { FZPlayerBridge::installLibrary(nullptr); }
    ~WithoutPlayerLibrary() { FZPlayerBridge::installLibrary(saved_); }
    WithoutPlayerLibrary(const WithoutPlayerLibrary&) = delete;
    WithoutPlayerLibrary& operator=(const WithoutPlayerLibrary&) = delete;

  private:
    const FZPlayerLibrary* saved_;
};

TEST(FZPlayerBridgeTest, InstalledLibraryMakesModularPlayers) {
    ASSERT_TRUE(kPlayerLibraryInstalled);
    ASSERT_NE(FZPlayerBridge::installedLibrary(), nullptr);
    std::shared_ptr<FZPlayerBridge> a = FZPlayerBridge::create();
    std::shared_ptr<FZPlayerBridge> b = FZPlayerBridge::create();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b) << "a new bridge each time";
    ASSERT_NE(std::dynamic_pointer_cast<FZModularPlayer>(a), nullptr);
    EXPECT_EQ(a->getCurrentQivHandle(), -1) << "nothing open yet";
}

TEST(FZPlayerBridgeTest, SettingsReachThePlayerLibrary) {
    FZPlayerBridge::setRefusedAudioCodecs(true);
    EXPECT_EQ(qiv_get_refused_audio_codecs(), 1);
    EXPECT_TRUE(FZPlayerBridge::refusedAudioCodecs());
    FZPlayerBridge::setRefusedAudioCodecs(false);
    EXPECT_EQ(qiv_get_refused_audio_codecs(), 0);
    EXPECT_FALSE(FZPlayerBridge::refusedAudioCodecs());

    const int32_t before = qiv_output_pix_fmt.load();
    for (int32_t format : {VIDEO_PIX_FMT_YUV420P, VIDEO_PIX_FMT_NV12, VIDEO_PIX_FMT_RGBA, 0}) {
        qiv_output_pix_fmt.store(format);
        EXPECT_EQ(FZPlayerBridge::outputPixelFormat(), format);
    }
    qiv_output_pix_fmt.store(before);
}

TEST(FZPlayerBridgeTest, WithoutLibraryNothingIsMadeOrSet) {
    WithoutPlayerLibrary none;
    EXPECT_EQ(FZPlayerBridge::create(), nullptr);
    FZPlayerBridge::setRefusedAudioCodecs(true);
    EXPECT_FALSE(FZPlayerBridge::refusedAudioCodecs());
    EXPECT_EQ(qiv_get_refused_audio_codecs(), 0) << "the library is not reached";
    const int32_t before = qiv_output_pix_fmt.load();
    qiv_output_pix_fmt.store(VIDEO_PIX_FMT_NV12);
    EXPECT_EQ(FZPlayerBridge::outputPixelFormat(), 0);
    qiv_output_pix_fmt.store(before);
}

class FZPlayerBridgeLogicTest : public PlayerLogicFixture {
  protected:
    FZPlayerBridgeLogicTest() : PlayerLogicFixture(true) {}
};

TEST_F(FZPlayerBridgeLogicTest, LogicWithoutLibraryPlaysNothing) {
    WithoutPlayerLibrary none;
    logic->loadPlayerModular();
    EXPECT_EQ(logic->playerModular(), nullptr);
    EXPECT_EQ(core->modularManager->playerModular, nullptr);
    play->strNormalUrl = "http://127.0.0.1:9/none.mp4";
    logic->loadCurrentUrl();
    logic->play();
    logic->pause();
    logic->seek(3);
    logic->setPanSeek(2);
    logic->setVideoAlignmode(1);
    EXPECT_EQ(logic->videoAlignmode(), 0);
    logic->setSubtitleFontSize(20);
    logic->setMovieDefinition(2);
    EXPECT_EQ(logic->getIScreenSnptIndexBySliberValue(10), 0);
    play->fVideoTotalTime = 90;
    logic->startAllTimer();
    env.advance(2.0);
    EXPECT_EQ(play->fVideoCurrentTime, 0.0f);
    logic->close();
    env.advance(1.0);
    EXPECT_EQ(count(kFZNotificationPlayerLoad), 0u) << "nothing was opened";
    EXPECT_EQ(count(kFZNotificationPlayerClose), 0u);
    FZLogicPlayer::setDisableDolby(true);
    EXPECT_FALSE(FZLogicPlayer::disableDolby());
}

}  // namespace
