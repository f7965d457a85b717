// The player logic with the real player library, in real time, on two
// definitions of one 90-second video served by nginx and streamed through
// the download engine's play tasks, as cloud videos are: where a remembered
// position starts, the definition switch (and its failed reopen), the slider
// seek's clamps and the position tick that ends the video, and the refused
// AC-3, E-AC-3 and MLP sound.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "engine/runtime/settings.h"
#include "ozr_api.h"

#include "player/FZLogicPlayer.h"
#include "player_logic_test_support.h"

using logic_test::PlayerLogicFixture;
using logic_test::ServedFolder;

namespace {

// Keeps each reported position in order of arrival, so a test can wait for the newest value to
// reach a point or for the count to grow.
class Positions : public PlayerShowCurrentPosDelegate {
  public:
    void showCurrentPos(float seconds) override { seen.push_back(seconds); }
    std::vector<float> seen;
};

// Gives each test a running engine, two served clips behind the standard and high addresses, and a
// loopback sound device. Most steps run the same way: call the logic, wait for the notification it
// posts, then compare the posted domain, the play record and the bridge.
class FZLogicPlayerE2E : public PlayerLogicFixture {
  protected:
    FZLogicPlayerE2E() : PlayerLogicFixture(false) {}
    // The base goes first because env, logic and play are used from here on. The sound opener and
    // the pump are in place before a test can open a video.
    void SetUp() override {
        PlayerLogicFixture::SetUp();
        ASSERT_NE(audio_test::loopback_open_fn(), nullptr);
        audio_test::loopback_rate.store(44100);
        audio_device_set_opener(audio_test::open_loopback);
        pump = std::make_unique<audio_test::LoopbackPump>();
        startEngine();
        const std::string standard = logic_test::standardClip();
        const std::string high = logic_test::highClip();
        ASSERT_FALSE(standard.empty());
        ASSERT_FALSE(high.empty());
        ASSERT_TRUE(www.ready());
        ASSERT_TRUE(www.put("std.mp4", standard));
        ASSERT_TRUE(www.put("high.mp4", high));
        logic->setShowCurrentPosDelegate(positions);
        play->iPlayType = 0;
        play->strNormalUrl = www.url("std.mp4");
        play->strHighUrl = www.url("high.mp4");
        play->strCookie = "k=v";
    }
    // The base is torn down while the pump, the sound opener and the engine still exist, so
    // whatever it stops can still use them; the engine goes last.
    void TearDown() override {
        PlayerLogicFixture::TearDown();
        pump.reset();
        audio_device_set_opener(nullptr);
        // The flag is set only after ozr_init has returned 0, so a failed start is not followed by
        // ozr_uninit.
        if (engineStarted) ozr_uninit();
    }

    // The download engine on 127.0.0.1 with folders of its own; the player
    // library streams cloud addresses through it.
    void startEngine() {
        const std::string data = env.root() + "/ozr", dl = env.root() + "/dl", cache = env.root() + "/vod";
        for (const std::string& d : {data, dl, cache}) std::filesystem::create_directories(d);
        ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
        engineStarted = true;
        // The ports and the address are set after ozr_init and before ozr_open_network, so they
        // are in place when the network opens.
        settings_set_int("ptl_setting.tcp_port", 0);
        settings_set_int("ptl_setting.udp_port", 0);
        settings_set_str("ptl_setting.bind_addr", "127.0.0.1");
        ASSERT_EQ(0, ozr_set_download_path(dl.c_str(), static_cast<uint32_t>(dl.size())));
        ASSERT_EQ(0, ozr_set_vod_cache_path(cache.c_str(), static_cast<uint32_t>(cache.size())));
        ASSERT_EQ(0, ozr_open_network(0));
        // A 0 from ozr_open_network is not taken as a network that is ready: the state is polled
        // for up to 30 seconds until it reads 2.
        ASSERT_TRUE(logic_test::poll([] { return ozr_get_network_state() == 2; }, 30));
    }

