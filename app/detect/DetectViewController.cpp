/*
 * Runs an in-app browser that asks the detect logic which resources a page offers and turns
 * downloadable links into offline tasks. loadUlr and the web view's delegate calls drive it: a
 * link judged downloadable raises a prompt instead of loading, and other addresses load and go to
 * startDetection. detectingURL ties a detection to its reply in rspDetectResource, which updates
 * the badge and the resource button. Prompts are answered later in clickedButtonAtIndex, which
 * tells them apart by tag and reads what the asking method stored in members. The object must be
 * owned by a shared_ptr, because observers, button targets and delegates are registered through
 * shared_from_this.
 */
#include "detect/DetectViewController.h"

#include <algorithm>
#include <cstdio>

#include "account/FZLogicAuthority.h"
#include "core/AppDelegate.h"
#include "core/FZAppData.h"
#include "core/FZDetectData.h"
#include "core/FZLogicCenter.h"
#include "core/FZMessageDescription.h"
#include "core/FZOstrelCreateMessages.h"
#include "core/FZOstrelData.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/MaskGuideViewController.h"
#include "core/NSNotification_FZ.h"
#include "core/NSString_FZ.h"
#include "core/UIWebView_FZ.h"
#include "detect/DetectResourceViewController.h"
#include "detect/FZLogicQuicklink.h"
#include "detect/GKPBadgeView.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/UIView_QEUI.h"
#include "statistics/FZLogicReport.h"
#include "ui/UIApplication.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UINavigationController.h"
#include "ui/UITextField.h"

