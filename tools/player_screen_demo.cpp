// nimbera-player-screen-demo: the application's full-screen player on a
// local file in the phone-sized desktop window, as the file-open screen
// presents it: the picture with its sound on the default OpenAL output, a
// click that shows or hides the bars, a double click for the picture size,
// a sideways drag that seeks (one point a second), an upward or downward
// drag for the volume, the lock button at the left edge, the volume,
// subtitle and guide pop-ups. The program ends when the screen has gone
// (the end of the file, or its back button), when the window closes, or
// after --seconds.
//   nimbera-player-screen-demo FILE [--seconds N] [--png PATH] [--guide]
//     --seconds N  close the player after N seconds
//     --png PATH   write the window as PNG before closing
//     --guide      show the first-use guide on opening
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/FZAppData.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularManager.h"
#include "core/FZPlayData.h"
#include "core/FZSupportCore.h"
#include "host/gtk/gtk_host.h"
#include "platform/run_loop.h"
#include "player/FZModularPlayer.h"
#include "qiv_api.h"
#include "player/PlayerViewController.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEFramework.h"
#include "ui/UIApplication.h"
#include "ui/UIColor.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"

namespace {

struct Demo {
    std::shared_ptr<GtkHost> host;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<UIViewController> root;
    std::weak_ptr<PlayerViewController> screen;
    std::string pngPath;
    bool shown = false;
    bool done = false;

    void writePng() {
        if (!pngPath.empty() && host->writePng(pngPath)) std::printf("wrote %s\n", pngPath.c_str());
        pngPath.clear();
    }
    // Leaves once the screen has been dismissed.
    void check() {
        if (done) return;
        auto s = screen.lock();
        if (s && root->presentedViewController() == s) shown = true;
        if (shown && !root->presentedViewController() && !root->isBeingDismissed()) {
            done = true;
            if (gtk_main_level() > 0) gtk_main_quit();
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    auto demo = std::make_shared<Demo>();
    std::string file;
    int seconds = -1;
    bool guide = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--png") == 0 && i + 1 < argc) {
            demo->pngPath = argv[++i];
        } else if (std::strcmp(argv[i], "--guide") == 0) {
            guide = true;
        } else if (file.empty() && argv[i][0] != '-') {
            file = argv[i];
        } else {
            file.clear();
            break;
        }
    }
    if (file.empty() || !std::filesystem::is_regular_file(file)) {
        std::fprintf(stderr, "usage: nimbera-player-screen-demo FILE [--seconds N] [--png PATH] [--guide]\n");
        return 2;
    }
    if (gtk_init_check(&argc, &argv) == FALSE) {
        std::fputs("nimbera-player-screen-demo: cannot open the display (is DISPLAY set?)\n", stderr);
        return 1;
    }
    FZModularPlayer::installLibrary();
    demo->host = GtkHost::openMainWindow("Nimbera player");

    // The application's layers as the start sequence makes them.
    auto core = FZSupportCore::shareSupportCore();
    core->setModularManager(std::make_shared<FZModularManager>());
    core->setLogicLayer(std::make_shared<FZLogicCenter>());
    qe_globalClassObject<FZAppData>()->setBPlayerFirstStart(guide);

    demo->window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    demo->window->setBackgroundColor(UIColor::blackColor());
    demo->root = std::make_shared<UIViewController>();
    demo->window->setRootViewController(demo->root);
    demo->window->makeKeyAndVisible();
    QEFramework::getObj()->setWindow(demo->window);
    QEFramework::getObj()->initPropertyOfType(2);
    UIApplication::sharedApplication()->launch();

    // The file-open screen's part: the play data, then the screen presented.
    auto play = qe_globalClassObject<FZPlayData>();
    play->resetProperties();
    play->iPlayType = 1;
    play->strLocalUrl = std::filesystem::absolute(file).string();
    play->strVideoName = std::filesystem::path(file).filename().string();
    auto screen = PlayerViewController::make();
    demo->screen = screen;
    demo->root->presentViewController(screen, true);
    screen.reset();

    auto watch = NSTimer::scheduledTimerWithTimeInterval(0.2, true, [demo](NSTimer&) { demo->check(); });
    std::shared_ptr<NSTimer> stop;
    if (seconds > 0) {
        stop = NSTimer::scheduledTimerWithTimeInterval(static_cast<double>(seconds), false, [demo](NSTimer&) {
            demo->writePng();
            if (auto s = demo->screen.lock()) s->closeAction(nullptr);
        });
    }
    g_signal_connect(demo->host->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         auto* self = static_cast<Demo*>(d);
                         self->done = true;
                         if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     demo.get());
    gtk_main();
    watch->invalidate();
    if (stop) stop->invalidate();
    std::printf("player screen closed\n");
    std::fflush(stdout);
    // The bridge goes once the library's close result has come back; then
    // the layers, before the process's statics.
    std::weak_ptr<FZModularPlayer> bridge =
        std::dynamic_pointer_cast<FZModularPlayer>(core->modularManager->playerModular);
    if (auto b = bridge.lock(); b && b->qivObjHandle > 0 && !b->playerClosing.load()) b->close();
    core->modularManager->setPlayerModular(nullptr);
    RunLoop::main().runUntil([&] { return bridge.expired(); }, 30);
    // The player library's last threads end with it.
    qiv_uninit();
    demo->root.reset();
    demo->window.reset();
    core->setLogicLayer(nullptr);
    return 0;
}
