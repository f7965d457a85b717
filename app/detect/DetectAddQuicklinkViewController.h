// DetectAddQuicklinkViewController: the screen "添加我的导航" on which quick
// links are added in three ways, one per tab: 1 the recommended sites, 2 the
// browsing history (each row marked as a quick link or not, with one button
// to add or remove it; a tap on a row opens its address in the browser),
// 3 a form with a title and an address. The lists come straight from
// FZDetectData. AddQuicklinkCell is the two-line row with its add and delete
// buttons. Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui/UITableView.h"
#include "ui/UITableViewCell.h"
#include "ui/UITextField.h"
#include "ui/UIViewController.h"

class DetectAddQuicklinkViewController;
class UIButton;
class UIImageView;
class UILabel;

class DetectAddQuicklinkViewControllerDelegate {
  public:
    virtual ~DetectAddQuicklinkViewControllerDelegate() = default;
    // addQuicklinkViewController:didSelectLink:
    virtual void addQuicklinkViewControllerDidSelectLink(DetectAddQuicklinkViewController*, const std::string&) {}
};

class AddQuicklinkCell : public UITableViewCell {
  public:
    static constexpr const char* kReuseIdentifier = "AddQuicklinkCell";
    AddQuicklinkCell();
    std::shared_ptr<UILabel> titleLabel, subtitleLabel;
    std::shared_ptr<UIButton> addButton, deleteButton;
};

class DetectAddQuicklinkViewController : public UIViewController,
                                         public UITableViewDataSource,
                                         public UITableViewDelegate,
                                         public UITextFieldDelegate {
  public:
    // Loads the history.
    DetectAddQuicklinkViewController();

    void loadView() override;
    void viewDidLoad() override;

    // ---- the list of tabs 1 and 2 ----
    long numberOfRowsInSection(UITableView* tableView, long section) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                           const NSIndexPath& indexPath) override;
    std::optional<CGFloat> heightForRowAtIndexPath(UITableView*, const NSIndexPath&) override { return 56; }
    void didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;

    // ---- actions ----
    void backAction();
    void subtabAction(UIButton* sender);
    void subtabIndexChanged(int index);
    void cellAddAction(UIButton* sender);
    void cellDeleteAction(UIButton* sender);
    void saveManualInputAction();
    std::optional<bool> textFieldShouldReturn(UITextField* textField) override;
    // Whether a quick link's address equals the address, every "http://"
    // removed from both.
    bool existUrlInQuicklinkList(const std::string& url) const;

    int currentIndex = 1;
    std::weak_ptr<DetectAddQuicklinkViewControllerDelegate> delegate;
    std::shared_ptr<UIButton> frequencyTabButton, historyTabButton, manualTabButton;
    std::shared_ptr<UIImageView> tabIndicator;
    std::shared_ptr<UITableView> tableView;
    std::shared_ptr<UIView> manualView;
    std::shared_ptr<UITextField> linkTitleTF, linkUrlTF;
    std::shared_ptr<UIButton> saveButton;

  private:
    // The name and address of the row of the current tab (none past the end).
    std::optional<std::pair<std::string, std::string>> rowLink(long row) const;
};