namespace {

constexpr int64_t kEventWebOpen = 23;
constexpr int64_t kEventWebSave = 24;
constexpr long kGuideDetect = 4;
constexpr int kPromoterPromptedLink = 3;
// Row value that stands for a task with no entry in the offline space. clickedButtonAtIndex also
// uses it when there is no detect logic, so nothing is opened then.
constexpr int kNotInOstrel = -3;
constexpr const char* kGuideKey = "FirstDetectFound";
constexpr const char* kCustomScheme = "scheme:";
// Registered just for the duration of this browser's own create request, unlike the multi-task
// notification below, which startObserving registers once for the object's lifetime.
constexpr const char* kCreateNotification = "rspCreatOstrelTask:";
constexpr const char* kMultiCreateNotification = "rspCreatMutiOstrelTask:";
constexpr const char* kAboutBlank = "about:blank";

// The static lives inside a function, so it is built on first use and is ready even if another
// static's set-up calls the setter. It stays "" until a host is set, which switches off the
// catalogue branch of preventKelvash.
std::string& catalogueHost() {
    static std::string host;
    return host;
}

std::shared_ptr<FZLogicCenter> centre() { return FZSupportCore::shareSupportCore()->logicLayer; }

// Null while there is no logic centre or it has no detect logic; callers test the result on every
// use instead of keeping it.
std::shared_ptr<FZLogicDetect> detectLogic() {
    auto c = centre();
    return c ? c->detectLogic : nullptr;
}

std::shared_ptr<FZLogicQuicklink> quicklinkLogic() {
    auto c = centre();
    return c ? c->quicklinkLogic : nullptr;
}

std::shared_ptr<UIColor> background() { return UIColor::colorWithRed(241 / 255.0, 241 / 255.0, 241 / 255.0, 1); }

// rfind with start position 0 can match only at the very beginning, so a long text isn't searched
// through.
bool startsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// The size test comes first because size() - tail.size() would wrap around for a text shorter than
// the tail.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // the bytes of UTF-8 text can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "scheme://host[:port]" of an address, lower-cased; "" without a host.
std::string origin(const std::string& address) {
    const size_t sep = address.find("://");
    if (sep == std::string::npos || sep == 0) return "";
    size_t end = address.find_first_of("/?#", sep + 3);
    if (end == std::string::npos) end = address.size();
    std::string hostPort = address.substr(sep + 3, end - sep - 3);
    // The last "@" is used, so everything before the host goes even if the user part itself
    // contains one.
    const size_t at = hostPort.rfind('@');
    if (at != std::string::npos) hostPort = hostPort.substr(at + 1);
    if (hostPort.empty()) return "";
    return lower(address.substr(0, sep)) + "://" + lower(hostPort);
}

// The host of an address (no port), lower-cased.
std::string hostOf(const std::string& address) {
    std::string o = origin(address);
    const size_t sep = o.find("://");
    if (sep == std::string::npos) return "";
    std::string host = o.substr(sep + 3);
    // An IPv6 literal has colons of its own, so it is cut at the bracket before the port search
    // below: "[::1]:80" gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the
    // result is "".
    if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
    const size_t colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

// Text that can't be decoded comes back unchanged, so callers always have something to show or
// parse.
std::string unescaped(const std::string& text) { return qe_urlDecodedString(text).value_or(text); }

// Buttons are 64 wide, so the five that loadView places at 0, 64, 128, 192 and 256 fill the
// 320-wide bar exactly. A changed width needs changed offsets there.
std::shared_ptr<UIButton> toolButton(const char* title, CGFloat x) {
    auto b = UIButton::buttonWithType(UIButtonTypeCustom);
    b->setFrame(CGRectMake(x, 0, 64, DetectViewController::kToolbarHeight));
    b->setTitle(title, UIControlStateNormal);
    b->setTitleColor(UIColor::colorWithRGB(0x333333), UIControlStateNormal);
    b->setTitleColor(UIColor::colorWithRGB(0xb4b4b4), UIControlStateDisabled);
    b->setTitleColor(UIColor::colorWithRGB(0xe0a020), UIControlStateSelected);
    b->titleLabel()->setFont(UIFont::systemFontOfSize(14));
    return b;
}

}  // namespace

// ---- the page pictures ----

DetectPageImageCache& DetectPageImageCache::shared() {
    static DetectPageImageCache cache;
    return cache;
}

// An existing key has its picture replaced in place and keeps its position, so the eviction below
// goes by when a key was first stored, not by when it was last updated or read. An empty key or a
// null picture is ignored.
void DetectPageImageCache::storeImage(const std::string& key, std::shared_ptr<UIImage> image) {
    if (key.empty() || !image) return;
    for (auto& entry : images_)
        if (entry.first == key) {
            entry.second = std::move(image);
            return;
        }
    // A bounded cache: the oldest picture goes first.
    constexpr size_t kMaxImages = 64;
    // Evicting before the insert keeps the count at 64 or less: with 64 stored, a new key removes
    // the front entry and then takes the last place.
    if (images_.size() >= kMaxImages) images_.erase(images_.begin());
    images_.emplace_back(key, std::move(image));
}

std::shared_ptr<UIImage> DetectPageImageCache::imageForKey(const std::string& key) const {
    for (const auto& entry : images_)
        if (entry.first == key) return entry.second;
    return nullptr;
}

void DetectPageImageCache::clear() { images_.clear(); }

// ---- set-up ----

void DetectViewController::setResourceCatalogueHost(std::string host) { catalogueHost() = lower(std::move(host)); }
std::string DetectViewController::resourceCatalogueHost() { return catalogueHost(); }

// Observers can't be registered here, since shared_from_this works only once a shared_ptr owns the
// object; make() does it right after construction.
DetectViewController::DetectViewController() { setTitle("找资源"); }

DetectViewController::~DetectViewController() {
    // The raw pointer is used because shared_from_this is no longer available during destruction.
    // The web view's delegate is cleared too, as the view hierarchy may hold the web view longer
    // than this object.
    NSNotificationCenter::defaultCenter().removeObserver(this);
    if (webView) webView->setDelegate(nullptr);
}

// Preferred way to build a browser: it answers notifications and file lists from the start, even
// before its view is loaded.
std::shared_ptr<DetectViewController> DetectViewController::make() {
    auto browser = std::make_shared<DetectViewController>();
    browser->startObserving();
    return browser;
}

void DetectViewController::startObserving() {
    // Both make() and viewDidLoad call this, the latter covering a browser built without make().
    // The flag keeps a second call from registering the observers twice, which would handle one
    // reply twice.
    if (observing_) return;
    observing_ = true;
    auto self = std::static_pointer_cast<DetectViewController>(shared_from_this());
    auto& centre = NSNotificationCenter::defaultCenter();
    centre.addObserver(self, &DetectViewController::rspDetectResource, FZDetectNotificationDetectResource);
    centre.addObserver(self, &DetectViewController::rspCreatMutiOstrelTask, kMultiCreateNotification);
    centre.addObserver(self, &DetectViewController::detectApplicationDidEnterBackground,
                       UIApplicationDidEnterBackgroundNotification);
    if (auto logic = detectLogic()) logic->setFileListDelegate(self);
}

void DetectViewController::loadView() {
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, 320, 460));
    root->setAutoresizingMask(UIViewAutoresizingFlexibleHeight);
    // The toolbar hangs on the bottom edge: it starts at 460 minus its height, and the flexible
    // top margin keeps it there when the root view is resized.
    toolbarView = std::make_shared<UIView>(CGRectMake(0, 460 - kToolbarHeight, 320, kToolbarHeight));
    toolbarView->setAutoresizingMask(UIViewAutoresizingFlexibleTopMargin);
    toolbarView->setBackgroundColor(UIColor::colorWithRGB(0xf7f7f7));
    auto self = std::static_pointer_cast<DetectViewController>(shared_from_this());
    backButton = toolButton("后退", 0);
    backButton->addTarget(self, &DetectViewController::browserBackAction, UIControlEventTouchUpInside);
    forwardButton = toolButton("前进", 64);
    forwardButton->addTarget(self, &DetectViewController::browserForwardAction, UIControlEventTouchUpInside);
    homeButton = toolButton("主页", 128);
    homeButton->addTarget(self, &DetectViewController::homeAction, UIControlEventTouchUpInside);
    saveButton = toolButton("收藏", 192);
    saveButton->addTarget(self, &DetectViewController::saveAction, UIControlEventTouchUpInside);
    resourceButton = toolButton("资源", 256);
    resourceButton->addTarget(self, &DetectViewController::detectAction, UIControlEventTouchUpInside);
    for (const auto& b : {backButton, forwardButton, homeButton, saveButton, resourceButton})
        toolbarView->addSubview(b);
    // The badge covers x 36 to 61 of the 64-wide resource button, its upper right part.
    // showResourceBubbleWithCount writes to it, so the view must be loaded before that.
    badgeView = std::make_shared<GKPBadgeView>(CGRectMake(36, 1, 25, 25));
    resourceButton->addSubview(badgeView);
    root->addSubview(toolbarView);
    setView(root);
}

void DetectViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    startObserving();
    setTitle("找资源");
    view()->setBackgroundColor(background());
    view()->setOpaque(true);
    const CGFloat height = view()->frame().size.height;
    auto self = std::static_pointer_cast<DetectViewController>(shared_from_this());

    quicklinkVC = DetectQuicklinkViewController::make();
    quicklinkVC->delegate = self;
    // The quick-link page fills the space between the 44-high input bar and the toolbar. loadUlr
    // gives the web view the same area, and hiding or showing this page switches between the two.
    quicklinkVC->view()->setFrame(CGRectMake(0, 44, 320, height - 44 - toolbarView->frame().size.height));
    quicklinkVC->view()->setAutoresizingMask(UIViewAutoresizingFlexibleHeight);
    view()->addSubview(quicklinkVC->view());

    inputBoxVC = std::make_shared<DetectInputBoxViewController>();
    inputBoxVC->view()->setFrame(CGRectMake(0, 0, 320, 44));
    inputBoxVC->delegate = self;
    view()->addSubview(inputBoxVC->view());

    // Starts just outside the left edge, as x -24 plus width 24 ends at 0, so no progress shows
    // before a load. At y 41 with height 6 it straddles the input bar's lower edge at 44, and it
    // is added after that bar so that it is drawn on top.
    progressImageView = std::make_shared<UIImageView>(CGRectMake(-24, 41, 24, 6));
    if (auto bar = UIImage::imageNamed("browser_progress.png"))
        progressImageView->setImage(bar->resizableImageWithCapInsets(UIEdgeInsetsMake(3, 4, 3, 16)));
    else
        progressImageView->setBackgroundColor(UIColor::colorWithRGB(0x2d74bb));
    view()->addSubview(progressImageView);
    inputBoxVC->setProgressView(progressImageView);
    // Enabled only while the page has resources.
    resourceButton->setEnabled(false);

    // The quick-link grid shows the pictures this browser takes.
    if (auto logic = quicklinkLogic())
        logic->setImageLookup([](const std::string& key) { return DetectPageImageCache::shared().imageForKey(key); });
    refreshBtnState();
}

void DetectViewController::viewWillAppear(bool animated) {
    UIViewController::viewWillAppear(animated);
    // The browser has its own input bar on top, so the navigation bar is hidden here and brought
    // back in viewWillDisappear for the screens pushed over it.
    if (auto nav = navigationController()) nav->setNavigationBarHidden(true, animated);
}

void DetectViewController::viewWillDisappear(bool animated) {
    UIViewController::viewWillDisappear(animated);
    if (auto nav = navigationController()) nav->setNavigationBarHidden(false, animated);
}

// Passes on just the event number; callers put the address, result and other details into the
// shared FZReportData object first.
void DetectViewController::report(int64_t event) {
    auto c = centre();
    if (c && c->reportLogic) c->reportLogic->report(event);
}

void DetectViewController::showLoading(const char* text) {
    // Prefers the navigation controller's view over the browser's own, and shows nothing if
    // neither is there. hideLoading has to pick its view by the same rule, or the indicator would
    // stay up.
    auto nav = navigationController();
    if (UIView* v = nav ? nav->view().get() : (isViewLoaded() ? view().get() : nullptr))
        qe_showLoadingViewWithText(v, std::string(text));
}

void DetectViewController::hideLoading() {
    auto nav = navigationController();
    if (UIView* v = nav ? nav->view().get() : (isViewLoaded() ? view().get() : nullptr)) qe_hideLoadingView(v);
}

// ---- loading ----

