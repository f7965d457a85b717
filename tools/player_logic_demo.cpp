// nimbera-player-logic-demo: plays a local file through the player logic
// (no window: the picture goes to a video view drawn off screen, the sound to
// the default OpenAL output when there is one) and prints, each second, the
// logic's position and download rate and the subtitle shown. At --switch-at
// it switches to the second file as the high definition, which resumes at
// the same position; the .srt stays loaded across the switch.
//   nimbera-player-logic-demo STANDARD HIGH [--srt FILE] [--start S] [--switch-at S] [--seconds N]
//     --start S      the remembered position to start at (seconds)
//     --switch-at S  switch after S seconds of running (default 5)
//     --seconds N    close after N seconds (default 12)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/FZModularManager.h"
#include "core/FZPlayData.h"
#include "core/FZSupportCore.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "player/FZLogicPlayer.h"
#include "player/FZModularPlayer.h"
#include "player/videoView.h"
#include "qe_framework/NSObject_QE.h"
#include "ui/UILabel.h"

namespace {

struct Printer : public PlayerShowCurrentPosDelegate, public PlayerShowDownLoadRateDelegate {
    float rate = 0;
    std::shared_ptr<FZLogicPlayer> logic;
    std::shared_ptr<videoView> view;
    void showDownLoadRate(float kbps) override { rate = kbps; }
    void showCurrentPos(float seconds) override {
        std::string subtitle;
        if (view && view->subtitle_lable && !view->subtitle_lable->isHidden()) subtitle = view->subtitle_lable->text();
        for (char& c : subtitle) c = c == '\n' ? ' ' : c;
        std::printf("position %5.1f s  rate %6.1f KB/s  subtitle \"%s\"\n", seconds, rate, subtitle.c_str());
        std::fflush(stdout);
    }
};

void usage() {
    std::fprintf(
        stderr,
        "usage: nimbera-player-logic-demo STANDARD HIGH [--srt FILE] [--start S] [--switch-at S] [--seconds N]\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        usage();
        return 2;
    }
    const std::string standard = std::filesystem::absolute(argv[1]).string();
    const std::string high = std::filesystem::absolute(argv[2]).string();
    std::string srt;
    double switchAt = 5, seconds = 12;
    int startAt = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--srt") == 0) {
            srt = std::filesystem::absolute(argv[i + 1]).string();
        } else if (std::strcmp(argv[i], "--switch-at") == 0) {
            switchAt = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--start") == 0) {
            startAt = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else {
            usage();
            return 2;
        }
    }
    // Pictures are drawn off screen (no display needed).
    setenv("EGL_PLATFORM", "surfaceless", 0);
    FZModularPlayer::installLibrary();
    RunLoop& loop = RunLoop::main();
    loop.setMainThread();
    FZSupportCore::shareSupportCore()->setModularManager(std::make_shared<FZModularManager>());

    auto play = qe_globalClassObject<FZPlayData>();
    play->resetProperties();
    play->iPlayType = 1;
    play->strNormalUrl = standard;
    play->strHighUrl = high;
    play->iVideoStartTime = startAt;
    // A subtitle already on the phone: listed as loaded, so that the logic
    // loads it again after the switch.
    auto entry = std::make_shared<FZPlayDataSubTitle>();
    entry->strSubTitleName = std::filesystem::path(srt).filename().string();
    entry->strPath = srt;
    entry->uSubTitleState = 2;

    auto logic = std::make_shared<FZLogicPlayer>();
    auto printer = std::make_shared<Printer>();
    printer->logic = logic;
    logic->setShowCurrentPosDelegate(printer);
    logic->setShowDownLoadRateDelegate(printer);

    bool closed = false;
    int failures = 0;
    NSNotificationCenter& center = NSNotificationCenter::defaultCenter();
    for (const char* name : {kFZNotificationPlayerLoad, kFZNotificationPlayerSeek, kFZNotificationPlayerSwitch,
                             kFZNotificationPlayerClose}) {
        center.addObserver(
            &closed,
            [&, play, entry](const NSNotification& n) {
                const bool ok = n.userInfo().isNil();
                std::printf("%s %s\n", n.name().c_str(), ok ? "ok" : "failed");
                failures += ok ? 0 : 1;
                if (n.name() == kFZNotificationPlayerClose) closed = true;
                // The player screen plays on these.
                if (n.name() == kFZNotificationPlayerSwitch || n.name() == kFZNotificationPlayerSeek) logic->play();
                if (n.name() == kFZNotificationPlayerLoad && ok && !srt.empty() && play->marSubTitles.empty()) {
                    // The first open empties the list the service would fill:
                    // put the subtitle on the phone back and load it.
                    play->marSubTitles.push_back(entry);
                    logic->playerModular()->loadSubtitleWithPath(srt);
                }
                if (n.name() == kFZNotificationPlayerLoad && !ok) logic->close();
            },
            name);
    }

    logic->loadPlayerModular();
    // A video view that is in no window: the subtitle text lands on its label.
    printer->view = std::make_shared<videoView>(CGRect{{0, 0}, {320, 240}});
    logic->setVideoRender(printer->view);
    logic->loadCurrentUrl();
    loop.runUntil([&] { return closed || play->fVideoTotalTime > 0; }, 30);
    std::printf("playing %s (%.0f s)\n", play->strCurrentUrl.c_str(), play->fVideoTotalTime);

    const double start = loop.now();
    bool switched = false;
    loop.runUntil(
        [&] {
            if (!switched && loop.now() - start >= switchAt) {
                switched = true;
                std::printf("switching to the high definition at %.0f s\n", play->fVideoCurrentTime);
                logic->setMovieDefinition(2);
            }
            return closed || loop.now() - start >= seconds;
        },
        seconds + 30);
    if (!closed) {
        logic->close();
        loop.runUntil([&] { return closed; }, 30);
    }
    center.removeObserver(&closed);
    return failures == 0 && closed ? 0 : 1;
}
