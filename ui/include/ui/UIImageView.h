// A view that shows an image by its content mode, or animates through
// images on the main run loop. It takes no touches by default.
#pragma once

#include <memory>
#include <vector>

#include "ui/UIImage.h"
#include "ui/UIView.h"

class NSTimer;

class UIImageView : public UIView {
  public:
    UIImageView();
    explicit UIImageView(CGRect frame);
    // Sized to the image.
    explicit UIImageView(std::shared_ptr<UIImage> image);
    UIImageView(std::shared_ptr<UIImage> image, std::shared_ptr<UIImage> highlightedImage);
    ~UIImageView() override;

    std::shared_ptr<UIImage> image() const { return image_; }
    void setImage(std::shared_ptr<UIImage> image);
    std::shared_ptr<UIImage> highlightedImage() const { return highlightedImage_; }
    void setHighlightedImage(std::shared_ptr<UIImage> image);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool on);

    // Frames shown in turn over the duration (0: 1/30 s a frame), repeated
    // the count of times (0: until stopped).
    const std::vector<std::shared_ptr<UIImage>>& animationImages() const { return animationImages_; }
    void setAnimationImages(std::vector<std::shared_ptr<UIImage>> images);
    double animationDuration() const { return animationDuration_; }
    void setAnimationDuration(double seconds) { animationDuration_ = seconds; }
    long animationRepeatCount() const { return animationRepeatCount_; }
    void setAnimationRepeatCount(long count) { animationRepeatCount_ = count; }
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const;

    // The image drawn now (an animation frame, the highlighted or the plain image).
    std::shared_ptr<UIImage> displayedImage() const;

    CGSize sizeThatFits(CGSize size) const override;
    void drawRect(CGRect rect) override;

  private:
    void tick();
    std::shared_ptr<UIImage> image_, highlightedImage_;
    std::vector<std::shared_ptr<UIImage>> animationImages_;
    double animationDuration_ = 0;
    long animationRepeatCount_ = 0;
    bool highlighted_ = false;
    std::shared_ptr<NSTimer> timer_;
    size_t frame_ = 0;
    long shown_ = 0;  // frames shown since the start
};

// Where an image of the size goes in the bounds under the content mode.
CGRect UIContentModeRect(UIViewContentMode mode, CGSize imageSize, CGRect bounds);
