// QETwoProgressView: two progress bars in one track (a played part in front
// of a loaded part): the track, the rear bar and the front bar, each of a
// left cap (7 points), a stretched middle and a right cap, supplied by the
// caller as image views. Main thread.
#pragma once

#include <memory>
#include <vector>

#include "ui/UIImageView.h"

class QETwoProgressView : public UIView {
  public:
    // init: clips, nine empty pieces, both fractions 0, rounded corners.
    QETwoProgressView();
    // initWithFrame: nine empty pieces, nothing else.
    explicit QETwoProgressView(CGRect frame);
    // initWithImages: front left, middle, right, rear left, middle, right,
    // track left, middle, right; the view takes half the track's size.
    explicit QETwoProgressView(const std::vector<std::shared_ptr<UIImageView>>& images);

    // Takes nine pieces (same order), halving their sizes, and lays them out.
    void setImages(const std::vector<std::shared_ptr<UIImageView>>& images);
    void drawElements();

    float progress() const { return progress_; }
    void setProgress(float x);
    float secondProgress() const { return secondProgress_; }
    void setSecondProgress(float y);
    void setProgress(float x, float second);
    // Whether the two fractions differ by less than 0.0001.
    bool isEqual() const;

    std::shared_ptr<UIImageView> progressLeftImage, progressMiddleImage, progressRightImage;
    std::shared_ptr<UIImageView> secondProgressLeftImage, secondProgressMiddleImage, secondProgressRightImage;
    std::shared_ptr<UIImageView> backgroundLeftImage, backgroundMiddleImage, backgroundRightImage;

  private:
    void makeEmptyPieces();
    void takePieces(const std::vector<std::shared_ptr<UIImageView>>& images);
    void placeGroup(const std::shared_ptr<UIImageView>& left, const std::shared_ptr<UIImageView>& middle,
                    const std::shared_ptr<UIImageView>& right);

    float progress_ = 0;
    float secondProgress_ = 0;
};
