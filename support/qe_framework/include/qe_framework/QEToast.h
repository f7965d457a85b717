// QEToast: a short message that fades in over a view at a point, stays for a
// set time and fades out by itself. The image (set by the caller) is the
// bubble, stretched around the text by the insets; the text wraps onto as
// many lines as it needs. Made with the image view's constructors, then
// preferredSize, textInsets, duration and text are set; it is shown only
// with a preferred width and height above 0. Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui/UIGeometry.h"
#include "ui/UIImageView.h"

class UILabel;

class QEToast : public UIImageView {
  public:
    using UIImageView::UIImageView;

    const SelectorTable& selectorTable() const override;

    // The message last given to setText (nullopt before the first).
    const std::optional<std::string>& text() const { return text_; }
    // Makes the label on first use (white, clear, any number of lines,
    // centred) and gives it the message.
    void setText(const std::string& text);
    // Made by the first setText.
    const std::shared_ptr<UILabel>& textLabel() const { return textLabel_; }

    // Seconds between the end of the fade-in and the start of the fade-out.
    double duration() const { return duration_; }
    void setDuration(double seconds) { duration_ = seconds; }
    // The text's distance from the bubble's edges, also the bubble image's
    // fixed borders.
    UIEdgeInsets textInsets() const { return textInsets_; }
    void setTextInsets(UIEdgeInsets insets) { textInsets_ = insets; }
    // The bubble's width, and its height when the text fits.
    CGSize preferredSize() const { return preferredSize_; }
    void setPreferredSize(CGSize size) { preferredSize_ = size; }

    // The stretchable part of the bubble image, in unit coordinates.
    CGRect contentStretch() const { return contentStretch_; }

    // Sizes the bubble around the wrapped text.
    void layoutText();
    // Shows the toast on the view with its top-left corner at the point:
    // fades in (0.5 s), stays for the duration, fades out. Showing again
    // restarts the whole sequence at the new point.
    void showAbove(UIView* view, CGPoint location);
    // Fades out (0.5 s) and leaves the superview, alpha back at 1.
    void disappear();

  private:
    std::optional<std::string> text_;
    std::shared_ptr<UILabel> textLabel_;
    double duration_ = 0;
    UIEdgeInsets textInsets_{};
    CGSize preferredSize_{};
    CGRect contentStretch_ = CGRectMake(0, 0, 1, 1);
    uint64_t showGeneration_ = 0;
};
