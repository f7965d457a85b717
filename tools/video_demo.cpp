// nimbera-video-demo: ffmpeg's testsrc2 pattern, decoded by ffmpeg into raw
// yuv420p frames, drawn by the video view in the phone-sized desktop window
// on a render thread at 25 frames a second, as the player library delivers
// them. The size mode changes every three seconds (0 letterbox, 1 fill by
// cropping, 2 one source pixel per point; a tap on the video changes it at
// once) and a two-line subtitle runs under the picture.
//   nimbera-video-demo [--png PATH] [--seconds N]
//     --png PATH   write the window as PNG at the end (one PNG per mode:
//                  PATH with -mode0, -mode1, -mode2 before ".png")
//     --seconds N  quit after N seconds (default: run until the window closes)
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/gtk/gtk_host.h"
#include "platform/run_loop.h"
#include "player/FZModularPlayer.h"
#include "player/videoView.h"
#include "player/video_render.h"
#include "qiv_player/qiv_core.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UILabel.h"
#include "ui/UIScreen.h"
#include "ui/UITapGestureRecognizer.h"
#include "ui/UIWindow.h"

namespace {

constexpr int kWidth = 640, kHeight = 360;

struct Demo : public NSObject {
    std::shared_ptr<GtkHost> host;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<videoView> video;
    std::shared_ptr<UILabel> modeLabel;
    std::atomic<bool> stop{false};
    std::thread renderThread;
    std::string pngPath;
    int mode = 0;
    int secondsLeft = -1;
    int tick = 0;

    void setMode(int m) {
        mode = m;
        video_render_set_size_mode(video.get(), m);
        static const char* names[] = {"mode 0: letterbox", "mode 1: fill by cropping", "mode 2: one pixel per point"};
        modeLabel->setText(names[m]);
        video_render_subtitle_text(
            video.get(), (std::string("Test pattern, ") + names[m] + "\\N第二行字幕 · second line").c_str(), nullptr);
    }

    void writeModePng() {
        if (pngPath.empty()) return;
        std::string path = pngPath;
        const size_t dot = path.rfind(".png");
        path.insert(dot == std::string::npos ? path.size() : dot, "-mode" + std::to_string(mode));
        if (host->writePng(path)) std::printf("wrote %s\n", path.c_str());
    }
};

void renderLoop(Demo* demo) {
    const std::string cmd = "ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" +
                            std::to_string(kHeight) + ":rate=25 -f rawvideo -pix_fmt yuv420p - 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) {
        std::fputs("nimbera-video-demo: cannot start ffmpeg\n", stderr);
        return;
    }
    std::vector<uint8_t> frame(kWidth * kHeight * 3 / 2);
    while (!demo->stop.load() && std::fread(frame.data(), 1, frame.size(), pipe) == frame.size()) {
        // The render slot's record and the open media's layout.
        const tagVideoFrame record{frame.data(), static_cast<int32_t>(frame.size())};
        const tagVideoFrameInfo layout{kWidth, kHeight, {kWidth, kWidth / 2, kWidth / 2}};
        video_render_frame_record(demo->video.get(), &record, &layout);
    }
    pclose(pipe);
}

}  // namespace

int main(int argc, char** argv) {
    auto demo = std::make_shared<Demo>();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--png") == 0 && i + 1 < argc) {
            demo->pngPath = argv[++i];
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            demo->secondsLeft = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: nimbera-video-demo [--png PATH] [--seconds N]\n");
            return 2;
        }
    }
    if (gtk_init_check(&argc, &argv) == FALSE) {
        std::fputs("nimbera-video-demo: cannot open the display (is DISPLAY set?)\n", stderr);
        return 1;
    }
    FZModularPlayer::installLibrary();
    demo->host = GtkHost::openMainWindow("Nimbera video");
    demo->window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    demo->window->setBackgroundColor(UIColor::darkGrayColor());
    demo->window->makeKeyAndVisible();

    // As after an open: the output format the library reports, the view at a
    // 4:3 place, the 16:9 picture as source.
    qiv_output_pix_fmt.store(VIDEO_PIX_FMT_YUV420P);
    demo->video = std::make_shared<videoView>(CGRect{{0, 100}, {320, 240}});
    demo->window->addSubview(demo->video);
    const PW_RECT dst{0, 0, 320, 240}, src{0, 0, kWidth, kHeight};
    video_render_set_rect(demo->video.get(), &dst, &src, 0);

    demo->modeLabel = std::make_shared<UILabel>(CGRect{{0, 360}, {320, 30}});
    demo->modeLabel->setTextAlignment(NSTextAlignmentCenter);
    demo->modeLabel->setTextColor(UIColor::whiteColor());
    demo->modeLabel->setBackgroundColor(UIColor::clearColor());
    demo->window->addSubview(demo->modeLabel);

    const PW_RECT subtitleRect{0, 170, 320, 234};
    video_render_create_subtitle(demo->video.get(), 0);
    video_render_set_subtitle_attribute(demo->video.get(), &subtitleRect, 1, 16, video_subtitle_color(4));
    demo->setMode(0);

    auto tap = std::make_shared<UITapGestureRecognizer>();
    tap->addHandler([weak = std::weak_ptr<Demo>(demo)](UIGestureRecognizer&) {
        if (auto d = weak.lock()) d->setMode((d->mode + 1) % 3);
    });
    demo->video->addGestureRecognizer(tap);

    demo->renderThread = std::thread(renderLoop, demo.get());
    auto timer = NSTimer::scheduledTimerWithTimeInterval(1.0, true, [demo](NSTimer&) {
        ++demo->tick;
        if (std::getenv("VIDEO_DEMO_TRACE")) {
            std::fprintf(stderr, "tick %d pictures %llu host frames %lu\n", demo->tick,
                         static_cast<unsigned long long>(demo->video->eaglLayer()->presentCount()),
                         demo->host->presents());
        }
        if (demo->tick % 3 == 0) {
            demo->writeModePng();
            demo->setMode((demo->mode + 1) % 3);
        }
        if (demo->secondsLeft > 0 && demo->tick >= demo->secondsLeft) gtk_main_quit();
    });
    g_signal_connect(demo->host->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     nullptr);
    gtk_main();
    timer->invalidate();
    demo->stop.store(true);
    demo->renderThread.join();
    demo->window.reset();
    demo->video.reset();
    UIHost::setCurrent(nullptr);
    return 0;
}
