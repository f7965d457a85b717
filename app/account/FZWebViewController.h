// FZWebViewController: a plain page viewer for one address or local document
// (a file address). Its left bar item is "完成" (dismisses the presented
// navigation controller) when its navigation controller was presented by
// another screen, else a back button (pops). Main thread.
#pragma once

#include <memory>
#include <string>

#include "ui/UIViewController.h"
#include "ui/UIWebView.h"

class UIActivityIndicatorView;
class UIButton;

class FZWebViewController : public UIViewController, public UIWebViewDelegate {
  public:
    FZWebViewController() = default;

    void loadView() override;
    void viewDidLoad() override;
    std::optional<bool> shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) override;

    void doneAction(UIButton* sender);
    void backAction(UIButton* sender);

    void webViewDidStartLoad(UIWebView* webView) override;
    void didFailLoadWithError(UIWebView* webView, const std::shared_ptr<NSError>& error) override;
    void webViewDidFinishLoad(UIWebView* webView) override;

    std::shared_ptr<UIWebView> webView;
    std::shared_ptr<UIActivityIndicatorView> indicatorView;
    std::string url;

    // The script run after each load: no long-press callout.
    static constexpr const char* kNoCalloutScript = "document.body.style.webkitTouchCallout='none';";
};
