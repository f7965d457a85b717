// PlayerDefinitionView: the definition pop-up with a high and a normal
// button. A button is enabled when the play data has its address and
// selected when that address is the one playing. Choosing the playing one
// sends definitionNotChange; another asks the player logic to switch
// (2 high, 1 normal) and then sends definitionWillChange. Main thread.
#pragma once

#include <memory>

#include "ui/UIView.h"

class UIButton;

class PlayerDefinitionViewDelegate {
  public:
    virtual ~PlayerDefinitionViewDelegate() = default;
    virtual void definitionWillChange() {}
    virtual void definitionNotChange() {}
    virtual void definitionViewWillDismiss() {}
};

class PlayerDefinitionView : public UIView {
  public:
    static constexpr const char* kInterfaceFile = "PlayerDefinitionView";
    using UIView::UIView;
    void awakeFromNib();
    void highDefinitionAction(UIButton* sender);
    void normalDefinitionAction(UIButton* sender);

    std::shared_ptr<UIButton> hignDefinitionBtn;
    std::shared_ptr<UIButton> normalDefinitionBtn;
    std::weak_ptr<PlayerDefinitionViewDelegate> delegate;

    static void registerInterfaceFile();
};
