// The web engine behind a web view. The view tree knows only this interface;
// the desktop host supplies an engine (a child widget placed at the view's
// frame) and tests supply a scripted one. Everything runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The six kinds of navigation a load decision names.
enum UIWebViewNavigationType : long {
    UIWebViewNavigationTypeLinkClicked = 0,
    UIWebViewNavigationTypeFormSubmitted = 1,
    UIWebViewNavigationTypeBackForward = 2,
    UIWebViewNavigationTypeReload = 3,
    UIWebViewNavigationTypeFormResubmitted = 4,
    UIWebViewNavigationTypeOther = 5,
};

// Load errors carry the URL loading system's codes.
inline constexpr const char* kNSURLErrorDomain = "NSURLErrorDomain";
enum : long {
    NSURLErrorUnknown = -1,
    NSURLErrorCancelled = -999,
    NSURLErrorBadURL = -1000,
    NSURLErrorTimedOut = -1001,
    NSURLErrorUnsupportedURL = -1002,
    NSURLErrorCannotFindHost = -1003,
    NSURLErrorCannotConnectToHost = -1004,
    NSURLErrorNetworkConnectionLost = -1005,
    NSURLErrorResourceUnavailable = -1008,
    NSURLErrorNotConnectedToInternet = -1009,
    NSURLErrorServerCertificateUntrusted = -1202,
};

// The engine stopped a load itself (a response it cannot show, such as a
// file to download); its domain is the engine's, the code its own.
inline constexpr const char* kWebKitErrorDomain = "WebKitErrorDomain";
inline constexpr long WebKitErrorFrameLoadInterruptedByPolicyChange = 102;

// What the engine tells the view that shows it.
class WebViewBackendClient {
  public:
    virtual ~WebViewBackendClient() = default;
    // A main-frame navigation is about to start; false refuses it.
    virtual bool webBackendShouldStartLoad(const std::string& url, UIWebViewNavigationType type) = 0;
    virtual void webBackendDidStartLoad() = 0;
    virtual void webBackendDidFinishLoad() = 0;
    virtual void webBackendDidFailLoad(long code, const std::string& description, const std::string& failingURL) = 0;
};

// A picture of the page: premultiplied RGBA, rows of width * 4 bytes.
struct WebSnapshot {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
};

class WebViewBackend {
  public:
    virtual ~WebViewBackend() = default;
    virtual void setClient(WebViewBackendClient* client) = 0;
    virtual void loadURL(const std::string& url) = 0;
    virtual void loadHTMLString(const std::string& html, const std::string& baseURL) = 0;
    virtual void stopLoading() = 0;
    virtual void reload() = 0;
    virtual void goBack() = 0;
    virtual void goForward() = 0;
    virtual bool canGoBack() const = 0;
    virtual bool canGoForward() const = 0;
    virtual bool isLoading() const = 0;
    // The address of the page shown (or being loaded); empty before any load.
    virtual std::string currentURL() const = 0;
    // Runs a script in the page and answers its result as text ("" for none,
    // an error or no answer in time). Only the engine's own events run while
    // it waits; the application's run loop does not.
    virtual std::string evaluateJavaScript(const std::string& script) = 0;
    // The visible part of the page; false when there is none yet.
    virtual bool snapshot(WebSnapshot* out) = 0;
    virtual void setScalesPageToFit(bool on) = 0;
    // Where the page shows, in points of the window; hidden when !visible.
    virtual void place(double x, double y, double width, double height, bool visible) = 0;
    // From now on the view keeps its cookies in a store of its own, which no
    // other view and not the application's shared store sees; asked before
    // the view's first load. An engine without stores ignores it.
    virtual void useOwnCookieStore() {}
    // Empties the view's own cookie store; asked only after useOwnCookieStore.
    virtual void clearOwnCookies() {}
};

using WebViewBackendFactory = std::function<std::unique_ptr<WebViewBackend>()>;
