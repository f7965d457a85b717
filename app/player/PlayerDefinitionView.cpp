/*
 * Builds the pop-up in code under its interface name and turns taps into switch requests. Loading
 * it by that name runs the registered builder, which creates the buttons, wires their taps and
 * calls awakeFromNib. That call sets the button states from the shared FZPlayData object. A tap
 * reads the same object again, so the choice between "no change" and "switch" follows the address
 * current at that moment.
 */
#include "player/PlayerDefinitionView.h"

#include "core/FZPlayData.h"
#include "core/NSString_FZ.h"
#include "player/FZLogicPlayer.h"
#include "player/PlayerScreenSupport.h"
#include "qe_framework/NSObject_QE.h"
#include "ui/NSBundle.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"

namespace {

// Text colour follows the control state: white, blue when selected, grey when disabled.
// awakeFromNib therefore only has to set the flags.
std::shared_ptr<UIButton> definitionButton(CGRect frame, const std::string& title) {
    auto b = std::make_shared<UIButton>(frame);
    b->setTitle(title, UIControlStateNormal);
    b->setTitleColor(UIColor::whiteColor(), UIControlStateNormal);
    b->setTitleColor(UIColor::colorWithRed(25 / 255.0, 112 / 255.0, 218 / 255.0, 1), UIControlStateSelected);
    b->setTitleColor(UIColor::grayColor(), UIControlStateDisabled);
    return b;
}

}  // namespace

void PlayerDefinitionView::registerInterfaceFile() {
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>&) {
        auto v = std::make_shared<PlayerDefinitionView>(CGRect{{0, 0}, {70, 80}});
        auto bg = std::make_shared<UIImageView>(CGRect{{0, 0}, {70, 80}});
        bg->setImage(player_screen::image("player_definition_bg"));
        v->addSubview(bg);
        v->hignDefinitionBtn = definitionButton(CGRect{{5, 5}, {60, 34}}, "高清");
        v->normalDefinitionBtn = definitionButton(CGRect{{5, 41}, {60, 34}}, "标清");
        auto self = std::static_pointer_cast<PlayerDefinitionView>(v->sharedView());
        v->hignDefinitionBtn->addTarget(self, &PlayerDefinitionView::highDefinitionAction, UIControlEventTouchUpInside);
        v->normalDefinitionBtn->addTarget(self, &PlayerDefinitionView::normalDefinitionAction,
                                          UIControlEventTouchUpInside);
        v->addSubview(v->hignDefinitionBtn);
        v->addSubview(v->normalDefinitionBtn);
        // Called last because awakeFromNib dereferences both buttons.
        v->awakeFromNib();
        return std::vector<std::shared_ptr<NSObject>>{v};
    });
}

void PlayerDefinitionView::awakeFromNib() {
    auto play = qe_globalClassObject<FZPlayData>();
    const bool high = !NSString_FZ::nullForString(play->strHighUrl);
    const bool normal = !NSString_FZ::nullForString(play->strNormalUrl);
    hignDefinitionBtn->setEnabled(high);
    normalDefinitionBtn->setEnabled(normal);
    // The availability test comes first because a missing high address and an empty current
    // address would otherwise compare equal and mark a disabled button as playing.
    hignDefinitionBtn->setSelected(high && play->strHighUrl == play->strCurrentUrl);
    normalDefinitionBtn->setSelected(normal && play->strNormalUrl == play->strCurrentUrl);
}

void PlayerDefinitionView::highDefinitionAction(UIButton*) {
    auto play = qe_globalClassObject<FZPlayData>();
    auto d = delegate.lock();
    // Compares the addresses anew rather than asking the button whether it is selected, since that
    // flag was set once, in awakeFromNib.
    if (play->strCurrentUrl == play->strHighUrl) {
        if (d) d->definitionNotChange();
        return;
    }
    if (auto logic = player_screen::playerLogic()) logic->setMovieDefinition(2);
    if (d) d->definitionWillChange();
}

void PlayerDefinitionView::normalDefinitionAction(UIButton*) {
    auto play = qe_globalClassObject<FZPlayData>();
    auto d = delegate.lock();
    if (play->strCurrentUrl == play->strNormalUrl) {
        if (d) d->definitionNotChange();
        return;
    }
    // The request goes out before the delegate hears of it; d was locked beforehand, so the
    // delegate stays alive through both steps.
    if (auto logic = player_screen::playerLogic()) logic->setMovieDefinition(1);
    if (d) d->definitionWillChange();
}
