#include "account/LoginViewController.h"

#include "core/AppDelegate.h"
#include "core/FZUILayer.h"

LoginViewController::LoginViewController() : FZPlaceholderViewController("登录") {
    buttonTitle = "进入";
    buttonAction = [] {
        if (auto app = AppDelegate::sharedAppDelegate(); app && app->objUILayer)
            app->objUILayer->switchToRootViewController();
    };
}
