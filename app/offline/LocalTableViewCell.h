// The views of the local downloads screen: the task row LocalTableViewCell,
// its flat progress bar FZLocalProgressView, and the table's header
// LocalDiskSpaceView with the disk-space line. The layouts are built in code
// (makeFromLayout) with the views' positions; awakeFromNib adds the look the
// layouts do not carry. Main thread.
#pragma once

#include <memory>

#include "ui/UIImageView.h"
#include "ui/UITableViewCell.h"
#include "ui/UIView.h"

class FZProgressView;
class UIButton;
class UIColor;
class UILabel;

class FZLocalProgressView : public UIView {
  public:
    explicit FZLocalProgressView(CGRect frame) : UIView(frame) {}

    // Clear background; the whole track ("local_progress_right") and above it
    // the filled part ("local_progress_left", caps 2/3/2/3), when missing.
    void awakeFromNib();
    float progress() const { return progress_; }
    // Stores the value; the filled part's width is the value times the width.
    void setProgress(float progress);
    const std::shared_ptr<UIColor>& trackTintColor() const { return trackTintColor_; }
    void setTrackTintColor(std::shared_ptr<UIColor> color);

    std::shared_ptr<UIImageView> maxTrackImagV;
    std::shared_ptr<UIImageView> trackImagV;

  private:
    float progress_ = 0;
    std::shared_ptr<UIColor> trackTintColor_;
};

class LocalDiskSpaceView : public UIView {
  public:
    explicit LocalDiskSpaceView(CGRect frame) : UIView(frame) {}
    // The layout "LocalDiskSpaceView": 320 by 30 points, the one label.
    static std::shared_ptr<LocalDiskSpaceView> makeFromLayout();

    std::shared_ptr<UILabel> diskSpaceL;
};

class LocalTableViewCell : public UITableViewCell {
  public:
    explicit LocalTableViewCell(std::string reuseIdentifier)
        : UITableViewCell(UITableViewCellStyleDefault, std::move(reuseIdentifier)) {}
    // The layout "LocalTableViewCell" (320 by 70 points, the buttons of the
    // expanded row below at 128), then awakeFromNib.
    static std::shared_ptr<LocalTableViewCell> makeFromLayout();

    // Grey content, round progress background, the selected-row picture.
    void awakeFromNib();

    std::shared_ptr<UILabel> nameL;
    std::shared_ptr<UIImageView> filetypeImgV;
    std::shared_ptr<UILabel> sizeL;
    std::shared_ptr<UILabel> downloadStateL;
    std::shared_ptr<UILabel> percentL;
    std::shared_ptr<UILabel> percentSympolL;
    std::shared_ptr<FZLocalProgressView> localProgressView;
    std::shared_ptr<FZProgressView> progressV;
    std::shared_ptr<UIImageView> progressBackgroundImgV;
    std::shared_ptr<UIImageView> separateLineImgV;
    std::shared_ptr<UIButton> stretchBtn;
    std::shared_ptr<UIButton> deleteBtn;
    std::weak_ptr<UIButton> openWithButton;

  private:
    std::shared_ptr<UIButton> openWithButton_;  // the layout holds it
};
