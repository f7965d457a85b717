// DetectInputBoxViewController: the bar at the top of the detecting browser.
// An address field, a search field with a choice of three engines, close,
// reload and stop buttons and the page-load progress bar; while the address
// is edited a list of the browsing history drops down. It turns the typed
// text into a page or search address and hands it to the browser (the
// delegate), which does the loading. The engine chosen in the menu holds for
// this box only; a new box starts with the stored engine. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "detect/SearchEnginesMenu.h"
#include "platform/ns_error.h"
#include "ui/UIGestureRecognizer.h"
#include "ui/UITableView.h"
#include "ui/UITextField.h"
#include "ui/UIViewController.h"

class DetectInputBoxViewController;
class NSTimer;
class UIButton;
class UIImageView;
class UITapGestureRecognizer;

class DetectInputBoxViewControllerDelegate {
  public:
    virtual ~DetectInputBoxViewControllerDelegate() = default;
    virtual void inputBoxDidTappedClose(DetectInputBoxViewController*) {}
    virtual void inputBoxDidTappedStop(DetectInputBoxViewController*) {}
    // inputBox:didTappedRefreshWithUrl:
    virtual void inputBoxDidTappedRefreshWithUrl(DetectInputBoxViewController*, const std::string&) {}
    // inputBoxViewController:didFinishInputUrl: (nullopt: no address)
    virtual void inputBoxViewControllerDidFinishInputUrl(DetectInputBoxViewController*,
                                                         const std::optional<std::string>&) {}
};

class DetectInputBoxViewController : public UIViewController,
                                     public UITextFieldDelegate,
                                     public UITableViewDataSource,
                                     public UITableViewDelegate,
                                     public UIGestureRecognizerDelegate,
                                     public SearchEnginesMenuDelegate {
  public:
    static constexpr const char* kSearchSuffix = "Quiloe下载分享";
    static constexpr CGFloat kBarHeight = 44;
    // The query address of an engine for a text (percent-escaped); "" for an
    // index outside 0..2.
    static std::string searchAddress(int engine, const std::string& text);
    // The random source of the progress steps (tests make it repeatable);
    // null restores the default.
    static void setRandomSource(std::function<unsigned()> source);

    // Loads the history into memory.
    DetectInputBoxViewController();
    ~DetectInputBoxViewController() override;

    void loadView() override;
    void viewDidLoad() override;

    // ---- what the browser calls ----
    void startLoadingUrl(const std::string& url);
    void finishLoadingUrl(const std::string& url);
    void failedLoadingWithError(const std::shared_ptr<NSError>& error);
    void resetLayout();
    void resetLayoutAndContent();
    void setProgressView(const std::shared_ptr<UIImageView>& view);

    // ---- actions ----
    void closeAction();
    void cancelAction();
    void refreshAction();
    void stopAction();
    void searchEngineAction();
    void tapAction();

    // ---- delegates ----
    void textFieldDidBeginEditing(UITextField* textField) override;
    std::optional<bool> textFieldShouldReturn(UITextField* textField) override;
    long numberOfRowsInSection(UITableView* tableView, long section) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                           const NSIndexPath& indexPath) override;
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView*, const NSIndexPath&) override { return 56; }
    void didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;
    void scrollViewWillBeginDragging(UIScrollView* scrollView) override;
    std::optional<bool> gestureRecognizerShouldReceiveTouch(UIGestureRecognizer*, UITouch* touch) override;
    void searchEnginesMenuDidSeletectSearchEngine(SearchEnginesMenu* menu, int engine) override;

    // ---- state ----
    std::string strLoadingURL;
    std::shared_ptr<NSTimer> progressTimer;
    unsigned progress = 0;
    int currentSearchEngine = 0;
    std::shared_ptr<SearchEnginesMenu> searchEnginesMenu;
    std::weak_ptr<DetectInputBoxViewControllerDelegate> delegate;

    // ---- views ----
    std::shared_ptr<UIView> inputView;
    std::shared_ptr<UIImageView> borderImageView;
    std::shared_ptr<UITextField> urlTF;
    std::shared_ptr<UITextField> searchTF;
    std::shared_ptr<UIImageView> searchIcon;
    std::shared_ptr<UIButton> searchEngineView;
    std::shared_ptr<UIButton> closeButton;
    std::shared_ptr<UIButton> cancelButton;
    std::shared_ptr<UIView> refreshView;
    std::shared_ptr<UIButton> refreshButton;
    std::shared_ptr<UIButton> stopButton;
    std::shared_ptr<UITableView> historyListView;
    std::shared_ptr<UITapGestureRecognizer> tapGesture;
    std::weak_ptr<UIImageView> progressView;

  private:
    void progressTick();
    void redrawProgress();
    void stopTimer();
    void removeMenu();
    void showEngineIcon();
    void setViewHeight(CGFloat height);
    CGFloat expandedHeight() const;
    std::shared_ptr<DetectInputBoxViewControllerDelegate> listener() const { return delegate.lock(); }
    std::shared_ptr<NSTimer> finishTimer_;
};
