// AllianceLoginViewController: signs a member in with an account of a
// partner network. It shows the service's partner-login page in a web view
// with a cookie store of its own, emptied each time the screen appears (no
// other web view's cookies are touched), and watches every navigation: the
// member portal's callback page "/qe_login_callback" (scheme, host and port
// equal to the portal setting's, the path exactly) is never loaded; with the
// query key "action" equal to "session_login" the whole address goes to the
// login logic's session login and the screen closes, with
// "notify_bind_success" nothing else happens. Main thread.
#pragma once

#include <memory>
#include <string>

#include "ui/UIViewController.h"
#include "ui/UIWebView.h"

class UIButton;

class AllianceLoginViewController : public UIViewController, public UIWebViewDelegate {
  public:
    AllianceLoginViewController() = default;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    void backAction(UIButton* sender);

    std::optional<bool> shouldStartLoadWithRequest(UIWebView* webView, const std::string& url,
                                                   UIWebViewNavigationType type) override;
    void webViewDidFinishLoad(UIWebView* webView) override;

    // What a navigation's address is to this screen.
    enum class Callback { None, BindSuccess, SessionLogin };
    static Callback callbackKind(const std::string& url);

    std::shared_ptr<UIWebView> webView;
    std::string strUrl;
};
