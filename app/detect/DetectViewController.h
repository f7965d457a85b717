// DetectViewController ("找资源"): the resource-detecting browser. An address
// box on top, the page (or, before the first page and after the home button,
// the quick-link home grid) in the middle and a toolbar at the bottom. Every
// page is handed to the detect logic; the number of downloadable resources
// found on the current page shows as a badge on the resource button, which
// opens the detected-resource list. A link to a downloadable file is not
// opened: the browser offers to create an offline task for it (box 135).
// Pages can be saved as quick links and go into the browsing history.
//
// Load decisions: links of the custom scheme "scheme" never load (a
// four-field one with a downloadable link offers its task); the sentinel
// page, the file list and black-listed addresses are refused by the detect
// logic; downloadable links are refused with the prompt. The page rewrites
// of the download portal run only on pages whose scheme, host and port are
// the configured portal's. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "detect/DetectAddQuicklinkViewController.h"
#include "detect/DetectInputBoxViewController.h"
#include "detect/DetectQuicklinkViewController.h"
#include "detect/FZLogicDetect.h"
#include "platform/ns_error.h"
#include "ui/UIAlertView.h"
#include "ui/UIWebView.h"
#include "ui/UIViewController.h"

class DetectViewController;
class GKPBadgeView;
class NSNotification;
class UIButton;
class UIImage;
class UIImageView;

class DetectViewControllerDelegate {
  public:
    virtual ~DetectViewControllerDelegate() = default;
    // detectViewControllerDidDismiss: (false: not answered, the browser
    // dismisses itself).
    virtual bool detectViewControllerDidDismiss(DetectViewController*) { return false; }
};

// The page pictures the browser takes two seconds after a page finishes,
// by page address; the quick-link grid shows them.
class DetectPageImageCache {
  public:
    static DetectPageImageCache& shared();
    void storeImage(const std::string& key, std::shared_ptr<UIImage> image);
    std::shared_ptr<UIImage> imageForKey(const std::string& key) const;
    void clear();

  private:
    std::vector<std::pair<std::string, std::shared_ptr<UIImage>>> images_;
};

class DetectViewController : public UIViewController,
                             public UIWebViewDelegate,
                             public DetectQuicklinkViewControllerDelegate,
                             public DetectAddQuicklinkViewControllerDelegate,
                             public DetectInputBoxViewControllerDelegate,
                             public UIAlertViewDelegate,
                             public FZLogicDetectFileListDelegate {
  public:
    static constexpr long kDownloadableBoxTag = 135;
    static constexpr long kCreatedBoxTag = 136;
    // The box that asks before a page's file list becomes offline tasks.
    static constexpr long kFileListBoxTag = 137;
    static constexpr CGFloat kToolbarHeight = 44;

    // The host of the service's resource-catalogue site, whose pages are told
    // the client's version ("" : none, the default).
    static void setResourceCatalogueHost(std::string host);
    static std::string resourceCatalogueHost();

    DetectViewController();
    ~DetectViewController() override;
    // A browser with its observers (what the offline-space screen makes).
    static std::shared_ptr<DetectViewController> make();

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // ---- loading ----
    void loadUlr(const std::string& address);
    bool urlDownloadableWithRequestUrl(const std::string& link);
    // The escaping of loadUlr: every byte outside the URL characters
    // (letters, digits, "-._~:/?#[]@!$&'()*+,;=%") becomes %XX.
    static std::string escapedAddress(const std::string& address);
    // Whether the address names its scheme ("name://" or "about:").
    static bool hasScheme(const std::string& address);

    // ---- web view ----
    std::optional<bool> shouldStartLoadWithRequest(UIWebView* webView, const std::string& url,
                                                   UIWebViewNavigationType type) override;
    void webViewDidStartLoad(UIWebView* webView) override;
    void webViewDidFinishLoad(UIWebView* webView) override;
    void didFailLoadWithError(UIWebView* webView, const std::shared_ptr<NSError>& error) override;

    // ---- detection ----
    void detectWithLoadUrl(const std::string& url);
    void detectWithShouldStartLoadRequestUrl(const std::string& url, UIWebViewNavigationType type);
    void detectWithDidFinishLoadRequestUrl(const std::string& url);
    void rspDetectResource(const NSNotification& notification);
    void resetDetectingURL();
    void showResourceBubbleWithCount(int count);
    void showMaskGuideView();
    void detectLogicDidReceiveFileList(const ValueArray& items) override;

    // ---- toolbar ----
    void refreshBtnState();
    void browserBackAction();
    void browserForwardAction();
    void homeAction();
    void saveAction();
    void detectAction();
    void closeAction();

    // ---- other screens ----
    void quicklinkViewControllerDidSelectLink(DetectQuicklinkViewController*, const std::string& link) override;
    void quicklinkViewControllerDidSelectAdd(DetectQuicklinkViewController*) override;
    void addQuicklinkViewControllerDidSelectLink(DetectAddQuicklinkViewController*, const std::string& link) override;
    void inputBoxDidTappedClose(DetectInputBoxViewController*) override;
    void inputBoxDidTappedStop(DetectInputBoxViewController*) override;
    void inputBoxDidTappedRefreshWithUrl(DetectInputBoxViewController*, const std::string& url) override;
    void inputBoxViewControllerDidFinishInputUrl(DetectInputBoxViewController*,
                                                 const std::optional<std::string>& url) override;
    void clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) override;

    // ---- replies ----
    void rspCreatOstrelTask(const NSNotification& notification);
    void rspCreatMutiOstrelTask(const NSNotification& notification);
    void detectApplicationDidEnterBackground(const NSNotification& notification);
    void preventKelvash(const std::string& url);

    // ---- fields ----
    std::shared_ptr<UIWebView> webView;
    std::shared_ptr<DetectQuicklinkViewController> quicklinkVC;
    std::shared_ptr<DetectInputBoxViewController> inputBoxVC;
    std::weak_ptr<DetectViewControllerDelegate> delegate;
    std::shared_ptr<UIView> toolbarView;
    std::shared_ptr<UIButton> backButton, forwardButton, homeButton, saveButton, resourceButton;
    std::shared_ptr<GKPBadgeView> badgeView;
    std::shared_ptr<UIImageView> progressImageView;
    std::string currentRequestURL;
    std::optional<std::string> detectingURL;
    int theWebviewNavigationType = UIWebViewNavigationTypeOther;
    std::string downloadableURL;
    std::string strLinkClickedTaskName;
    std::string strFinishedLoadWebName;
    std::string strFinishedLoaWebURL;
    std::string strPreviousReportOpenUrl;
    bool bCanPlaySounds = false;
    // Where a prompted link's offline task is created (null: the offline
    // logic of the logic centre).
    std::shared_ptr<FZDetectOstrelService> ostrelService;

  private:
    void startObserving();
    void report(int64_t event);
    void showLoading(const char* text);
    void hideLoading();
    void takePicture();
    void startDetection(const std::string& url);
    std::optional<ValueArray> pendingFileList_;
    bool observing_ = false;
};
