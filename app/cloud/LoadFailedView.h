// LoadFailedView: the prompt that the cloud-play list lays over itself when a
// list page could not be loaded; its button asks the delegate to load again.
// Built from the interface file "LoadFailedView". Main thread.
#pragma once

#include <memory>

#include "ui/UIView.h"

class UIButton;

class LoadFailedViewDelegate {
  public:
    virtual ~LoadFailedViewDelegate() = default;
    virtual void reloadAction() = 0;
};

class LoadFailedView : public UIView {
  public:
    static constexpr const char* kInterfaceFile = "LoadFailedView";
    using UIView::UIView;

    // Registers the builder of "LoadFailedView" (idempotent).
    static void registerInterfaceFile();
    // A new view from the interface file (its button wired).
    static std::shared_ptr<LoadFailedView> viewFromNib();

    // Held weakly: a delegate that has gone is not asked.
    std::weak_ptr<LoadFailedViewDelegate> delegate;
    std::shared_ptr<UIButton> reloadButton;

    // The button's action.
    void reloadAction(UIButton* sender);
};
