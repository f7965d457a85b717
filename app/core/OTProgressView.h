// A horizontal bar with two levels of progress (for instance played and
// buffered) over a background, each level made of three image pieces: a left
// cap, a stretching middle and a right cap. The background lies lowest, the
// second level above it and the first level on top. Main thread.
#pragma once

#include <memory>
#include <vector>

#include "ui/UIImageView.h"
#include "ui/UIView.h"

class OTProgressView : public UIView {
  public:
    using Pieces = std::vector<std::shared_ptr<UIImageView>>;

    // Nine empty pieces, both levels at 0.
    OTProgressView();
    // Nine empty pieces.
    explicit OTProgressView(CGRect frame);
    // initWithImages: the nine pieces in the order first-level left, middle,
    // right, second-level left, middle, right, background left, middle,
    // right (a missing one stays empty); the frame becomes the background's
    // total width by its middle piece's height, and the pieces are placed.
    static std::shared_ptr<OTProgressView> initWithImages(const Pieces& images);

    // Removes every subview and places the nine new pieces, all levels.
    void setImages(const Pieces& images);
    // Places and adds the pieces of each level whose left piece exists.
    void drawElements();

    float progress() const { return progress_; }
    void setProgress(float progress);
    float secondProgress() const { return secondProgress_; }
    void setSecondProgress(float progress);

    std::shared_ptr<UIImageView> progressLeftImage, progressMiddleImage, progressRightImage;
    std::shared_ptr<UIImageView> secondProgressLeftImage, secondProgressMiddleImage, secondProgressRightImage;
    std::shared_ptr<UIImageView> backgroundLeftImage, backgroundMiddleImage, backgroundRightImage;

  private:
    void makeEmptyPieces();
    void takePieces(const Pieces& images);
    void placeLevel(const std::shared_ptr<UIImageView>& left, const std::shared_ptr<UIImageView>& middle,
                    const std::shared_ptr<UIImageView>& right);
    void sizeLevel(float value, const std::shared_ptr<UIImageView>& left, const std::shared_ptr<UIImageView>& middle,
                   const std::shared_ptr<UIImageView>& right);

    float progress_ = 0;
    float secondProgress_ = 0;
};
