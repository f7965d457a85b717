/*
 * Shows web content through a pluggable backend that is placed to match this view's position in
 * its window. Loading and script calls go straight to the backend, whose events return through the
 * webBackend methods to a weakly held delegate. A run loop observer, registered at construction,
 * compares the placement on each pass and forwards changes. With no backend the view still works
 * as a plain view: commands do nothing and queries return false or an empty string.
 */
#include "ui/UIWebView.h"

#include <utility>

#include "platform/run_loop.h"
#include "ui/UIScrollView.h"
#include "ui/UIWindow.h"

// The string differs from the constant's name, so code reading the error's info should use the
// constant.
const char* const NSURLErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";

namespace {

WebViewBackendFactory& factory() {
    static WebViewBackendFactory f;
    return f;
}

}  // namespace

// Affects only web views created afterwards, because setUp asks the factory once.
void UIWebView::setBackendFactory(WebViewBackendFactory f) { factory() = std::move(f); }

UIWebView::UIWebView() { setUp(); }

UIWebView::UIWebView(CGRect frame) : UIView(frame) { setUp(); }

void UIWebView::setUp() {
    scrollView_ = std::make_shared<UIScrollView>(bounds());
    scrollView_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    addSubview(scrollView_);
    if (factory()) backend_ = factory()();
    if (!backend_) return;
    // The backend and the observer both hold this raw pointer, so the destructor has to detach
    // them.
    backend_->setClient(this);
    passObserver_ = RunLoop::main().addPassObserver([this] { placeBackend(); });
    // Asks for a pass so that the first placement does not wait for other work.
    RunLoop::main().setNeedsPass();
}

UIWebView::~UIWebView() {
    if (passObserver_ != 0) RunLoop::main().removePassObserver(passObserver_);
    if (backend_) {
        backend_->setClient(nullptr);
        backend_.reset();
    }
}

void UIWebView::placeBackend() {
    if (!backend_) return;
    Placement now;
    UIWindow* w = window();
    bool shown = w != nullptr;
    for (const UIView* v = this; v != nullptr && shown; v = v->superviewPtr()) {
        // Each view's alpha is tested alone, not multiplied: two nested views at 0.1 still count
        // as shown.
        if (v->isHidden() || v->alpha() <= 0.01) shown = false;
    }
    if (shown) {
        const CGRect inWindow = convertRectToView(bounds(), nullptr);
        const CGRect wf = w->frame();
        // Adds the window's own origin: (10, 64) inside a window at (0, 20) becomes (10, 84).
        now.frame = CGRect{CGPoint{inWindow.origin.x + wf.origin.x, inWindow.origin.y + wf.origin.y}, inWindow.size};
        now.visible = true;
    }
    // Passes are frequent, so an unchanged placement is not sent again. A hidden view keeps the
    // default Placement, and moving it sends nothing.
    if (placed_ && *placed_ == now) return;
    placed_ = now;
    backend_->place(now.frame.origin.x, now.frame.origin.y, now.frame.size.width, now.frame.size.height, now.visible);
}

void UIWebView::loadRequest(const std::string& url) {
    if (backend_) backend_->loadURL(url);
}

void UIWebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
    if (backend_) backend_->loadHTMLString(html, baseURL);
}

void UIWebView::stopLoading() {
    if (backend_) backend_->stopLoading();
}

void UIWebView::reload() {
    if (backend_) backend_->reload();
}

void UIWebView::goBack() {
    if (backend_) backend_->goBack();
}

void UIWebView::goForward() {
    if (backend_) backend_->goForward();
}

bool UIWebView::canGoBack() const { return backend_ && backend_->canGoBack(); }
bool UIWebView::canGoForward() const { return backend_ && backend_->canGoForward(); }
bool UIWebView::isLoading() const { return backend_ && backend_->isLoading(); }
std::string UIWebView::request() const { return backend_ ? backend_->currentURL() : std::string(); }

std::string UIWebView::stringByEvaluatingJavaScriptFromString(const std::string& script) {
    return backend_ ? backend_->evaluateJavaScript(script) : std::string();
}

void UIWebView::setScalesPageToFit(bool on) {
    scalesPageToFit_ = on;
    if (backend_) backend_->setScalesPageToFit(on);
}

// A one-way switch; repeated calls do not reach the backend.
void UIWebView::setUsesOwnCookieStore() {
    if (ownCookies_) return;
    ownCookies_ = true;
    if (backend_) backend_->useOwnCookieStore();
}

void UIWebView::clearCookies() {
    // Without its own store the view leaves cookies alone.
    if (ownCookies_ && backend_) backend_->clearOwnCookies();
}

bool UIWebView::snapshot(WebSnapshot* out) { return backend_ && backend_->snapshot(out); }

bool UIWebView::webBackendShouldStartLoad(const std::string& url, UIWebViewNavigationType type) {
    auto d = delegate_.lock();
    if (!d) return true;
    // No delegate, or a delegate that gives no answer, lets the load go on.
    return d->shouldStartLoadWithRequest(this, url, type).value_or(true);
}

void UIWebView::webBackendDidStartLoad() {
    if (auto d = delegate_.lock()) d->webViewDidStartLoad(this);
}

void UIWebView::webBackendDidFinishLoad() {
    if (auto d = delegate_.lock()) d->webViewDidFinishLoad(this);
}

void UIWebView::webBackendDidFailLoad(long code, const std::string& description, const std::string& failingURL) {
    auto d = delegate_.lock();
    if (!d) return;
    ValueDictionary info;
    info[NSLocalizedDescriptionKey] = Value(description);
    info[NSURLErrorFailingURLStringErrorKey] = Value(failingURL);
    // The policy interruption code belongs to WebKit's domain; other codes are reported as URL
    // errors.
    const char* domain = code == WebKitErrorFrameLoadInterruptedByPolicyChange ? kWebKitErrorDomain : kNSURLErrorDomain;
    d->didFailLoadWithError(this, NSError::errorWithDomain(domain, code, std::move(info)));
}
