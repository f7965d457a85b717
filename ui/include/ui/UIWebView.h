// A web view: a page shown by the web engine the host supplies (on the
// desktop a WebKitGTK child placed at this view's frame; in tests a scripted
// engine). Loads ask the delegate first with one of the six navigation kinds;
// start, finish and failure (NSURLErrorDomain codes, the failing address
// under NSURLErrorFailingURLStringErrorKey) follow on the main thread.
// Scripts run synchronously and answer text. Without an engine (no factory
// set) the view shows nothing and loads nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ns_error.h"
#include "ui/UIView.h"
#include "ui/WebViewBackend.h"

class UIScrollView;
class UIWebView;

extern const char* const NSURLErrorFailingURLStringErrorKey;

// A request is named by its absolute address.
class UIWebViewDelegate {
  public:
    virtual ~UIWebViewDelegate() = default;
    // nullopt: not implemented (the load goes ahead).
    virtual std::optional<bool> shouldStartLoadWithRequest(UIWebView* /*webView*/, const std::string& /*url*/,
                                                           UIWebViewNavigationType /*type*/) {
        return std::nullopt;
    }
    virtual void webViewDidStartLoad(UIWebView* /*webView*/) {}
    virtual void webViewDidFinishLoad(UIWebView* /*webView*/) {}
    virtual void didFailLoadWithError(UIWebView* /*webView*/, const std::shared_ptr<NSError>& /*error*/) {}
};

class UIWebView : public UIView, private WebViewBackendClient {
  public:
    UIWebView();
    explicit UIWebView(CGRect frame);
    ~UIWebView() override;

    // The engine every new web view gets; null: none.
    static void setBackendFactory(WebViewBackendFactory factory);

    void setDelegate(const std::shared_ptr<UIWebViewDelegate>& delegate) { delegate_ = delegate; }
    std::shared_ptr<UIWebViewDelegate> delegate() const { return delegate_.lock(); }

    void loadRequest(const std::string& url);
    void loadHTMLString(const std::string& html, const std::string& baseURL);
    void stopLoading();
    void reload();
    void goBack();
    void goForward();
    bool canGoBack() const;
    bool canGoForward() const;
    bool isLoading() const;
    // The address of the page shown or being loaded ("" before any load).
    std::string request() const;
    std::string stringByEvaluatingJavaScriptFromString(const std::string& script);
    bool scalesPageToFit() const { return scalesPageToFit_; }
    void setScalesPageToFit(bool on);
    // Cookies. A web view shares the application's cookie store unless it
    // keeps one of its own (set before its first load; it cannot be undone).
    // clearCookies empties only the view's own store, never the shared one.
    void setUsesOwnCookieStore();
    bool usesOwnCookieStore() const { return ownCookies_; }
    void clearCookies();
    // A picture of the visible page; false without an engine or a page.
    bool snapshot(WebSnapshot* out);
    // The view's first subview, as on the phone; the engine scrolls the page
    // itself, so this one only carries the view's scrolling settings.
    std::shared_ptr<UIScrollView> scrollView() const { return scrollView_; }

    // The engine behind this view (null without one); for hosts and tests.
    WebViewBackend* backend() const { return backend_.get(); }

  private:
    void setUp();
    // Places the engine where the view shows now (frame on the screen, and
    // whether it is visible); called at the end of every pass.
    void placeBackend();

    bool webBackendShouldStartLoad(const std::string& url, UIWebViewNavigationType type) override;
    void webBackendDidStartLoad() override;
    void webBackendDidFinishLoad() override;
    void webBackendDidFailLoad(long code, const std::string& description, const std::string& failingURL) override;

    std::unique_ptr<WebViewBackend> backend_;
    std::shared_ptr<UIScrollView> scrollView_;
    std::weak_ptr<UIWebViewDelegate> delegate_;
    bool scalesPageToFit_ = false;
    bool ownCookies_ = false;
    uint64_t passObserver_ = 0;
    struct Placement {
        CGRect frame{};
        bool visible = false;
        bool operator==(const Placement&) const = default;
    };
    std::optional<Placement> placed_;
};
