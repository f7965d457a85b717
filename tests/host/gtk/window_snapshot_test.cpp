// The window's PNG under a real display: it shows the view tree as it is
// when written, even when GTK has not painted the latest frames yet (a busy
// main thread, as while a video plays); and the player demo's PNG shows the
// video's picture where the video view sits.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/test_util.h"
#include "host/gtk/display_test_util.h"
#include "host/gtk/gtk_host.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "ui/UIColor.h"
#include "ui/UIImage.h"
#include "ui/UIScreen.h"
#include "ui/UIWebView.h"
#include "ui/UIWindow.h"

namespace {

// Whether the pixel is the colour, within tol per channel (PNGs without alpha).
bool near(uint32_t argb, uint32_t rgb, int tol) {
    for (int shift : {16, 8, 0}) {
        const int a = static_cast<int>((argb >> shift) & 0xFF), b = static_cast<int>((rgb >> shift) & 0xFF);
        if (std::abs(a - b) > tol) return false;
    }
    return true;
}

class WindowSnapshotDisplayE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        NIMBERA_NEED_DISPLAY();
        AppEnvironment::Options options;
        options.virtualClock = false;
        env_ = std::make_unique<AppEnvironment>(options);
        RunLoop::main().setMainThread();
        UIScreen::configureMainScreen(CGSize{320, 480}, 2);
        host_ = std::make_shared<GtkHost>("nimbera snapshot test");
        host_->install();
        window_ = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        window_->setBackgroundColor(UIColor::whiteColor());
        window_->makeKeyAndVisible();
        // a white frame, painted on the display
        ASSERT_TRUE(hosttest::spin_until([&] { return host_->presents() > 0 && host_->draws() > 0; }, 10000));
    }
    void TearDown() override {
        window_.reset();
        env_.reset();
        UIHost::setCurrent(nullptr);
        host_.reset();
        hosttest::spin_until([] { return false; }, 50);
    }

    test_util::TempDir tmp_{"window_snapshot"};
    std::unique_ptr<AppEnvironment> env_;
    std::shared_ptr<GtkHost> host_;
    std::shared_ptr<UIWindow> window_;
};

TEST_F(WindowSnapshotDisplayE2E, ThePngShowsTheTreeAsItIsNotTheLastPaintedFrame) {
    // The tree changes and no GLib iteration follows: the display still holds
    // the white frame.
    window_->setBackgroundColor(UIColor::colorWithRed(1, 0, 0, 1));
    const unsigned long presents = host_->presents();
    const std::string png = tmp_.path() + "/window.png";
    ASSERT_TRUE(host_->writePng(png));
    const auto image = UIImage::imageWithContentsOfFile(png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 640);
    EXPECT_EQ(image->pixelHeight(), 960);
    for (const auto& [x, y] : {std::pair{5, 5}, std::pair{320, 480}, std::pair{634, 954}}) {
        EXPECT_TRUE(near(image->pixelARGB(x, y), 0xFF0000, 2)) << std::hex << image->pixelARGB(x, y);
    }
    // The window is given the same frame to paint.
    EXPECT_GT(host_->presents(), presents);
}

struct Loads : UIWebViewDelegate {
    int finished = 0;
    void webViewDidFinishLoad(UIWebView*) override { ++finished; }
};

// A web view is a native child above the drawing: the PNG has its page.
TEST_F(WindowSnapshotDisplayE2E, ThePngHasTheWebViewsPageAboveTheDrawing) {
    auto loads = std::make_shared<Loads>();
    auto web = std::make_shared<UIWebView>(CGRect{{10, 100}, {300, 200}});
    web->setDelegate(loads);
    window_->addSubview(web);
    web->loadHTMLString("<html><body style='margin:0;background:#00ff00'></body></html>", "");
    ASSERT_TRUE(hosttest::spin_until([&] { return loads->finished == 1; }));
    const std::string png = tmp_.path() + "/web.png";
    // The page is drawn a moment after its load ends.
    bool green = false;
    for (int i = 0; i < 50 && !green; ++i) {
        ASSERT_TRUE(host_->writePng(png));
        const auto image = UIImage::imageWithContentsOfFile(png);
        ASSERT_TRUE(image);
        green = near(image->pixelARGB(320, 400), 0x00FF00, 2);
        if (!green) hosttest::spin_until([] { return false; }, 100);
    }
    EXPECT_TRUE(green) << "the page in the web view's frame (20..620 x 200..600 pixels)";
    const auto image = UIImage::imageWithContentsOfFile(png);
    EXPECT_TRUE(near(image->pixelARGB(320, 100), 0xFFFFFF, 2)) << "the drawing above it";
    web->removeFromSuperview();
}

