// PlayerSubtitleView: the subtitle list of the player screen, one row per
// subtitle of the play data (PlayerSubtitleCell). Its state says what shows
// besides the rows: 0 loading (spinner), 1 load failed (notice), 2 loaded
// (the no-subtitle notice when the list is empty). Choosing a row unloads
// the current subtitle and has the player logic download and load the
// chosen one; the loaded row's button turns subtitles off. A tap outside the
// table asks the delegate to close the list. Main thread.
#pragma once

#include <memory>
#include <optional>

#include "ui/NSIndexPath.h"
#include "ui/UITableView.h"
#include "ui/UITableViewCell.h"
#include "ui/UIView.h"

class NSNotification;
class UIActivityIndicatorView;
class UIButton;
class UIGestureRecognizer;
class UIImageView;
class UILabel;

class PlayerSubtitleCell : public UITableViewCell {
  public:
    static constexpr const char* kInterfaceFile = "PlayerSubtitleCell";
    PlayerSubtitleCell() : UITableViewCell(UITableViewCellStyleDefault, kInterfaceFile) {}
    void awakeFromNib();

    std::shared_ptr<UIButton> controlBtn;
    std::shared_ptr<UIActivityIndicatorView> activityView;
    std::shared_ptr<UILabel> failedL;
    std::shared_ptr<UIImageView> lineImgV;
    std::shared_ptr<UILabel> nameL;

    static void registerInterfaceFile();
};

class playerSubTitleViewDelegate {
  public:
    virtual ~playerSubTitleViewDelegate() = default;
    virtual void subtitleViewWillDismiss() {}
    virtual void unloadSubTitle() {}
};

class PlayerSubtitleView : public UIView, public UITableViewDataSource, public UITableViewDelegate {
  public:
    static constexpr const char* kInterfaceFile = "PlayerSubtitleView";
    using UIView::UIView;
    ~PlayerSubtitleView() override;

    void awakeFromNib();
    void setEnumSubtitleViewState(int state);
    void rspVodGetSubTitle(const NSNotification& notification);
    void rspDownloadSubTileFile(const NSNotification& notification);
    void closeAction(UIButton* sender);
    void unloadSubtitle();
    void dismissGesture(UIGestureRecognizer& recognizer);

    long numberOfRowsInSection(UITableView* tableView, long section) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* tableView,
                                                           const NSIndexPath& indexPath) override;
    void didSelectRowAtIndexPath(UITableView* tableView, const NSIndexPath& indexPath) override;

    std::shared_ptr<UITableView> subtitleTableView;
    std::optional<NSIndexPath> selectedIndexPath;
    std::shared_ptr<UILabel> subtitleLoadFailedL;
    std::shared_ptr<UILabel> noSubtitleL;
    std::shared_ptr<UIActivityIndicatorView> subtitleLoadingActivityView;
    std::shared_ptr<UIImageView> backgroundImgV;
    std::weak_ptr<playerSubTitleViewDelegate> subTitleDelegate;
    int enumSubtitleViewState = 0;

    static void registerInterfaceFile();

  private:
    void showLoaded();
};
