// FZUILayer: the UI coordinator, objUILayer of the application delegate.
// Not built yet: it holds the screens' places, which stay empty, and its
// operations do nothing.
#pragma once

#include <memory>

#include "platform/ns_object.h"
#include "ui/UIViewController.h"

class FZUILayer : public NSObject {
  public:
    // Keeps the process alive in the background with a silent sound (YES) or
    // stops doing so (NO).
    virtual void setDownloadInBackgroundEnable(bool /*enable*/) {}
    // Shows the privacy lock or the login screen.
    virtual void appUIBegin() {}

    std::shared_ptr<UIViewController> rootVC;
    std::shared_ptr<UIViewController> caddraVC;
    std::shared_ptr<UIViewController> ostrelVC;
    std::shared_ptr<UIViewController> vodVC;
    std::shared_ptr<UIViewController> localVC;
    std::shared_ptr<UIViewController> settingVC;
};
