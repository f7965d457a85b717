// A scripted web engine for the browser's tests, behind the same interface
// as the desktop engine: every navigation asks the view first with its kind,
// then starts and, on the main run loop, finishes (or fails with the code
// scripted for its address). It keeps a back/forward list, answers
// "document.title" and "document.location.href" from the pages scripted
// here, and takes a snapshot of a plain picture once a page has loaded.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/run_loop.h"
#include "ui/UIWebView.h"
#include "ui/WebViewBackend.h"

namespace detect_test {

class ScriptedWebBackend : public WebViewBackend {
  public:
    // Every engine made and alive, in order.
    static std::vector<ScriptedWebBackend*>& all() {
        static std::vector<ScriptedWebBackend*> list;
        return list;
    }
    static ScriptedWebBackend* last() { return all().empty() ? nullptr : all().back(); }
    // Page titles and failures by address, shared by every engine.
    static std::map<std::string, std::string>& titles() {
        static std::map<std::string, std::string> map;
        return map;
    }
    static std::map<std::string, long>& failures() {
        static std::map<std::string, long> map;
        return map;
    }
    static void install() {
        all().clear();
        titles().clear();
        failures().clear();
        UIWebView::setBackendFactory([] {
            auto b = std::make_unique<ScriptedWebBackend>();
            all().push_back(b.get());
            return std::unique_ptr<WebViewBackend>(std::move(b));
        });
    }
    static void uninstall() {
        UIWebView::setBackendFactory(nullptr);
        all().clear();
    }
    ~ScriptedWebBackend() override {
        auto& list = all();
        for (auto it = list.begin(); it != list.end(); ++it)
            if (*it == this) {
                list.erase(it);
                break;
            }
    }

    // The page asks for a navigation (a clicked link, a script, a form);
    // true when the view let it load.
    bool navigate(const std::string& url, UIWebViewNavigationType type = UIWebViewNavigationTypeLinkClicked) {
        return go(url, type, Entry::Push);
    }

    void setClient(WebViewBackendClient* client) override { client_ = client; }
    void loadURL(const std::string& url) override { go(url, UIWebViewNavigationTypeOther, Entry::Push); }
    void loadHTMLString(const std::string&, const std::string& baseURL) override {
        go(baseURL.empty() ? "about:blank" : baseURL, UIWebViewNavigationTypeOther, Entry::Push);
    }
    void stopLoading() override {
        if (!loading_) return;
        loading_ = false;
        ++generation_;
        if (client_) client_->webBackendDidFailLoad(NSURLErrorCancelled, "cancelled", pendingUrl_);
    }
    void reload() override {
        if (index_ >= 0) go(history_[static_cast<size_t>(index_)], UIWebViewNavigationTypeReload, Entry::Stay);
    }
    void goBack() override {
        if (canGoBack()) go(history_[static_cast<size_t>(index_ - 1)], UIWebViewNavigationTypeBackForward, Entry::Back);
    }
    void goForward() override {
        if (canGoForward())
            go(history_[static_cast<size_t>(index_ + 1)], UIWebViewNavigationTypeBackForward, Entry::Forward);
    }
    bool canGoBack() const override { return index_ > 0; }
    bool canGoForward() const override { return index_ + 1 < static_cast<long>(history_.size()); }
    bool isLoading() const override { return loading_; }
    std::string currentURL() const override { return current_; }
    std::string evaluateJavaScript(const std::string& script) override {
        scripts.push_back(script);
        if (script == "document.title") {
            auto it = titles().find(current_);
            return it == titles().end() ? "" : it->second;
        }
        if (script == "document.location.href") return current_;
        return "";
    }
    bool snapshot(WebSnapshot* out) override {
        if (out == nullptr || current_.empty()) return false;
        ++snapshots;
        out->width = 32;
        out->height = 48;
        out->rgba.assign(size_t(out->width) * out->height * 4, 0xff);
        return true;
    }
    void setScalesPageToFit(bool) override {}
    void place(double, double, double, double, bool visible) override { shown = visible; }

    std::vector<std::string> asked, loaded, scripts;
    std::vector<UIWebViewNavigationType> kinds;
    int snapshots = 0;
    bool shown = false;

  private:
    enum class Entry { Push, Stay, Back, Forward };
    bool go(const std::string& url, UIWebViewNavigationType type, Entry entry) {
        asked.push_back(url);
        kinds.push_back(type);
        if (client_ && !client_->webBackendShouldStartLoad(url, type)) return false;
        if (loading_) {
            // A new load cancels the one under way.
            loading_ = false;
            if (client_) client_->webBackendDidFailLoad(NSURLErrorCancelled, "cancelled", pendingUrl_);
        }
        switch (entry) {
            case Entry::Push:
                history_.resize(static_cast<size_t>(index_ + 1));
                history_.push_back(url);
                ++index_;
                break;
            case Entry::Back:
                --index_;
                break;
            case Entry::Forward:
                ++index_;
                break;
            case Entry::Stay:
                break;
        }
        current_ = url;
        pendingUrl_ = url;
        loaded.push_back(url);
        loading_ = true;
        const unsigned generation = ++generation_;
        if (client_) client_->webBackendDidStartLoad();
        std::weak_ptr<int> alive = token_;
        RunLoop::main().performOnMain([this, alive, url, generation] {
            if (alive.expired()) return;
            if (!loading_ || generation != generation_) return;
            loading_ = false;
            auto failure = failures().find(url);
            if (failure != failures().end()) {
                if (client_) client_->webBackendDidFailLoad(failure->second, "failed", url);
            } else if (client_) {
                client_->webBackendDidFinishLoad();
            }
        });
        return true;
    }

    WebViewBackendClient* client_ = nullptr;
    std::vector<std::string> history_;
    long index_ = -1;
    std::string current_, pendingUrl_;
    bool loading_ = false;
    unsigned generation_ = 0;
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

}  // namespace detect_test
