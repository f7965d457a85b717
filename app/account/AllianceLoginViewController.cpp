/*
 * Walks a web view through a partner login and catches the address that ends it. The screen needs
 * strUrl before it appears: loadView builds the web view, viewDidLoad makes this object its
 * delegate, and viewWillAppear loads the address. shouldStartLoadWithRequest then sorts
 * navigations with callbackKind, which compares them with the portal address held by FZLogicLogin.
 * A session callback is handed to that module first, and only then does the screen close through
 * backAction, the same path the back button takes.
 */
#include "account/AllianceLoginViewController.h"

#include <curl/curl.h>

#include <cctype>

#include "account/FZLogicLogin.h"
#include "core/FZLogicCenter.h"
#include "core/FZSupportCore.h"
#include "nimberaSupport/UIBarButtonItem_FZ.h"
#include "qe_framework/UIView_QEUI.h"
#include "ui/UIApplication.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"

namespace {

constexpr const char* kCallbackPath = "/qe_login_callback";

// Null until the support core has a logic centre with a login module, so callers test the result
// before use.
std::shared_ptr<FZLogicLogin> loginLogic() {
    std::shared_ptr<FZLogicCenter> c = FZSupportCore::shareSupportCore()->logicLayer;
    return c ? c->loginLogic : nullptr;
}

// The parts of an absolute address that the callback is compared by.
struct UrlParts {
    std::string scheme, host, port, path, query;
};

// Returns false when libcurl cannot parse the address, for example when the scheme is missing. A
// part the address lacks leaves its field in out untouched, which is empty for a fresh UrlParts.
bool splitUrl(const std::string& url, UrlParts* out) {
    CURLU* u = curl_url();
    if (u == nullptr) return false;
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    auto get = [&](CURLUPart part, std::string* value, unsigned flags) {
        char* text = nullptr;
        if (curl_url_get(u, part, &text, flags) == CURLUE_OK && text) *value = text;
        curl_free(text);
    };
    // The port is asked for with its default, so an http address without a port yields 80 and
    // equals one that spells out ":80".
    if (ok) {
        get(CURLUPART_SCHEME, &out->scheme, 0);
        get(CURLUPART_HOST, &out->host, 0);
        get(CURLUPART_PORT, &out->port, CURLU_DEFAULT_PORT);
        get(CURLUPART_PATH, &out->path, 0);
        get(CURLUPART_QUERY, &out->query, 0);
        // Scheme and host do not depend on case, so both are lowered before comparison; the path
        // keeps its case. The cast matters because tolower is undefined for a negative char.
        for (std::string* s : {&out->scheme, &out->host})
            for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    curl_url_cleanup(u);
    return ok;
}

std::string unescape(const std::string& text) {
    std::string plus = text;
    // Plus signs turn into spaces before the escapes are decoded, so an escaped plus survives:
    // "a+b%2Bc" becomes "a b+c".
    for (char& c : plus)
        if (c == '+') c = ' ';
    int n = 0;
    char* raw = curl_easy_unescape(nullptr, plus.c_str(), static_cast<int>(plus.size()), &n);
    // Building the string from the length n keeps whatever follows a decoded %00.
    std::string out = raw ? std::string(raw, static_cast<size_t>(n)) : std::string();
    curl_free(raw);
    return out;
}

// The value of the query key (the first one of that name); nothing when absent.
std::optional<std::string> queryValue(const std::string& query, const std::string& key) {
    size_t start = 0;
    // The equal case gives an empty query, or one ending in "&", a last empty pair. After the
    // final pair start is size + 1, which ends the loop.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t eq = pair.find('=');
        // Without "=" eq is npos, so substr takes the whole pair as the key and the value is
        // empty.
        if (unescape(pair.substr(0, eq)) == key)
            return eq == std::string::npos ? std::string() : unescape(pair.substr(eq + 1));
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

AllianceLoginViewController::Callback AllianceLoginViewController::callbackKind(const std::string& url) {
    UrlParts page, portal;
    if (!splitUrl(url, &page) || !splitUrl(FZLogicLogin::portalAddress(), &portal)) return Callback::None;
    if (page.scheme != portal.scheme || page.host != portal.host || page.port != portal.port ||
        page.path != kCallbackPath)
        return Callback::None;
    const std::optional<std::string> action = queryValue(page.query, "action");
    if (action == "session_login") return Callback::SessionLogin;
    if (action == "notify_bind_success") return Callback::BindSuccess;
    return Callback::None;
}

void AllianceLoginViewController::loadView() {
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, 320, 460));
    root->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    setView(root);
    webView = std::make_shared<UIWebView>(root->bounds());
    webView->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    webView->setScalesPageToFit(true);
    // The partner pages' cookies stay with this screen.
    webView->setUsesOwnCookieStore();
    root->addSubview(webView);
}

void AllianceLoginViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    setTitle("合作用户");
    auto self = std::static_pointer_cast<AllianceLoginViewController>(shared_from_this());
    webView->setDelegate(self);
    navigationItem()->setLeftBarButtonItem(
        UIBarButtonItem_FZ::backItemWithTarget(self, &AllianceLoginViewController::backAction));
    UIApplication::sharedApplication()->setStatusBarHidden(false);
}

void AllianceLoginViewController::viewWillAppear(bool animated) {
    UIViewController::viewWillAppear(animated);
    // Emptied before the request goes out, so a partner sign-in left from an earlier visit cannot
    // answer for the member this time.
    webView->clearCookies();
    if (auto nav = navigationController()) nav->setNavigationBarHidden(false, false);
    webView->loadRequest(strUrl);
    qe_showLoadingViewWithText(view().get(), std::string("正在载入.."));
}

void AllianceLoginViewController::webViewDidFinishLoad(UIWebView*) { qe_hideLoadingView(view().get()); }

void AllianceLoginViewController::backAction(UIButton*) {
    // The pop below may release the last outside reference to this controller; keep holds it until
    // the method returns.
    auto keep = shared_from_this();
    UIApplication::sharedApplication()->setStatusBarHidden(true);
    if (auto nav = navigationController()) {
        nav->setNavigationBarHidden(true, false);
        nav->popViewControllerAnimated(true);
    }
    if (auto login = loginLogic()) login->setILoginType(0);
}

std::optional<bool> AllianceLoginViewController::shouldStartLoadWithRequest(UIWebView*, const std::string& url,
                                                                            UIWebViewNavigationType) {
    switch (callbackKind(url)) {
        case Callback::BindSuccess:
            return false;
        case Callback::SessionLogin: {
            auto keep = shared_from_this();
            // The progress text goes on the navigation stack's first screen, because this one is
            // about to be popped.
            if (auto nav = navigationController(); nav && !nav->viewControllers().empty())
                qe_showLoadingViewWithText(nav->viewControllers().front()->view().get(), std::string("登录中"));
            // Must come before backAction: requestSessionLogin reads iLoginType for its
            // statistics, and backAction resets it to 0.
            if (auto login = loginLogic()) login->requestSessionLogin(url);
            backAction(nullptr);
            return false;
        }
        case Callback::None:
            break;
    }
    return true;
}