bool DetectViewController::hasScheme(const std::string& address) {
    if (startsWith(lower(address), "about:")) return true;
    const size_t sep = address.find("://");
    if (sep == std::string::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(address[0]))) return false;
    for (size_t i = 0; i < sep; ++i) {
        const unsigned char c = static_cast<unsigned char>(address[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::string DetectViewController::escapedAddress(const std::string& address) {
    // "%" is among the kept characters so that an address already escaped isn't escaped twice: "a
    // b%20c" becomes "a%20b%20c". Other bytes are written one by one, so the three UTF-8 bytes of
    // "中" become "%E4%B8%AD".
    static const std::string kept = "-._~:/?#[]@!$&'()*+,;=%";
    std::string out;
    out.reserve(address.size());
    for (unsigned char c : address) {
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x80 && kept.find(static_cast<char>(c)) != std::string::npos) {
            out += static_cast<char>(c);
        } else {
            // Room for "%", two hex digits and the closing zero; c is an unsigned char, so it
            // never needs more digits.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// True means the link has been taken over by a prompt and the caller must not load it. Without
// detect logic, just the "download.php" ending counts.
bool DetectViewController::urlDownloadableWithRequestUrl(const std::string& link) {
    auto logic = detectLogic();
    if (!(logic && logic->urlDownloadable(link)) && !endsWith(link, "download.php")) return false;
    // Kept for clickedButtonAtIndex, which runs when the user answers. There is room for one link,
    // so a later prompt replaces it.
    downloadableURL = link;
    QECommonKits::MessageBox("确认添加任务到离线空间？", "链接可下载", kDownloadableBoxTag,
                             std::static_pointer_cast<DetectViewController>(shared_from_this()), {"取消", "确定"});
    return true;
}

void DetectViewController::loadUlr(const std::string& address) {
    if (address.empty()) return;
    if (urlDownloadableWithRequestUrl(address)) return;
    // Loading the view creates quicklinkVC, inputBoxVC and the toolbar, all used below; a caller
    // may pass an address before the browser has been shown.
    if (!isViewLoaded()) view();
    quicklinkVC->view()->setHidden(true);
    bCanPlaySounds = true;
    // The web view is made on the first load and again after homeAction has dropped it. Index 0
    // puts it behind the input bar, the progress bar and the quick-link page, which is why that
    // page must be hidden to see it.
    if (!webView) {
        const CGFloat height = view()->frame().size.height - 44 - toolbarView->frame().size.height;
        webView = std::make_shared<UIWebView>(CGRectMake(0, 44, 320, height));
        webView->setScalesPageToFit(true);
        webView->setAutoresizingMask(UIViewAutoresizingFlexibleHeight);
        view()->insertSubview(webView, 0);
        webView->setDelegate(std::static_pointer_cast<DetectViewController>(shared_from_this()));
    }
    // An address without a scheme is a web address; one that names its
    // scheme (https included) loads as it is.
    const std::string full = hasScheme(address) ? address : "http://" + address;
    const std::string escaped = escapedAddress(full);
    // The user sees the decoded form, while the web view and the detection get the escaped one.
    inputBoxVC->urlTF->setText(unescaped(escaped));
    webView->loadRequest(escaped);
    detectWithLoadUrl(escaped);
}

// ---- load decisions ----

std::optional<bool> DetectViewController::shouldStartLoadWithRequest(UIWebView*, const std::string& url,
                                                                     UIWebViewNavigationType type) {
    // Such an address is a message from the page, so each path through this block returns false
    // and the web view never tries to load it.
    if (startsWith(lower(url), kCustomScheme)) {
        // "scheme:...||url=LINK||name=NAME||..." hands a file over.
        const std::string decoded = unescaped(url);
        std::vector<std::string> fields;
        size_t from = 0;
        for (size_t at = decoded.find("||"); at != std::string::npos; at = decoded.find("||", from)) {
            fields.push_back(decoded.substr(from, at - from));
            from = at + 2;
        }
        fields.push_back(decoded.substr(from));
        if (fields.size() == 4) {
            std::string link = fields[1];
            if (link.find("url=") != std::string::npos) link = link.size() > 4 ? link.substr(4) : "";
            std::string name = fields[2];
            if (name.find("name=") != std::string::npos) name = name.size() > 5 ? name.substr(5) : "";
            // Set before the prompt is raised, because the confirmed request takes the task name
            // from this member.
            strLinkClickedTaskName = name;
            urlDownloadableWithRequestUrl(link);
        }
        return false;
    }
    // The finish callback isn't told the navigation type, so it is remembered here for
    // detectWithDidFinishLoadRequestUrl.
    theWebviewNavigationType = static_cast<int>(type);
    currentRequestURL = url;
    auto logic = detectLogic();
    if (logic && !logic->logicDetect_webViewShouldStartLoadWithURL(url)) return false;
    if (urlDownloadableWithRequestUrl(url)) return false;
    if (type == UIWebViewNavigationTypeLinkClicked || type == UIWebViewNavigationTypeBackForward) {
        // A new page may play the found-resources sound once more; showResourceBubbleWithCount
        // clears the flag when it plays it.
        bCanPlaySounds = true;
        if (NSString_FZ::legalStrURL(url) && inputBoxVC) inputBoxVC->urlTF->setText(url);
    }
    detectWithShouldStartLoadRequestUrl(url, type);
    refreshBtnState();
    return true;
}

void DetectViewController::webViewDidStartLoad(UIWebView*) {
    if (inputBoxVC) inputBoxVC->startLoadingUrl(currentRequestURL);
    if (auto logic = detectLogic()) logic->logicDetect_webViewDidStartLoadURL(currentRequestURL);
}

void DetectViewController::takePicture() {
    if (!webView) return;
    WebSnapshot shot;
    if (!webView->snapshot(&shot) || shot.width <= 0 || shot.height <= 0) return;
    // The top square of the page.
    const int side = std::min(shot.width, shot.height);
    auto picture = UIImage::imageWithPremultipliedRGBA(shot.rgba.data(), side, side, shot.width * 4);
    // Filed under the web view's address at the time of the shot, not the one that started the
    // timer, so a page opened in between gets its own picture.
    DetectPageImageCache::shared().storeImage(webView->request(), picture);
}

void DetectViewController::webViewDidFinishLoad(UIWebView* view) {
    if (!view) return;
    view->stringByEvaluatingJavaScriptFromString("document.body.style.webkitTouchCallout='none';");
    const std::string address = view->request();
    // Repeated finishes of one address are reported and pictured once. homeAction and a refresh
    // clear the remembered address, so the same page then counts as a new opening.
    if (address != strPreviousReportOpenUrl) {
        auto data = qe_globalClassObject<FZReportData>();
        data->strURL = address;
        data->lResult = 0;
        report(kEventWebOpen);
        strPreviousReportOpenUrl = address;
        // The timer keeps the browser (and its web view) until it has run.
        auto self = std::static_pointer_cast<DetectViewController>(shared_from_this());
        NSTimer::scheduledTimerWithTimeInterval(2.0, false, [self](NSTimer&) { self->takePicture(); });
    }
    // Set before the calls below, which use it for the favourite mark, the input bar, the
    // detection and the state of the save button. After redirects it can differ from the address
    // first requested.
    currentRequestURL = address;
    if (auto logic = quicklinkLogic()) saveButton->setSelected(logic->linkAlreadyFavored(currentRequestURL));
    if (inputBoxVC) inputBoxVC->finishLoadingUrl(currentRequestURL);
    if (auto logic = detectLogic()) logic->logicDetect_webViewDidFinishLoadURL(currentRequestURL);
    // Title and address are asked of the page itself and kept, since saveAction needs the same
    // pair later. If either is empty, no history entry is made.
    strFinishedLoadWebName = view->stringByEvaluatingJavaScriptFromString("document.title");
    strFinishedLoaWebURL = view->stringByEvaluatingJavaScriptFromString("document.location.href");
    refreshBtnState();
    detectWithDidFinishLoadRequestUrl(currentRequestURL);
    if (!strFinishedLoadWebName.empty() && !strFinishedLoaWebURL.empty()) {
        if (auto logic = quicklinkLogic())
            logic->addHistoryWithParam(ValueArray{Value(strFinishedLoadWebName), Value(strFinishedLoaWebURL)});
    }
    preventKelvash(currentRequestURL);
}

void DetectViewController::didFailLoadWithError(UIWebView*, const std::shared_ptr<NSError>& error) {
    const int64_t code = error ? error->code() : 0;
    // Without an error object the last requested address stays and the code is 0, which still
    // shows the box. With one that names no failing address, the address becomes "", and
    // refreshBtnState then disables the save button.
    if (error)
        currentRequestURL = error->userInfo().count(NSURLErrorFailingURLStringErrorKey)
                                ? error->userInfo().at(NSURLErrorFailingURLStringErrorKey).stringValue()
                                : std::string();
    // These three codes only suppress the message box; the input bar, the detect logic and the
    // report still get them.
    if (code != -999 && code != 102 && code != -1009)
        QECommonKits::MessageBox("您可以尝试刷新界面，或返回上一个界面", "网页加载失败");
    if (inputBoxVC) inputBoxVC->failedLoadingWithError(error);
    if (auto logic = detectLogic()) logic->logicDetect_webViewDidFailLoadWithError(error);
    refreshBtnState();
    auto data = qe_globalClassObject<FZReportData>();
    data->strURL = currentRequestURL;
    data->lResult = code;
    report(kEventWebOpen);
}

// ---- detection ----

void DetectViewController::startDetection(const std::string& url) {
    // Stored before the request goes out, because rspDetectResource drops a reply whose address
    // doesn't match. The zero count disables the resource button until the new result is in.
    detectingURL = url;
    showResourceBubbleWithCount(0);
    if (auto logic = detectLogic()) logic->reqDetectResource(url);
}

void DetectViewController::detectWithLoadUrl(const std::string& url) {
    if (url == kAboutBlank || url.size() <= 9) return;
    startDetection(url);
}

void DetectViewController::detectWithShouldStartLoadRequestUrl(const std::string& url, UIWebViewNavigationType type) {
    // Link clicks are detected here, when the load starts, and the other navigation types in
    // detectWithDidFinishLoadRequestUrl. The two type tests are opposites, so one navigation isn't
    // detected by both.
    if (type != UIWebViewNavigationTypeLinkClicked) return;
    if (url == kAboutBlank || url.size() <= 5 || (detectingURL && *detectingURL == url)) return;
    startDetection(url);
}

void DetectViewController::detectWithDidFinishLoadRequestUrl(const std::string& url) {
    if (theWebviewNavigationType == UIWebViewNavigationTypeLinkClicked) return;
    // loadUlr has usually started a detection for this address already; while detectingURL still
    // holds it, the finished load doesn't ask again.
    if (url == kAboutBlank || url.size() <= 5 || (detectingURL && *detectingURL == url)) return;
    startDetection(url);
}

void DetectViewController::rspDetectResource(const NSNotification& notification) {
    const Value param = NSNotification_FZ::parameter(notification);
    const ValueArray* result = param.array();
    // The first element is the address the reply belongs to. A reply for a page left meanwhile, or
    // one arriving after detectingURL was cleared, is dropped and can't change the badge.
    if (!result || result->empty() || !detectingURL || (*result)[0].stringValue() != *detectingURL) return;
    // A reply of exactly two elements leaves the badge and list alone, but still ends the
    // detection through the timer below.
    if (result->size() != 2) {
        const auto count = static_cast<int>(qe_globalClassObject<FZDetectData>()->marDetectResourceIDList.size());
        showResourceBubbleWithCount(count);
        if (count != 0) showMaskGuideView();
        if (auto logic = detectLogic()) logic->getDetectResourceListInfoFromOZR();
    }
    std::weak_ptr<DetectViewController> weak = std::static_pointer_cast<DetectViewController>(shared_from_this());
    // For one more second detectingURL keeps blocking a repeated request for the same address;
    // after that the page can be detected again. The weak pointer lets the browser go away before
    // the timer fires.
    NSTimer::scheduledTimerWithTimeInterval(1.0, false, [weak](NSTimer&) {
        if (auto self = weak.lock()) self->resetDetectingURL();
    });
}

void DetectViewController::resetDetectingURL() { detectingURL.reset(); }

void DetectViewController::showResourceBubbleWithCount(int count) {
    // A reply may come before the screen was ever shown, and the button and badge exist only once
    // the view is loaded.
    if (!isViewLoaded()) view();
    resourceButton->setEnabled(count != 0);
    // One sound per page visit: the flag falls at the first non-zero count, and later counts stay
    // silent until a navigation sets it again.
    if (count != 0 && bCanPlaySounds) {
        bCanPlaySounds = false;
        if (auto layer = AppDelegate::sharedUILayer()) layer->fz_playSounds(0);
    }
    badgeView->setValue(std::to_string(count));
}

void DetectViewController::showMaskGuideView() {
    auto defaults = NSUserDefaults::standardUserDefaults();
    // A missing key means the guide hasn't been shown, and a stored true also allows it; only a
    // stored false ends here. The last line writes that false.
    if (!defaults->objectForKey(kGuideKey).isNil() && !defaults->boolForKey(kGuideKey)) return;
    if (auto layer = AppDelegate::sharedUILayer()) {
        // The guide window is built on first need, and its controller is tested again because
        // creating it might not have set it.
        if (!layer->maskGuideVC) layer->createGuideWindow();
        if (layer->maskGuideVC) layer->maskGuideVC->maskGuide(kGuideDetect);
    }
    defaults->setBool(false, kGuideKey);
}

void DetectViewController::detectLogicDidReceiveFileList(const ValueArray& items) {
    if (items.empty()) return;
    // Held until the box is answered; a newer list replaces it, so the confirmation applies to the
    // list received last.
    pendingFileList_ = items;
    char text[96];
    // The fixed text takes 30 bytes in UTF-8 and a 64-bit count at most 20 digits, so with the
    // closing zero 51 of the 96 bytes are needed.
    std::snprintf(text, sizeof text, "确认创建%zu个离线任务？", items.size());
    QECommonKits::MessageBox(text, "页面文件列表", kFileListBoxTag,
                             std::static_pointer_cast<DetectViewController>(shared_from_this()), {"取消", "确定"});
}

// ---- toolbar ----

void DetectViewController::refreshBtnState() {
    // The buttons exist only after loadView. The resource button isn't handled here, as it follows
    // the resource count and not the page history.
    if (!isViewLoaded()) return;
    if (webView) {
        backButton->setEnabled(webView->canGoBack());
        forwardButton->setEnabled(webView->canGoForward());
        homeButton->setEnabled(true);
        saveButton->setEnabled(!currentRequestURL.empty() && currentRequestURL != kAboutBlank);
    } else {
        for (const auto& b : {backButton, forwardButton, homeButton, saveButton}) b->setEnabled(false);
    }
}

void DetectViewController::browserBackAction() {
    bCanPlaySounds = true;
    showResourceBubbleWithCount(0);
    // Clearing it makes a late reply for the page being left fall through in rspDetectResource,
    // and lets the page gone back to be detected when it finishes. browserForwardAction does the
    // same.
    detectingURL.reset();
    if (webView) webView->goBack();
}

void DetectViewController::browserForwardAction() {
    bCanPlaySounds = true;
    showResourceBubbleWithCount(0);
    detectingURL.reset();
    if (webView) webView->goForward();
}

void DetectViewController::homeAction() {
    if (webView) {
        // The delegate goes first, so that stopping a running load can't call back into
        // didFailLoadWithError while the browser is being reset.
        webView->setDelegate(nullptr);
        webView->stopLoading();
        webView->removeFromSuperview();
        webView.reset();
    }
    inputBoxVC->resetLayoutAndContent();
    inputBoxVC->failedLoadingWithError(nullptr);
    // The quick-link page is a plain subview that is merely hidden and shown, so nothing else
    // sends it these appearance calls; they are made by hand around the change, in their usual
    // order.
    quicklinkVC->viewWillAppear(false);
    quicklinkVC->view()->setHidden(false);
    quicklinkVC->viewDidAppear(false);
    showResourceBubbleWithCount(0);
    // Comes after the web view was dropped, so it takes the branch that disables back, forward,
    // home and save.
    refreshBtnState();
    strPreviousReportOpenUrl = "";
}

void DetectViewController::saveAction() {
    auto logic = quicklinkLogic();
    if (!logic) return;
    // The button is a toggle: selected means already saved, and a tap removes the link and returns
    // without a report. Only an attempt to add one reaches the report at the end.
    if (saveButton->isSelected()) {
        logic->removeFavoredLink(strFinishedLoaWebURL);
        saveButton->setSelected(false);
        return;
    }
    if (strFinishedLoadWebName.empty() || strFinishedLoaWebURL.empty()) return;
    const int result =
        logic->addQuicklinkWithParam(ValueArray{Value(strFinishedLoadWebName), Value(strFinishedLoaWebURL)});
    if (result == 0) {
        QECommonKits::MessageBox("收藏成功!");
        saveButton->setSelected(true);
    } else if (result == FZQuicklinkAlreadyFavored) {
        FZMessageDescription::showDescriptionByCode(806);
    } else {
        char text[96];
        std::snprintf(text, sizeof text, "添加到收藏失败！错误码：%d", result);
        QECommonKits::MessageBox(text);
    }
    auto data = qe_globalClassObject<FZReportData>();
    data->iActionPromoter = 0;
    data->strName = strFinishedLoadWebName;
    data->strURL = strFinishedLoaWebURL;
    data->lResult = result;
    report(kEventWebSave);
}

void DetectViewController::detectAction() {
    auto nav = navigationController();
    if (!nav) return;
    nav->pushViewController(std::make_shared<DetectResourceViewController>(), true);
}

void DetectViewController::closeAction() {
    if (webView && UIWebView_FZ::hasVideo(webView)) UIWebView_FZ::pause(webView);
    // The delegate may close the screen in its own way by returning true. Otherwise the navigation
    // controller is dismissed if it was itself presented, and this controller if not.
    if (auto d = delegate.lock())
        if (d->detectViewControllerDidDismiss(this)) return;
    if (auto nav = navigationController(); nav && nav->presentingViewController())
        nav->dismissViewControllerAnimated(true);
    else
        dismissViewControllerAnimated(true);
}

// ---- other screens ----

void DetectViewController::quicklinkViewControllerDidSelectLink(DetectQuicklinkViewController*,
                                                                const std::string& link) {
    quicklinkVC->view()->setHidden(true);
    loadUlr(link);
}

void DetectViewController::quicklinkViewControllerDidSelectAdd(DetectQuicklinkViewController*) {
    auto nav = navigationController();
    if (!nav) return;
    auto add = std::make_shared<DetectAddQuicklinkViewController>();
    add->delegate = std::static_pointer_cast<DetectViewController>(shared_from_this());
    nav->pushViewController(add, true);
}

void DetectViewController::addQuicklinkViewControllerDidSelectLink(DetectAddQuicklinkViewController*,
                                                                   const std::string& link) {
    if (auto nav = navigationController()) nav->popViewControllerAnimated(true);
    loadUlr(link);
}

void DetectViewController::inputBoxDidTappedClose(DetectInputBoxViewController*) { closeAction(); }

void DetectViewController::inputBoxDidTappedStop(DetectInputBoxViewController*) {
    if (webView) webView->stopLoading();
}

void DetectViewController::inputBoxDidTappedRefreshWithUrl(DetectInputBoxViewController*, const std::string& url) {
    bCanPlaySounds = true;
    if (url.empty()) return;
    // Makes a refresh count as a new opening in webViewDidFinishLoad, though the address is the
    // same.
    strPreviousReportOpenUrl = "";
    loadUlr(url);
}

void DetectViewController::inputBoxViewControllerDidFinishInputUrl(DetectInputBoxViewController* box,
                                                                   const std::optional<std::string>& url) {
    // Puts the input box back to the 44-high bar set up in viewDidLoad before anything loads. An
    // absent address means there is nothing to open, which differs from an empty one that loadUlr
    // ignores itself.
    if (box && box->isViewLoaded()) {
        CGRect f = box->view()->frame();
        f.size.height = 44;
        box->view()->setFrame(f);
    }
    if (url) loadUlr(*url);
}

void DetectViewController::clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) {
    if (!alertView) return;
    const long tag = alertView->tag();
    if (tag == kDownloadableBoxTag) {
        // Index 1 is the second title given to the box, "确定"; cancelling leaves without a request.
        if (buttonIndex != 1) return;
        auto c = centre();
        // Checked before any request is sent, so a full offline space is reported at once. Without
        // authority logic the check is skipped and the request goes ahead.
        if (c && c->authorityLogic && !c->authorityLogic->ostrelRenewalAndCreatLimit()) {
            QECommonKits::MessageBox("您的离线空间已满，请清理后重试。", "创建失败");
            return;
        }
        auto self = std::static_pointer_cast<DetectViewController>(shared_from_this());
        // Removing first keeps a second request from registering the observer twice. It is added
        // before the request, so even an immediate reply is heard, and rspCreatOstrelTask removes
        // it again.
        NSNotificationCenter::defaultCenter().removeObserver(this, kCreateNotification);
        NSNotificationCenter::defaultCenter().addObserver(self, &DetectViewController::rspCreatOstrelTask,
                                                          kCreateNotification);
        showLoading("正在创建...");
        qe_globalClassObject<FZReportData>()->iActionPromoter = kPromoterPromptedLink;
        const std::string name =
            strLinkClickedTaskName.empty() ? std::string(FZDetectUnnamedTaskName) : strLinkClickedTaskName;
        // A service set from outside wins; otherwise a default one is built around the
        // offline-space logic, which may be null.
        std::shared_ptr<FZDetectOstrelService> service = ostrelService;
        if (!service) service = std::make_shared<FZDetectOstrelLogicService>(c ? c->ostrelLogic : nullptr);
        service->reqCreateOstrelTaskByParam(ValueArray{Value(name), Value(downloadableURL)});
        strLinkClickedTaskName.clear();
    } else if (tag == kCreatedBoxTag) {
        if (buttonIndex == 1) {
            auto logic = detectLogic();
            // The row is looked up only when the user taps "查看", since the list may have changed
            // after the task was created. A negative row opens nothing.
            const int row =
                logic ? logic->ostrelIndexByOstrelTaskId(qe_globalClassObject<FZDetectData>()->ullOstrelTaskIdCreated)
                      : kNotInOstrel;
            if (row != kNotInOstrel && row >= 0) {
                if (auto opener = DetectResourceViewController::opener()) opener->openFileAtIndex(row);
            }
        }
        // Runs for both buttons: with no page open, the address typed for the download has nothing
        // to refer to and is cleared.
        if (!webView && inputBoxVC && inputBoxVC->isViewLoaded()) inputBoxVC->urlTF->setText("");
    } else if (tag == kFileListBoxTag) {
        // Moving out of an optional leaves it engaged, so the explicit reset is needed to mark the
        // list as used. It happens before the button test, so cancelling discards the list too.
        std::optional<ValueArray> items = std::move(pendingFileList_);
        pendingFileList_.reset();
        if (buttonIndex != 1 || !items) return;
        if (auto logic = detectLogic()) logic->createPomreyTask(*items);
    }
}

// ---- replies ----

void DetectViewController::rspCreatOstrelTask(const NSNotification& notification) {
    // Stops listening after the first reply, so results of tasks created on other screens don't
    // raise a box here.
    NSNotificationCenter::defaultCenter().removeObserver(this, kCreateNotification);
    hideLoading();
    // The notification carries an NSError only on failure; anything else as its parameter is taken
    // as success.
    auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>();
    if (!error) {
        QECommonKits::MessageBox("创建离线任务成功!", "", kCreatedBoxTag,
                                 std::static_pointer_cast<DetectViewController>(shared_from_this()), {"确认", "查看"});
        return;
    }
    showOstrelCreateError(error->code(), 805);
}

void DetectViewController::rspCreatMutiOstrelTask(const NSNotification&) {
    auto data = qe_globalClassObject<FZOstrelData>();
    char text[160];
    // Needs at most 79 bytes of the 160: 48 for the fixed UTF-8 text, three times 10 digits and
    // the closing zero.
    std::snprintf(text, sizeof text, "共创建%u个离线任务，成功%u个，失败%u个", data->uMutiTaskCount,
                  data->uMutiTaskSuccessfulCount, data->uMutiTaskFailedCount);
    QECommonKits::MessageBox(text, "创建离线任务完成!", kCreatedBoxTag,
                             std::static_pointer_cast<DetectViewController>(shared_from_this()), {"确认", "查看"});
}

void DetectViewController::detectApplicationDidEnterBackground(const NSNotification&) {
    // Keyboard and input bar are put away only if a private password exists; otherwise editing is
    // left as it was.
    if (!qe_globalClassObject<FZAppData>()->existPrivPassword()) return;
    if (webView) webView->endEditing(true);
    if (inputBoxVC) inputBoxVC->resetLayout();
}

void DetectViewController::preventKelvash(const std::string& url) {
    if (!webView) return;
    const std::string portal = FZLogicDetect::downloadPortalAddress();
    // origin() compares scheme, host and port together, so the portal's pages match whatever their
    // path. The last test limits this to plain http pages.
    if (!portal.empty() && origin(url) == origin(portal) && startsWith(lower(url), "http://")) {
        const std::string sentinel = FZLogicDetect::sentinelPageUrl();
        // Shared click handler for the three scripts below. Returning false cancels the element's
        // own action, so the click opens just the sentinel page. The address sits in single
        // quotes, so it must not contain one.
        const std::string open = "function(){window.open('" + sentinel + "');return false;}";
        // Each script tests that its elements exist and leaves quietly if not, as a page may have
        // only some of them. The enclosing function keeps the variables out of the page's global
        // names.
        webView->stringByEvaluatingJavaScriptFromString(
            "(function(){var p=document.getElementById('PlayBtn');if(!p||!p.parentNode)return;"
            "var b=p.parentNode.getElementsByClassName('download_btn')[0];"
            "if(b&&b.firstElementChild)b.firstElementChild.onclick=" +
            open + ";})();");
        webView->stringByEvaluatingJavaScriptFromString(
            "(function(){var c=document.getElementById('_all_check_0');if(!c||!c.parentNode)return;"
            "var a=c.parentNode.getElementsByClassName('dl_all')[0];if(a)a.onclick=" +
            open + ";})();");
        webView->stringByEvaluatingJavaScriptFromString(
            "(function(){var l=document.getElementById('download_list_0');if(!l)return;"
            "var a=l.getElementsByTagName('a');for(var i=0;i<a.length;i++)a[i].onclick=" +
            open + ";})();");
        return;
    }
    const std::string catalogue = resourceCatalogueHost();
    // The empty test is needed because hostOf gives "" for an address without a host, such as
    // "about:blank", which would otherwise equal a catalogue host that was never set.
    if (!catalogue.empty() && hostOf(url) == catalogue)
        webView->stringByEvaluatingJavaScriptFromString("iosClientVerCallBack(2)");
}
