// An animated GIF image view: plays the frames of a GIF file (read through
// the UI layer's GIF frames) in a loop on the main run loop's clock, faster
// by the speed rate (2.0 plays the file's timing twice as fast). Sized to the
// first frame. A file that cannot be read gives a view without frames.
// make() answers a view that already plays; one made otherwise plays from
// startAnimating (a view can only run its timer once a shared pointer holds it).
#pragma once

#include <memory>
#include <string>

#include "ui/UIImageView.h"

class QEGIFImageView : public UIImageView {
  public:
    QEGIFImageView(const std::string& gifPath, double speedRate);
    static std::shared_ptr<QEGIFImageView> make(const std::string& gifPath, double speedRate);

    const std::string& gifPath() const { return gifPath_; }
    double speedRate() const { return speedRate_; }
    // Whether the file gave any frame.
    bool hasFrames() const { return image() != nullptr; }
    // The file's own duration of one loop (seconds).
    double fileDuration() const { return fileDuration_; }

  private:
    std::string gifPath_;
    double speedRate_;
    double fileDuration_ = 0;
};