// The demo plays a clip, red on the left half and blue on the right, to its
// end and writes its window: the picture is there, in the video view across
// the top of the window, and below it the window stays black.
TEST(PlayerDemoDisplayE2E, ThePngShowsThePictureWhereTheVideoViewSits) {
    NIMBERA_NEED_DISPLAY();
    test_util::TempDir tmp("player_demo_png");
    const std::string clip = tmp.path() + "/halves.mp4";
    const std::string make =
        "ffmpeg -nostdin -v error -y -filter_complex "
        "'color=c=red:s=320x360:r=25:d=2[a];color=c=blue:s=320x360:r=25:d=2[b];[a][b]hstack' "
        "-f lavfi -i sine=frequency=440:sample_rate=44100:d=2 "
        "-c:v libx264 -threads 1 -pix_fmt yuv420p -c:a aac -shortest " +
        clip;
    ASSERT_EQ(0, std::system(make.c_str()));
    const std::string png = tmp.path() + "/demo.png";
    // The sound goes to OpenAL Soft's null output; the demo ends at the end
    // of the clip (or after 60 s at the latest).
    const std::string run = "ALSOFT_DRIVERS=null " NIMBERA_PLAYER_DEMO " " + clip + " --seconds 60 --png " + png +
                            " >" + tmp.path() + "/demo.log 2>&1";
    const int status = std::system(run.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << test_util::read_text(tmp.path() + "/demo.log");
    const auto image = UIImage::imageWithContentsOfFile(png);
    ASSERT_TRUE(image) << test_util::read_text(tmp.path() + "/demo.log");
    ASSERT_EQ(image->pixelWidth(), 640);
    ASSERT_EQ(image->pixelHeight(), 960);
    // The video view: 320 x 240 points at the top, 640 x 480 pixels; the
    // picture's middle row.
    EXPECT_TRUE(near(image->pixelARGB(160, 240), 0xFF0000, 24)) << std::hex << image->pixelARGB(160, 240);
    EXPECT_TRUE(near(image->pixelARGB(480, 240), 0x0000FF, 24)) << std::hex << image->pixelARGB(480, 240);
    EXPECT_TRUE(near(image->pixelARGB(320, 720), 0x000000, 0)) << std::hex << image->pixelARGB(320, 720);
}

}  // namespace

namespace {

// The player screen demo presents the full-screen player on a clip, red on
// the left half and blue on the right, writes its window after 3 s and
// closes the player: the picture fills the screen behind the bars, and the
// program ends once the screen has gone.
TEST(PlayerScreenDemoDisplayE2E, ThePlayerScreenShowsThePictureAndGoes) {
    NIMBERA_NEED_DISPLAY();
    test_util::TempDir tmp("player_screen_demo_png");
    const std::string clip = tmp.path() + "/halves.mp4";
    const std::string make =
        "ffmpeg -nostdin -v error -y -filter_complex "
        "'color=c=red:s=320x360:r=25:d=8[a];color=c=blue:s=320x360:r=25:d=8[b];[a][b]hstack' "
        "-f lavfi -i sine=frequency=440:sample_rate=44100:d=8 "
        "-c:v libx264 -threads 1 -pix_fmt yuv420p -c:a aac -shortest " +
        clip;
    ASSERT_EQ(0, std::system(make.c_str()));
    const std::string png = tmp.path() + "/screen.png";
    const std::string run = "ALSOFT_DRIVERS=null " NIMBERA_PLAYER_SCREEN_DEMO " " + clip + " --seconds 3 --png " + png +
                            " >" + tmp.path() + "/demo.log 2>&1";
    const int status = std::system(run.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    const std::string log = test_util::read_text(tmp.path() + "/demo.log");
    EXPECT_EQ(0, WEXITSTATUS(status)) << log;
    EXPECT_NE(log.find("player screen closed"), std::string::npos) << log;
    const auto image = UIImage::imageWithContentsOfFile(png);
    ASSERT_TRUE(image) << log;
    ASSERT_EQ(image->pixelWidth(), 640);
    ASSERT_EQ(image->pixelHeight(), 960);
    // Between the title bar and the control bar: red at the left, blue at the right.
    EXPECT_TRUE(near(image->pixelARGB(160, 600), 0xFF0000, 40)) << std::hex << image->pixelARGB(160, 600);
    EXPECT_TRUE(near(image->pixelARGB(480, 600), 0x0000FF, 40)) << std::hex << image->pixelARGB(480, 600);
}

}  // namespace
