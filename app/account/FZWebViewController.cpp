/*
 * Shows one page in a web view with a spinner over it while the page loads. loadView builds both
 * views; viewDidLoad then sets the delegate, chooses the way out of the screen and loads url, so
 * url must be set before the view is first loaded. The web view's callbacks run the spinner from
 * then on.
 */
#include "account/FZWebViewController.h"

#include "nimberaSupport/UIBarButtonItem_FZ.h"
#include "ui/UIActivityIndicatorView.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"

void FZWebViewController::loadView() {
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, 320, 416));
    root->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    setView(root);
    webView = std::make_shared<UIWebView>(root->bounds());
    webView->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    webView->setScalesPageToFit(true);
    root->addSubview(webView);
    indicatorView = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleGray);
    // Centred in the 320 by 416 root: 150 + 10 is half of 320, and 198 + 10 is half of 416.
    indicatorView->setFrame(CGRectMake(150, 198, 20, 20));
    root->addSubview(indicatorView);
}

void FZWebViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    auto self = std::static_pointer_cast<FZWebViewController>(shared_from_this());
    // Set before loadRequest below, so that the callbacks of the first load already arrive here.
    webView->setDelegate(self);
    auto nav = navigationController();
    // The button must match how the screen appeared: a presented navigation controller is
    // dismissed as a whole, a pushed page is popped. Without a navigation controller the back item
    // is used, and its action does nothing.
    if (nav && nav->presentingViewController())
        navigationItem()->setLeftBarButtonItem(
            UIBarButtonItem_FZ::leftItemWithTitle("完成", self, &FZWebViewController::doneAction));
    else
        navigationItem()->setLeftBarButtonItem(
            UIBarButtonItem_FZ::backItemWithTarget(self, &FZWebViewController::backAction));
    webView->loadRequest(url);
}

std::optional<bool> FZWebViewController::shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) {
    return orientation == UIInterfaceOrientationPortrait;
}

void FZWebViewController::doneAction(UIButton*) {
    if (auto nav = navigationController()) nav->dismissViewControllerAnimated(true);
}

void FZWebViewController::backAction(UIButton*) {
    if (auto nav = navigationController()) nav->popViewControllerAnimated(true);
}

void FZWebViewController::webViewDidStartLoad(UIWebView*) { indicatorView->startAnimating(); }

void FZWebViewController::didFailLoadWithError(UIWebView*, const std::shared_ptr<NSError>&) {
    indicatorView->stopAnimating();
}

void FZWebViewController::webViewDidFinishLoad(UIWebView* view) {
    indicatorView->stopAnimating();
    // The style belongs to the document just loaded, so the script has to run again after each
    // page.
    if (view) view->stringByEvaluatingJavaScriptFromString(kNoCalloutScript);
}
