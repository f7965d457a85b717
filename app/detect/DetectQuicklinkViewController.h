// DetectQuicklinkViewController: the detecting browser's home page, a grid of
// tiles (three to a row, 105 points square) with one tile per quick link
// followed by a tile that opens the add-quick-link screen. A tap on a tile
// opens its address in the browser; a long press (with at least one quick
// link) switches to edit mode, where every tile shows a delete button and
// the add tile is gone; a tap anywhere outside the buttons leaves it, and so
// does the deletion of the last quick link. The tiles read the quick links
// of FZDetectData directly and the grid follows its "uQuicklinkCount". Main
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "nimberaSupport/FZGridView.h"
#include "platform/kvo.h"
#include "qe_framework/QEGridViewDataSource.h"
#include "qe_framework/QEGridViewDelegate.h"
#include "ui/UIGestureRecognizer.h"
#include "ui/UIViewController.h"

class DetectQuicklinkViewController;
class UIButton;
class UIImageView;
class UILabel;
class UILongPressGestureRecognizer;
class UITapGestureRecognizer;

// What the browser hears of the grid; both optional.
class DetectQuicklinkViewControllerDelegate {
  public:
    virtual ~DetectQuicklinkViewControllerDelegate() = default;
    // quicklinkViewController:didSelectLink: (the stored address, with its "/").
    virtual void quicklinkViewControllerDidSelectLink(DetectQuicklinkViewController*, const std::string&) {}
    virtual void quicklinkViewControllerDidSelectAdd(DetectQuicklinkViewController*) {}
};

// One tile: the picture, a title bar with the name over it, a delete button
// in the top left corner, and a favicon view that nothing fills.
class QuicklinkGridView : public UIView {
  public:
    explicit QuicklinkGridView(CGRect frame);
    std::shared_ptr<UIImageView> imageView;
    std::shared_ptr<UIView> titleView;
    std::shared_ptr<UILabel> titleLabel;
    std::shared_ptr<UIButton> deleteButton;
    std::shared_ptr<UIImageView> favicon;
    // The "+" of the add tile (shown when its picture is missing).
    std::shared_ptr<UILabel> addMark;
};

class DetectQuicklinkViewController : public UIViewController,
                                      public QEGridViewDataSource,
                                      public QEGridViewDelegate,
                                      public UIGestureRecognizerDelegate {
  public:
    // Loads the quick links; make() also starts following their count.
    DetectQuicklinkViewController();
    ~DetectQuicklinkViewController() override;
    static std::shared_ptr<DetectQuicklinkViewController> make();

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    // ---- the grid's questions ----
    long numberCellsInGridView(UITableView* gridView) override;
    long numberColumnsOfRowInGridView(UITableView*) override { return 3; }
    CGSize cellSizeInGridView(UITableView*) override { return CGSizeMake(105, 105); }
    CGFloat gapBetweenRowsInGridView(UITableView*) override { return 0; }
    std::shared_ptr<UIView> gridView(UITableView* gridView, long row, long columns,
                                     const std::shared_ptr<UIView>& reused) override;
    void gridView(UITableView* gridView, long row, long column) override;

    // ---- edit mode and deletion ----
    void longPressAction(UILongPressGestureRecognizer& sender);
    void tapToCancelEditing(UITapGestureRecognizer& sender);
    std::optional<bool> gestureRecognizerShouldReceiveTouch(UIGestureRecognizer*, UITouch* touch) override;
    void deleteAction(UIButton* sender);
    // The tile's index among the quick links; -1 (not found) for none.
    long indexForGridviewCell(const UIView* cell);
    // The observation of "uQuicklinkCount".
    void quicklinkCountChanged();

    std::shared_ptr<FZGridView> gridView_;
    std::shared_ptr<FZGridView> gridView() const { return gridView_; }
    bool gridViewIsEditing = false;
    std::shared_ptr<UITapGestureRecognizer> deleteTapGesture;
    std::weak_ptr<DetectQuicklinkViewControllerDelegate> delegate;

  private:
    void leaveEditing();
    KVOSubscription countObservation_;
};
