/*
 * Builds the downloads row, its flat progress bar and the disk-space header by hand, with fixed
 * frames for a width of 320 points. The makeFromLayout factories create the subviews and attach
 * them; the row's factory then runs awakeFromNib on the bar and on the row, once the subviews
 * those calls touch are in place. Views added later lie above earlier ones, so the order of the
 * addSubview calls is also the drawing order. Afterwards the bar changes through setProgress,
 * which resizes its filled part.
 */
#include "offline/LocalTableViewCell.h"

#include "nimberaSupport/FZProgressView.h"
#include "qe_framework/UIImage_QEUI.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UILabel.h"

namespace {

std::shared_ptr<UILabel> label(CGRect frame, CGFloat size, std::shared_ptr<UIColor> color) {
    auto l = std::make_shared<UILabel>(frame);
    l->setFont(UIFont::systemFontOfSize(size));
    l->setTextColor(std::move(color));
    l->setBackgroundColor(UIColor::clearColor());
    return l;
}

std::shared_ptr<UIButton> button(CGRect frame, const std::string& title) {
    auto b = std::make_shared<UIButton>(UIButtonTypeCustom, frame);
    b->setTitle(title, UIControlStateNormal);
    b->setTitleColor(UIColor::colorWithRed(0.2, 0.2, 0.2, 1), UIControlStateNormal);
    b->setBackgroundColor(UIColor::colorWithRed(0.98, 0.98, 0.98, 1));
    return b;
}

}  // namespace

// Creates the full track first and the filled part second, so that the filled part lies on top.
// The null checks keep a repeated call from adding a second pair, and let images assigned
// beforehand stay.
void FZLocalProgressView::awakeFromNib() {
    setBackgroundColor(UIColor::clearColor());
    const CGRect whole = CGRectMake(0, 0, frame().size.width, frame().size.height);
    if (!maxTrackImagV) {
        maxTrackImagV = std::make_shared<UIImageView>(whole);
        maxTrackImagV->setImage(qe_imageNamed("local_progress_right"));
        // Without the picture the track is drawn as a plain bar.
        maxTrackImagV->setBackgroundColor(maxTrackImagV->image() ? UIColor::clearColor()
                                                                 : UIColor::colorWithRed(0.85, 0.85, 0.85, 1));
        addSubview(maxTrackImagV);
    }
    if (!trackImagV) {
        trackImagV = std::make_shared<UIImageView>(whole);
        std::shared_ptr<UIImage> left = qe_imageNamed("local_progress_left");
        // The caps keep 3 points at the left and right and 2 at the top and bottom unstretched, so
        // the ends hold their shape while setProgress changes the width.
        trackImagV->setImage(left ? left->resizableImageWithCapInsets(UIEdgeInsetsMake(2, 3, 2, 3)) : nullptr);
        trackImagV->setBackgroundColor(trackImagV->image() ? UIColor::clearColor()
                                                           : UIColor::colorWithRed(0.2, 0.6, 0.95, 1));
        addSubview(trackImagV);
    }
}

// Expects a fraction from 0 to 1 and does not clamp it: 0.46 on the row's 200-point bar gives a
// filled part 92 points wide. Call it after awakeFromNib, because until trackImagV exists just the
// value is stored.
void FZLocalProgressView::setProgress(float progress) {
    progress_ = progress;
    if (!trackImagV) return;
    CGRect f = trackImagV->frame();
    f.size.width = progress * frame().size.width;
    trackImagV->setFrame(f);
}

void FZLocalProgressView::setTrackTintColor(std::shared_ptr<UIColor> color) {
    trackTintColor_ = std::move(color);
    if (trackImagV) trackImagV->setBackgroundColor(trackTintColor_);
}

std::shared_ptr<LocalDiskSpaceView> LocalDiskSpaceView::makeFromLayout() {
    auto v = std::make_shared<LocalDiskSpaceView>(CGRectMake(0, 0, 320, 30));
    v->setBackgroundColor(UIColor::colorWithRed(0.882353, 0.882353, 0.882353, 1));
    v->diskSpaceL = label(CGRectMake(10, 5, 300, 20), 12, UIColor::colorWithRed(0.4, 0.4, 0.4, 1));
    v->addSubview(v->diskSpaceL);
    return v;
}

