// A scripted web engine for the account screens' tests: a load asks the view
// first (as the engine's policy decision does), then starts and finishes on
// the main run loop. A page may navigate by itself (navigate), as a partner
// page's script or redirect does. Cookies go to the view's own store when it
// keeps one, else to the store every web view shares.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/run_loop.h"
#include "ui/UIWebView.h"
#include "ui/WebViewBackend.h"

namespace account_test {

class FakeWebBackend : public WebViewBackend {
  public:
    using Jar = std::map<std::string, std::string>;
    static Jar& sharedJar() {
        static Jar jar;
        return jar;
    }
    // Every engine made, in order (the last one is the newest view's).
    static std::vector<FakeWebBackend*>& all() {
        static std::vector<FakeWebBackend*> list;
        return list;
    }
    static void install() {
        all().clear();
        sharedJar().clear();
        UIWebView::setBackendFactory([] {
            auto b = std::make_unique<FakeWebBackend>();
            all().push_back(b.get());
            return std::unique_ptr<WebViewBackend>(std::move(b));
        });
    }
    static void uninstall() {
        UIWebView::setBackendFactory(nullptr);
        all().clear();
        sharedJar().clear();
    }
    ~FakeWebBackend() override {
        auto& list = all();
        for (auto it = list.begin(); it != list.end(); ++it)
            if (*it == this) {
                list.erase(it);
                break;
            }
    }

    // The page navigates by itself; true when the view let it load.
    bool navigate(const std::string& url, UIWebViewNavigationType type = UIWebViewNavigationTypeLinkClicked) {
        asked.push_back(url);
        if (!client_ || !client_->webBackendShouldStartLoad(url, type)) return false;
        current_ = url;
        loaded.push_back(url);
        loading_ = true;
        client_->webBackendDidStartLoad();
        RunLoop::main().performOnMain([this, url] {
            if (!loading_ || current_ != url) return;
            loading_ = false;
            if (client_) client_->webBackendDidFinishLoad();
        });
        return true;
    }
    void setCookie(const std::string& name, const std::string& value) {
        (ownStore ? ownJar : sharedJar())[name] = value;
    }

    void setClient(WebViewBackendClient* client) override { client_ = client; }
    void loadURL(const std::string& url) override { navigate(url, UIWebViewNavigationTypeOther); }
    void loadHTMLString(const std::string&, const std::string& baseURL) override {
        navigate(baseURL.empty() ? "about:blank" : baseURL, UIWebViewNavigationTypeOther);
    }
    void stopLoading() override { loading_ = false; }
    void reload() override {}
    void goBack() override {}
    void goForward() override {}
    bool canGoBack() const override { return false; }
    bool canGoForward() const override { return false; }
    bool isLoading() const override { return loading_; }
    std::string currentURL() const override { return current_; }
    std::string evaluateJavaScript(const std::string& script) override {
        scripts.push_back(script);
        return "";
    }
    bool snapshot(WebSnapshot*) override { return false; }
    void setScalesPageToFit(bool) override {}
    void place(double, double, double, double, bool) override {}
    void useOwnCookieStore() override { ownStore = true; }
    void clearOwnCookies() override {
        ownJar.clear();
        ++clears;
    }

    std::vector<std::string> asked, loaded, scripts;
    bool ownStore = false;
    Jar ownJar;
    int clears = 0;

  private:
    WebViewBackendClient* client_ = nullptr;
    std::string current_;
    bool loading_ = false;
};

}  // namespace account_test
