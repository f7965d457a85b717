/*
 * Shows the time and the matching preview picture while a playing position is being chosen. The
 * position sets the time label and is turned by the player logic into a picture index; the index
 * selects a sheet and how far that sheet is shifted behind a small clipping window. The subviews
 * are referenced weakly and owned by the view tree, so they are locked before use. The last
 * requested sheet address is kept, so moves within one sheet just shift it.
 */
#include "player/PlayerVideoMiniView.h"

#include <cmath>

#include "core/FZPlayData.h"
#include "core/QECommonKits_FZ.h"
#include "player/FZLogicPlayer.h"
#include "player/PlayerScreenSupport.h"
#include "qe_framework/NSObject_QE.h"
#include "ui/NSBundle.h"
#include "ui/UIActivityIndicatorView.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"

void PlayerVideoMiniView::registerInterfaceFile() {
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>&) {
        auto v = std::make_shared<PlayerVideoMiniView>(CGRect{{0, 0}, {100, 82}});
        auto back = std::make_shared<UIImageView>(CGRect{{0, 0}, {100, 82}});
        back->setImage(player_screen::image("player_preview_bg"));
        auto window = std::make_shared<UIView>(CGRect{{5, 5}, {90, 50}});
        window->setBackgroundColor(UIColor::blackColor());
        // Ten times the window's 90 by 50 in both directions, so one cell of the sheet fills the
        // window exactly.
        auto content = std::make_shared<UIImageView>(CGRect{{0, 0}, {900, 500}});
        window->addSubview(content);
        auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhite);
        spinner->setCenter(CGPoint{50, 30});
        auto label = std::make_shared<UILabel>(CGRect{{0, 57}, {100, 22}});
        label->setTextColor(UIColor::whiteColor());
        label->setBackgroundColor(UIColor::clearColor());
        label->setFont(UIFont::systemFontOfSize(12));
        label->setTextAlignment(NSTextAlignmentCenter);
        v->addSubview(back);
        v->addSubview(window);
        v->addSubview(spinner);
        v->addSubview(label);
        v->backImageView = back;
        v->videoWindow = window;
        v->videoContentImageView = content;
        v->loadingActivityView = spinner;
        v->playedTimeLabel = label;
        v->awakeFromNib();
        return std::vector<std::shared_ptr<NSObject>>{v};
    });
}

void PlayerVideoMiniView::awakeFromNib() {
    // Without clipping the whole 900 by 500 sheet would be drawn around the small window.
    if (auto w = videoWindow.lock()) w->setClipsToBounds(true);
}

void PlayerVideoMiniView::setFVideoPlayedSeconds(float seconds) {
    fVideoPlayedSeconds = seconds;
    if (auto l = playedTimeLabel.lock()) l->setText(QECommonKits_FZ::formatTimeBySecond(static_cast<int>(seconds)));
    auto logic = player_screen::playerLogic();
    showPreviewIndex(logic ? logic->getIScreenSnptIndexBySliberValue(seconds) : 0);
}

void PlayerVideoMiniView::showPreviewIndex(int i) {
    auto content = videoContentImageView.lock();
    auto window = videoWindow.lock();
    if (!content || !window) return;
    // objAtIndex: the first sheet past the end, nothing for an empty list.
    const auto& sheets = qe_globalClassObject<FZPlayData>()->marBigScreenSnptUrl;
    // Index 234 asks for sheet 2. If the list has just two sheets, the first one is used instead;
    // a negative index also counts as sheet 0.
    const size_t sheet = i < 0 ? 0 : static_cast<size_t>(i / 100);
    if (sheets.empty()) {
        content->setImage(nullptr);
        strLastSnpUrl.clear();
        bSnpLoaded = false;
    } else {
        const std::string& url = sheet < sheets.size() ? sheets[sheet] : sheets.front();
        // The flag is set when the address is handed over, not when the picture arrives, so a
        // sheet still on its way is not requested again.
        if (!bSnpLoaded || url != strLastSnpUrl) {
            player_screen::setImageWithURL(*content, url);
            strLastSnpUrl = url;
            bSnpLoaded = true;
        }
    }
    if (auto spinner = loadingActivityView.lock()) {
        const bool has = content->image() != nullptr;
        spinner->setHidden(has);
        if (has) {
            spinner->stopAnimating();
        } else {
            spinner->startAnimating();
        }
    }
    // The second modulo keeps the cell within 0 to 99 for negative input: -1 becomes 99. Index 234
    // gives cell 34, row 3 and column 4, so with a 90 by 50 window the sheet moves to x -360 and y
    // -150.
    const int c = ((i % 100) + 100) % 100;
    const CGSize ws = window->frame().size;
    CGRect f = content->frame();
    f.origin.y = -(ws.height * static_cast<float>(c / 10));
    f.origin.x = -(ws.width * static_cast<float>(c % 10));
    f.size = CGSize{ws.width * 10, ws.height * 10};
    content->setFrame(f);
}