std::shared_ptr<LocalTableViewCell> LocalTableViewCell::makeFromLayout() {
    auto c = std::make_shared<LocalTableViewCell>("LocalTableViewCell");
    c->setFrame(CGRectMake(0, 0, 320, 70));
    const std::shared_ptr<UIView>& content = c->contentView();
    c->progressBackgroundImgV = std::make_shared<UIImageView>(CGRectMake(8, 9, 52, 52));
    c->progressBackgroundImgV->setBackgroundColor(UIColor::colorWithRed(0.85, 0.85, 0.85, 1));
    content->addSubview(c->progressBackgroundImgV);
    c->progressV = std::make_shared<FZProgressView>(CGRectMake(8, 9, 52, 52));
    content->addSubview(c->progressV);
    // The 32-point icon shares its centre (34, 35) with the 52-point circle below it.
    c->filetypeImgV = std::make_shared<UIImageView>(CGRectMake(18, 19, 32, 32));
    content->addSubview(c->filetypeImgV);
    c->nameL = label(CGRectMake(70, 10, 200, 16), 14, UIColor::colorWithRed(0.1, 0.1, 0.1, 1));
    c->nameL->setNumberOfLines(2);
    content->addSubview(c->nameL);
    c->sizeL = label(CGRectMake(70, 44, 210, 14), 11, UIColor::colorWithRed(0.45, 0.45, 0.45, 1));
    content->addSubview(c->sizeL);
    c->localProgressView = std::make_shared<FZLocalProgressView>(CGRectMake(70, 34, 200, 4));
    content->addSubview(c->localProgressView);
    // Shares its place at x 274 with the percent labels, so whoever fills the row must show one or
    // the other.
    c->downloadStateL = label(CGRectMake(274, 26, 40, 16), 12, UIColor::colorWithRed(0.9, 0.4, 0.1, 1));
    content->addSubview(c->downloadStateL);
    c->percentL = label(CGRectMake(274, 26, 26, 16), 12, UIColor::colorWithRed(0.1, 0.5, 0.9, 1));
    c->percentL->setTextAlignment(NSTextAlignmentRight);
    content->addSubview(c->percentL);
    c->percentSympolL = label(CGRectMake(300, 26, 12, 16), 10, UIColor::colorWithRed(0.1, 0.5, 0.9, 1));
    c->percentSympolL->setText("%");
    content->addSubview(c->percentSympolL);
    c->stretchBtn = std::make_shared<UIButton>(UIButtonTypeCustom, CGRectMake(280, 48, 40, 22));
    content->addSubview(c->stretchBtn);
    // The two buttons start at y 82, below the 70-point row. Clipping to bounds, set further down,
    // keeps them out of sight until the row grows.
    c->deleteBtn = button(CGRectMake(132, 82, 76, 34), "删除");
    content->addSubview(c->deleteBtn);
    c->openWithButton_ = button(CGRectMake(52, 82, 76, 34), "打开方式");
    // The public member is a weak pointer, so openWithButton_ keeps an owning reference, and users
    // have to lock the weak one first.
    c->openWithButton = c->openWithButton_;
    content->addSubview(c->openWithButton_);
    c->separateLineImgV = std::make_shared<UIImageView>(CGRectMake(0, 69, 320, 1));
    c->separateLineImgV->setBackgroundColor(UIColor::colorWithRed(0.8, 0.8, 0.8, 1));
    content->addSubview(c->separateLineImgV);
    c->setClipsToBounds(true);
    c->localProgressView->awakeFromNib();
    c->awakeFromNib();
    return c;
}

void LocalTableViewCell::awakeFromNib() {
    contentView()->setBackgroundColor(UIColor::colorWithRed(0.945098, 0.945098, 0.945098, 1));
    // Half of the 52-point side, which turns the square into a circle.
    progressBackgroundImgV->layer()->setCornerRadius(26);
    auto selected = std::make_shared<UIImageView>(bounds());
    auto picture = std::make_shared<UIImageView>(CGRectMake(0, 0, 320, 70));
    picture->setBackgroundColor(UIColor::clearColor());
    picture->setImage(UIImage::imageNamed("common_cell_seletected_bg_69.png"));
    selected->addSubview(picture);
    setSelectedBackgroundView(selected);
}
