// QEProgressView: a horizontal progress bar drawn from a track image and a
// progress image, each cut into a left end, a middle and a right end: the
// ends keep their proportions at the view's height, the middle stretches.
// QERatingView: a row of stars showing a rating in half steps; dragging (or
// tapping) sets it when allowed. Main thread.
#pragma once

#include <array>
#include <memory>

#include "ui/UIImage.h"
#include "ui/UIImageView.h"

class QEProgressView : public UIView {
  public:
    QEProgressView();
    explicit QEProgressView(CGRect frame);

    float progress() const { return progress_; }
    // Stores the smaller of the value and 1 (a negative one as it is) and
    // redraws.
    void setProgress(float progress);
    // Width of each end piece in the images' own units.
    float cap() const { return cap_; }
    void setCap(float cap) { cap_ = cap; }
    const std::shared_ptr<UIImage>& progressImage() const { return progressImage_; }
    void setProgressImage(std::shared_ptr<UIImage> image) { progressImage_ = std::move(image); }
    const std::shared_ptr<UIImage>& trackImage() const { return trackImage_; }
    void setTrackImage(std::shared_ptr<UIImage> image) { trackImage_ = std::move(image); }

    // Where the left, middle and right pieces are drawn, and the part of the
    // width the progress pieces show.
    std::array<CGRect, 3> pieceRects() const;
    CGRect progressClip() const;
    void drawRect(CGRect rect) override;

  private:
    float progress_ = 0;
    float cap_ = 0;
    std::shared_ptr<UIImage> progressImage_, trackImage_;
};

class QERatingView;

class QERatingViewDelegate {
  public:
    virtual ~QERatingViewDelegate() = default;
    virtual void onRatingChanged(QERatingView* view) = 0;
    virtual void onRatingChangeFinished(QERatingView* view) = 0;
};

class QERatingView : public UIView {
  public:
    using UIView::UIView;

    const std::shared_ptr<UIImage>& imageOne() const { return imageOne_; }
    void setImageOne(std::shared_ptr<UIImage> image) { imageOne_ = std::move(image); }
    const std::shared_ptr<UIImage>& imageHalf() const { return imageHalf_; }
    void setImageHalf(std::shared_ptr<UIImage> image) { imageHalf_ = std::move(image); }
    const std::shared_ptr<UIImage>& imageZero() const { return imageZero_; }
    void setImageZero(std::shared_ptr<UIImage> image) { imageZero_ = std::move(image); }
    float gap() const { return gap_; }
    void setGap(float gap) { gap_ = gap; }
    long number() const { return number_; }
    // Rebuilds the stars, all empty.
    void setNumber(long number);
    float rating() const { return rating_; }
    // Updates the stars (a negative value changes nothing) and tells the
    // delegate in every case.
    void setRating(float rating);
    bool canRating() const { return canRating_; }
    void setCanRating(bool on) { canRating_ = on; }
    std::shared_ptr<QERatingViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<QERatingViewDelegate>& d) { delegate_ = d; }

    // What sizeToFit takes: half of imageOne's width per star plus the gaps,
    // half its height.
    CGSize sizeThatFits(CGSize size) const override;
    void layoutSubviews() override;
    void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded(const UITouchSet& touches, UIEvent* event) override;

  private:
    void rateAt(const UITouchSet& touches);

    std::shared_ptr<UIImage> imageOne_, imageHalf_, imageZero_;
    float gap_ = 0;
    long number_ = 0;
    float rating_ = 0;
    bool canRating_ = false;
    std::weak_ptr<QERatingViewDelegate> delegate_;
};