    // Opens the cloud video with a remembered position and waits for the open result.
    bool open(int start) {
        // The start time is stored before the load calls. True means only that an open result was
        // posted; a failed open posts the same notification with an error domain, so callers look
        // at the domain as well.
        play->iVideoStartTime = start;
        logic->loadPlayerModular();
        logic->setVideoRender(nullptr);
        logic->loadCurrentUrl();
        return waitFor(kFZNotificationPlayerLoad);
    }
    // Asks the player itself, not the position ticks. The result stays -1 when there is no bridge,
    // as after a close.
    int64_t bridgePosition() {
        int64_t pos = -1;
        auto bridge = logic->playerModular();
        if (bridge) bridge->getCurrentPos(&pos);
        return pos;
    }
    bool waitPosition(const std::function<bool(int64_t)>& ok, double seconds = 60.0) {
        return logic_test::poll([&] { return ok(bridgePosition()); }, seconds);
    }

    ServedFolder www;
    bool engineStarted = false;
    std::unique_ptr<audio_test::LoopbackPump> pump;
    std::shared_ptr<Positions> positions = std::make_shared<Positions>();
};

TEST_F(FZLogicPlayerE2E, RememberedPositionDecidesWhereTheVideoStarts) {
    // With a 90-second video, 95 lies past the end: a seek is still made, but to 0. 30 is sought
    // as it stands, and 0 needs no seek, so the video simply plays.
    const struct {
        int remembered;
        bool seeks;
        int64_t at;
    } cases[] = {{95, true, 0}, {30, true, 30}, {0, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remembered);
        // Cleared for each round, or the load notification of the round before would satisfy the
        // wait. The total time and the address are reset too, so the values checked below must
        // come from this open.
        posted.clear();
        play->fVideoTotalTime = 0;
        play->strCurrentUrl.clear();
        ASSERT_TRUE(open(c.remembered));
        EXPECT_EQ(last(kFZNotificationPlayerLoad)->domain, "");
        EXPECT_EQ(play->fVideoTotalTime, 90.0f);
        EXPECT_EQ(play->strCurrentUrl, www.url("std.mp4")) << "the standard address first";
        ASSERT_NE(logic->currentPosTimer, nullptr);
        if (c.seeks) {
            ASSERT_TRUE(waitFor(kFZNotificationPlayerSeek));
            EXPECT_EQ(last(kFZNotificationPlayerSeek)->domain, "");
            EXPECT_LE(std::llabs(bridgePosition() - c.at), 1) << bridgePosition();
            // A start by seek reports the seek and no play, which is why the two branches wait for
            // different notifications.
            EXPECT_EQ(count(kFZNotificationPlayerPlay), 0u);
        } else {
            ASSERT_TRUE(waitFor(kFZNotificationPlayerPlay)) << "played from the start";
            EXPECT_EQ(count(kFZNotificationPlayerSeek), 0u) << "no seek";
            EXPECT_LE(bridgePosition(), 2);
        }
        logic->close();
        ASSERT_TRUE(waitFor(kFZNotificationPlayerClose));
        EXPECT_EQ(last(kFZNotificationPlayerClose)->domain, "");
        EXPECT_EQ(logic->playerModular(), nullptr) << "the bridge is dropped";
        EXPECT_EQ(logic->currentPosTimer, nullptr);
    }
    // These counters are not cleared between rounds: three opens, one request each.
    EXPECT_EQ(vod->subtitleRequests, 3);
    EXPECT_EQ(vod->screenshotRequests, 3) << "cloud videos ask for the preview pictures";
}

TEST_F(FZLogicPlayerE2E, SwitchAtFortySecondsResumesThereWithoutClosing) {
    ASSERT_TRUE(open(40));
    ASSERT_TRUE(waitFor(kFZNotificationPlayerSeek));
    // The seek notification alone is not enough: a position tick of 40 or more must have arrived
    // before the switch, whose start time is then checked to lie within 40 to 41.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !positions->seen.empty() && positions->seen.back() >= 40; }, 60));

    logic->setMovieDefinition(2);
    // Nothing runs the loop between the call and these checks, so the flag, the address and the
    // start time are set by setMovieDefinition itself; the reopen reports later.
    EXPECT_TRUE(logic->switchFlag);
    EXPECT_EQ(play->strCurrentUrl, www.url("high.mp4"));
    EXPECT_GE(play->iVideoStartTime, 40);
    EXPECT_LE(play->iVideoStartTime, 41);
    ASSERT_TRUE(waitFor(kFZNotificationPlayerSwitch));
    EXPECT_EQ(last(kFZNotificationPlayerSwitch)->domain, "");
    EXPECT_FALSE(logic->switchFlag);
    EXPECT_EQ(count(kFZNotificationPlayerClose), 0u) << "a switch posts no close";
    EXPECT_EQ(count("playerStatisticsFinished:"), 0u) << "a switch does not end the statistics";
    // The one seek counted is from open(40). The reopen posts a second load, and its seek is
    // reported as the switch.
    EXPECT_EQ(count(kFZNotificationPlayerSeek), 1u) << "the switch's seek is not a plain seek";
    EXPECT_EQ(count(kFZNotificationPlayerLoad), 2u);
    EXPECT_EQ(vod->subtitleRequests, 1) << "the reopen keeps the subtitle list";
    EXPECT_GE(bridgePosition(), 39);
    EXPECT_LE(bridgePosition(), 44);
    // The width is read from the opened movie, so it shows which clip is really playing, while
    // strCurrentUrl shows only which address was chosen.
    int32_t width = 0;
    logic->playerModular()->getMovieWidth(&width);
    EXPECT_EQ(width, 320) << "the high definition plays";

    // The timers were re-armed: the position goes on from there.
    logic->play();
    // Two ticks beyond those already seen are needed, since one alone would not show a timer that
    // repeats.
    const size_t seen = positions->seen.size();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return positions->seen.size() >= seen + 2; }, 60));
    EXPECT_GE(positions->seen.back(), 39.0f);

    logic->close();
    ASSERT_TRUE(waitFor(kFZNotificationPlayerClose));
    EXPECT_EQ(last(kFZNotificationPlayerClose)->domain, "");
    EXPECT_EQ(count("playerStatisticsFinished:"), 1u);
}

