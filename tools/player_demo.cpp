// nimbera-player-demo: opens a local file through the player bridge and plays
// it, the picture in the phone-sized desktop window (the video view across
// the window, landscape picture on the portrait window) and the sound on the
// default OpenAL output. A tap pauses and resumes; the program ends at the
// end of the file, when the window closes, or after --seconds.
//   nimbera-player-demo FILE [--seconds N] [--png PATH]
//     --seconds N  close after N seconds
//     --png PATH   write the window as PNG before closing
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "host/gtk/gtk_host.h"
#include "platform/run_loop.h"
#include "player/FZModularPlayer.h"
#include "player/videoView.h"
#include "player/video_render.h"
#include "ui/UIColor.h"
#include "ui/UIScreen.h"
#include "ui/UITapGestureRecognizer.h"
#include "ui/UIWindow.h"

namespace {

struct Demo : public QivModularPostToUIDelegate {
    std::shared_ptr<GtkHost> host;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<videoView> video;
    std::shared_ptr<FZModularPlayer> bridge;
    std::string pngPath;
    bool paused = false;
    bool closing = false;

    void rspLoadResult(int64_t code) override {
        std::printf("open result %lld\n", static_cast<long long>(code));
        if (code != 0) {
            finish();
            return;
        }
        int32_t w = 0, h = 0;
        int64_t total = 0;
        bridge->getMovieWidth(&w);
        bridge->getMovieHeight(&h);
        bridge->getTotalTime(&total);
        std::printf("%dx%d, %lld s\n", w, h, static_cast<long long>(total));
        // The application's screen turns the view to landscape; this window
        // stays portrait, so the view's own bounds are the destination.
        const CGRect b = video->bounds();
        const PW_RECT dst{0, 0, static_cast<int32_t>(b.size.width), static_cast<int32_t>(b.size.height)};
        const PW_RECT src{0, 0, w, h};
        video_render_set_rect(video.get(), &dst, &src, 0);
        bridge->play();
    }
    void rspEOFResult(int64_t) override { finish(); }
    void rspCloseResult(int64_t code) override {
        std::printf("close result %lld\n", static_cast<long long>(code));
        if (gtk_main_level() > 0) gtk_main_quit();
    }
    void rspPlayerBufferringState(int64_t code) override {
        std::printf("buffering %lld\n", static_cast<long long>(code));
    }

    void finish() {
        if (closing) return;
        closing = true;
        std::printf("pictures drawn %llu\n", static_cast<unsigned long long>(video->eaglLayer()->presentCount()));
        if (!pngPath.empty() && host->writePng(pngPath)) std::printf("wrote %s\n", pngPath.c_str());
        if (bridge->close() != 0 && gtk_main_level() > 0) gtk_main_quit();
    }
};

}  // namespace

int main(int argc, char** argv) {
    auto demo = std::make_shared<Demo>();
    std::string file;
    int seconds = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--png") == 0 && i + 1 < argc) {
            demo->pngPath = argv[++i];
        } else if (file.empty() && argv[i][0] != '-') {
            file = argv[i];
        } else {
            file.clear();
            break;
        }
    }
    if (file.empty()) {
        std::fprintf(stderr, "usage: nimbera-player-demo FILE [--seconds N] [--png PATH]\n");
        return 2;
    }
    if (gtk_init_check(&argc, &argv) == FALSE) {
        std::fputs("nimbera-player-demo: cannot open the display (is DISPLAY set?)\n", stderr);
        return 1;
    }
    FZModularPlayer::installLibrary();
    demo->host = GtkHost::openMainWindow("Nimbera player");
    const CGRect screen = UIScreen::mainScreen()->bounds();
    demo->window = std::make_shared<UIWindow>(screen);
    demo->window->setBackgroundColor(UIColor::blackColor());
    demo->window->makeKeyAndVisible();
    // The picture is landscape across the top of the portrait window.
    demo->video = std::make_shared<videoView>(CGRect{{0, 0}, {screen.size.width, screen.size.width * 3 / 4}});
    demo->window->addSubview(demo->video);

    demo->bridge = FZModularPlayer::create();
    demo->bridge->setVideoRenderObject(demo->video);
    demo->bridge->playerSetObservation(demo);
    demo->bridge->setRenderEnable(true);

    auto tap = std::make_shared<UITapGestureRecognizer>();
    tap->addHandler([weak = std::weak_ptr<Demo>(demo)](UIGestureRecognizer&) {
        auto d = weak.lock();
        if (!d || d->closing) return;
        d->paused = !d->paused;
        if (d->paused) {
            d->bridge->pause();
        } else {
            d->bridge->play();
        }
    });
    demo->video->addGestureRecognizer(tap);

    if (demo->bridge->load(file) != 0) {
        std::fputs("nimbera-player-demo: the player library cannot take the file\n", stderr);
        return 1;
    }
    std::shared_ptr<NSTimer> timer;
    if (seconds > 0) {
        timer = NSTimer::scheduledTimerWithTimeInterval(static_cast<double>(seconds), false,
                                                        [demo](NSTimer&) { demo->finish(); });
    }
    g_signal_connect(demo->host->window(), "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer d) { static_cast<Demo*>(d)->finish(); }), demo.get());
    gtk_main();
    if (timer) timer->invalidate();
    // The library's close result is its last call: wait for it (bounded)
    // before the view and the window go.
    RunLoop::main().runUntil([&] { return demo->bridge.use_count() == 1; }, 10.0);
    // The library joins the last instance's control thread when it shuts down.
    demo->bridge->qivUnInit();
    demo->bridge.reset();
    demo->window.reset();
    demo->video.reset();
    UIHost::setCurrent(nullptr);
    return 0;
}
