// The player screen with the real player logic, bridge, video surface and
// sound (OpenAL Soft's loopback device): a five-second local clip opened by
// the screen, played to the end with its sound captured, the end message,
// and the screen gone two seconds later; the first picture the screen's
// surface presented equals the surface's drawing of ffmpeg's decode of that
// frame. Also: going inactive right after a picture-size change, with the
// render thread busy, returns and the video plays on afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "audio_test_support.h"
#include "bridge_test_support.h"
#include "player/ES2Renderer.h"
#include "player/videoView.h"
#include "player_screen_test_support.h"
#include "qe_framework/UIView_QEUI.h"
#include "ui/UIScreen.h"

namespace {

using screen_test::PlayerScreenTest;

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PlayerScreenE2E : public PlayerScreenTest {
  protected:
    PlayerScreenE2E() : PlayerScreenTest(true) {}
    void SetUp() override {
        PlayerScreenTest::SetUp();
        ASSERT_NE(audio_test::loopback_open_fn(), nullptr);
        audio_test::loopback_rate.store(44100);
        audio_device_set_opener(audio_test::open_loopback);
        pump = std::make_unique<audio_test::LoopbackPump>();
        clip = bridge_test::clip("screen5.mp4", std::string("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                                                            "sine=frequency=440:sample_rate=44100 -t 5 ") +
                                                    bridge_test::kX264 + "-c:a aac -b:a 96k");
        ASSERT_FALSE(clip.empty());
        play->strLocalUrl = clip;
        play->fVideoTotalTime = 0;
        play->fVideoCurrentTime = 0;
    }
    void TearDown() override {
        std::weak_ptr<FZModularPlayer> bridge =
            std::dynamic_pointer_cast<FZModularPlayer>(core->modularManager->playerModular);
        if (auto b = bridge.lock(); b && b->qivObjHandle > 0 && !b->playerClosing.load()) centre->playerLogic->close();
        core->modularManager->setPlayerModular(nullptr);
        EXPECT_TRUE(waitFor([&] { return bridge.expired(); }));
        pump.reset();
        audio_device_set_opener(nullptr);
        PlayerScreenTest::TearDown();
    }

    std::unique_ptr<audio_test::LoopbackPump> pump;
    std::string clip;
};

TEST_F(PlayerScreenE2E, LocalClipPlaysToTheEndWithPictureAndSound) {
    std::mutex mutex;
    std::vector<uint8_t> first;
    int fw = 0, fh = 0;
    pump->record(true);
    present();
    CAEAGLLayer* layer = screen->playerVideoView->eaglLayer();
    layer->setPresentHandler([&](const uint8_t* rgba, int w, int h) {
        std::lock_guard<std::mutex> lock(mutex);
        if (first.empty()) {
            first.assign(rgba, rgba + static_cast<size_t>(w) * h * 4);
            fw = w;
            fh = h;
        }
    });
    ASSERT_TRUE(waitFor([&] { return screen->loaded(); }));
    EXPECT_NEAR(play->fVideoTotalTime, 5, 0.2);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !first.empty();
    }));
    layer->setPresentHandler(nullptr);
    const auto geometry = std::dynamic_pointer_cast<ES2Renderer>(screen->playerVideoView->renderer())->geometry();
    driver.snapshot("player-playing");

    // The end: the message, then the screen goes 2 s later.
    ASSERT_TRUE(waitFor([&] { return UIDriver::findText(PlayerViewController::kEndText) != nullptr; }, 60));
    const double shownAt = RunLoop::main().now();
    EXPECT_TRUE(presented());
    ASSERT_TRUE(waitFor([&] { return root->presentedViewController() == nullptr; }, 60));
    EXPECT_GE(RunLoop::main().now() - shownAt, 2.0 - 0.1);
    pump->record(false);
    const std::vector<int16_t> sound = pump->take();
    int peak = 0;
    for (int16_t s : sound) peak = std::max(peak, std::abs(static_cast<int>(s)));
    EXPECT_GT(peak, 1000) << "the captured sound is not silent (" << sound.size() << " samples)";

    // The oracle: ffmpeg's decode of frame 0 drawn by a surface of the same geometry.
    int32_t format = 0;
    qiv_get_output_pix_fmt(&format);
    ASSERT_TRUE(format == VIDEO_PIX_FMT_YUV420P || format == VIDEO_PIX_FMT_NV12) << format;
    const std::string raw = bridge_test::mediaDir() + "/screen5_0.raw";
    const std::string cmd = "ffmpeg -nostdin -v error -y -i " + clip + " -frames:v 1 -f rawvideo -pix_fmt " +
                            (format == VIDEO_PIX_FMT_NV12 ? "nv12 " : "yuv420p ") + raw;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<uint8_t> frame0 = readFile(raw);
    ASSERT_EQ(frame0.size(), 320u * 240u * 3u / 2u);
    auto oracleView = std::make_shared<videoView>(screen->playerVideoView->frame());
    window->addSubview(oracleView);
    driver.runUntilIdle();
    ASSERT_EQ(video_render_set_rect(oracleView.get(), &geometry.video_rect, &geometry.video_src_rect, 0), 0);
    if (format == VIDEO_PIX_FMT_NV12) {
        video_render_frame(oracleView.get(), frame0.data(), static_cast<int32_t>(frame0.size()), 240, 320, 320, 0);
    } else {
        video_render_frame(oracleView.get(), frame0.data(), static_cast<int32_t>(frame0.size()), 240, 320, 160, 160);
    }
    std::vector<uint8_t> oracle;
    int ow = 0, oh = 0;
    ASSERT_TRUE(oracleView->eaglLayer()->copyPicture(&oracle, &ow, &oh));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(fw, ow);
    ASSERT_EQ(fh, oh);
    bridge_test::expectSamePicture(first, oracle);
    EXPECT_GT(*std::max_element(first.begin(), first.end()), 0) << "not blank";
    oracleView->removeFromSuperview();
}