TEST_F(FZLogicPlayerE2E, SwitchWhoseReopenFailsPostsTheLoadErrorAndACloseStillCloses) {
    // The high definition's address answers with bytes that are no video.
    ASSERT_TRUE(www.write("bad.mp4", std::string(64 * 1024, 'z')));
    // Only the high address is replaced, so the first open, which uses the standard one, still
    // succeeds and the failure falls on the switch.
    play->strHighUrl = www.url("bad.mp4");
    ASSERT_TRUE(open(0));
    ASSERT_TRUE(waitFor(kFZNotificationPlayerPlay));
    logic->setMovieDefinition(2);
    // The count includes the load posted by open(0), so the reopen's result is the second one.
    ASSERT_TRUE(waitFor(kFZNotificationPlayerLoad, 2));
    EXPECT_EQ(last(kFZNotificationPlayerLoad)->domain, kPlayerLoadErrorDomain);
    EXPECT_EQ(last(kFZNotificationPlayerLoad)->code, 518);
    EXPECT_FALSE(logic->switchFlag) << "the switch ends with the open result";
    EXPECT_EQ(count(kFZNotificationPlayerSwitch), 0u);
    EXPECT_EQ(count(kFZNotificationPlayerClose), 0u);

    // The failed reopen has posted no close by itself; it takes this call to post one and drop the
    // bridge.
    logic->close();
    ASSERT_TRUE(waitFor(kFZNotificationPlayerClose));
    EXPECT_EQ(logic->playerModular(), nullptr);
}