// A 1280x720 screen attached while the video plays takes the picture;
// detached, the picture comes back. Event 48 records 0, then 1.
TEST_F(PlayerScreenE2E, ExternalScreenTakesThePicture) {
    present();
    ASSERT_TRUE(waitFor([&] { return screen->loaded(); }));
    auto tv = UIScreen::attachExternalScreen(CGSize{1280, 720});
    ASSERT_TRUE(waitFor([&] { return screen->playerVideoView->is_tvout_running != 0; }, 30));
    ASSERT_EQ(report->of(48).size(), 1u);
    EXPECT_EQ(report->of(48)[0].second, 0);
    EXPECT_FALSE(screen->airPlayView->isHidden());
    UIScreen::detachExternalScreen(tv);
    ASSERT_TRUE(waitFor([&] { return screen->playerVideoView->is_tvout_running == 0; }, 30));
    ASSERT_EQ(report->of(48).size(), 2u);
    EXPECT_EQ(report->of(48)[1].second, 1);
    EXPECT_TRUE(screen->airPlayView->isHidden());
}

// A size-mode change leaves a rect change for the render thread; going
// inactive at once must not wait for it (it would deadlock when the render
// thread waits for the main thread), and the video plays on when active again.
TEST_F(PlayerScreenE2E, InactiveWithARectChangePendingReturns) {
    present();
    ASSERT_TRUE(waitFor([&] { return screen->loaded(); }));
    const uint64_t before = screen->playerVideoView->eaglLayer()->presentCount();
    ASSERT_TRUE(waitFor([&] { return screen->playerVideoView->eaglLayer()->presentCount() > before + 2; }));
    for (int i = 0; i < 5; ++i) {
        screen->playerControlBarVC->screenModeAction(nullptr);
        UIApplication::sharedApplication()->resignActive();
        EXPECT_TRUE(paused());
        UIApplication::sharedApplication()->becomeActive();
        EXPECT_FALSE(paused());
    }
    const uint64_t after = screen->playerVideoView->eaglLayer()->presentCount();
    EXPECT_TRUE(waitFor([&] { return screen->playerVideoView->eaglLayer()->presentCount() > after + 2; }))
        << "pictures come again";
}

}  // namespace