TEST_F(FZLogicPlayerE2E, SwitchAtTheStartReopensAndPlaysAndACloseThenCloses) {
    ASSERT_TRUE(open(0));
    ASSERT_TRUE(waitFor(kFZNotificationPlayerPlay));
    // Playback has already moved on from 0. Pausing before seeking back keeps the position at
    // exactly 0 until the switch; otherwise it could advance and the reopen would need a seek.
    logic->pause();
    ASSERT_TRUE(waitFor(kFZNotificationPlayerPause));
    logic->seek(0);
    ASSERT_TRUE(waitFor(kFZNotificationPlayerSeek));
    ASSERT_TRUE(waitPosition([](int64_t p) { return p == 0; }));

    logic->setMovieDefinition(2);
    EXPECT_EQ(play->iVideoStartTime, 0);
    ASSERT_TRUE(waitFor(kFZNotificationPlayerLoad, 2));
    EXPECT_EQ(last(kFZNotificationPlayerLoad)->domain, "");
    EXPECT_FALSE(logic->switchFlag) << "no seek needed: the switch ends with the open result";
    // The second play notification is the reopen's. With a start time of 0 it takes the same path
    // as a first open at 0, so no switch notification follows.
    ASSERT_TRUE(waitFor(kFZNotificationPlayerPlay, 2)) << "played from the start";
    EXPECT_EQ(count(kFZNotificationPlayerSwitch), 0u);
    EXPECT_EQ(count(kFZNotificationPlayerClose), 0u);

    logic->close();
    ASSERT_TRUE(waitFor(kFZNotificationPlayerClose));
    EXPECT_EQ(last(kFZNotificationPlayerClose)->domain, "");
    EXPECT_EQ(logic->playerModular(), nullptr);
}

TEST_F(FZLogicPlayerE2E, SliderSeekIsClampedAndThePositionAtTheDurationCloses) {
    ASSERT_TRUE(open(30));
    ASSERT_TRUE(waitFor(kFZNotificationPlayerSeek));
    // Below the start, so the target becomes 0; the check leaves one second for playback.
    logic->setPanSeek(-5);
    ASSERT_TRUE(waitFor(kFZNotificationPlayerSeek, 2));
    EXPECT_LE(bridgePosition(), 1);
    ASSERT_NE(logic->currentPosTimer, nullptr) << "the position timer keeps running";

    logic->play();
    logic->setPanSeek(5000);  // beyond the duration: the duration
    // The test never calls close here: the close comes from the position reaching the duration.
    // 5000 is cut to 90, which is also the current time left in the play record.
    ASSERT_TRUE(waitFor(kFZNotificationPlayerClose, 1, 90));
    EXPECT_EQ(last(kFZNotificationPlayerClose)->domain, "");
    EXPECT_EQ(play->fVideoCurrentTime, 90.0f);
    EXPECT_EQ(logic->playerModular(), nullptr);
}

TEST_F(FZLogicPlayerE2E, DolbySoundIsRefusedWhileTheFlagIsOn) {
    // The flag must refuse only the Dolby codecs: aac opens with it on, and ac3 and eac3 open with
    // it off. A refusal arrives as an ordinary load error, with the same code 518 as a file that
    // is no video.
    const struct {
        std::string codec, options;
        bool refuse;
        int64_t code;
    } cases[] = {
        {"ac3", "-b:a 96k", true, 518},   {"ac3", "-b:a 96k", false, 0}, {"eac3", "-b:a 96k", true, 518},
        {"mlp", "-strict -2", true, 518}, {"aac", "-b:a 96k", true, 0},  {"eac3", "-b:a 96k", false, 0},
    };
    // Local playback: the clips are opened from disk through loadLocalUrl, not through the served
    // addresses.
    play->iPlayType = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec + (c.refuse ? " refused" : " allowed"));
        const std::string clip = logic_test::soundClip(c.codec, c.options);
        ASSERT_FALSE(clip.empty());
        play->strLocalUrl = clip;
        posted.clear();
        play->fVideoTotalTime = 0;
        play->iVideoStartTime = 0;
        // Set before the load, since the open result depends on it.
        FZLogicPlayer::setDisableDolby(c.refuse);
        logic->loadPlayerModular();
        logic->setVideoRender(nullptr);
        logic->loadLocalUrl();
        ASSERT_TRUE(waitFor(kFZNotificationPlayerLoad));
        EXPECT_EQ(last(kFZNotificationPlayerLoad)->code, c.code);
        EXPECT_EQ(last(kFZNotificationPlayerLoad)->domain, c.code == 0 ? "" : kPlayerLoadErrorDomain);
        EXPECT_EQ(FZLogicPlayer::disableDolby(), c.refuse) << "kept across playbacks";
        logic->close();
        ASSERT_TRUE(waitFor(kFZNotificationPlayerClose));
        EXPECT_EQ(logic->playerModular(), nullptr);
    }
    // The flag is static and outlives this player, so it is switched off again for tests that run
    // later in the same process.
    FZLogicPlayer::setDisableDolby(false);
}

}  // namespace
