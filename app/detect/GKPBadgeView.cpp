/*
 * Shows a short count on an image and a label that initialize() builds hidden, whichever
 * constructor ran; setValue() then decides whether the badge shows, what it says and how wide it
 * is.
 */
#include "detect/GKPBadgeView.h"

#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"

namespace {
constexpr CGFloat kSide = 25;
constexpr CGFloat kWideWidth = 32;
// Characters, not bytes, of a UTF-8 text.
size_t characters(const std::string& text) {
    // Bytes of the form 10xxxxxx continue a character and are skipped, so two characters of three
    // bytes each count as 2, not 6.
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}
}  // namespace

GKPBadgeView::GKPBadgeView(CGRect frame) : UIView(CGRectMake(frame.origin.x, frame.origin.y, kSide, kSide)) {
    initialize();
}

GKPBadgeView::GKPBadgeView(CGRect frame, Placed) : UIView(frame) { initialize(); }

std::shared_ptr<GKPBadgeView> GKPBadgeView::withPlacedFrame(CGRect frame) {
    // make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<GKPBadgeView>(new GKPBadgeView(frame, Placed{}));
}

void GKPBadgeView::initialize() {
    setHidden(true);
    setBackgroundColor(UIColor::clearColor());
    setUserInteractionEnabled(false);
    const CGRect inside = CGRectMake(0, 0, frame().size.width, frame().size.height);
    badgeImageView = std::make_shared<UIImageView>(inside);
    if (auto image = UIImage::imageNamed("badge-icon.png"))
        badgeImageView->setImage(image->stretchableImageWithLeftCapWidth(12, 12));
    else {
        badgeImageView->setBackgroundColor(UIColor::colorWithRGB(0xe0302a));
        badgeImageView->layer()->setCornerRadius(12);
        badgeImageView->setClipsToBounds(true);
    }
    addSubview(badgeImageView);
    badgeLabel = std::make_shared<UILabel>(inside);
    badgeLabel->setBackgroundColor(UIColor::clearColor());
    badgeLabel->setFont(UIFont::boldSystemFontOfSize(12));
    badgeLabel->setTextColor(UIColor::whiteColor());
    badgeLabel->setTextAlignment(NSTextAlignmentCenter);
    addSubview(badgeLabel);
}

void GKPBadgeView::setValue(const std::optional<std::string>& value) {
    value_ = value;
    setHidden(false);
    // Only the first character is tested, so "05" hides the badge as "0" does. Text and size then
    // stay as they were.
    if (!value || value->empty() || (*value)[0] == '0') {
        setHidden(true);
        return;
    }
    badgeLabel->setText(*value);
    CGRect f = frame();
    f.size = CGSizeMake(kSide, kSide);
    // "100" has three characters: the badge widens from 25 to 32 and reads "99", while value()
    // still gives "100".
    if (characters(*value) > 2) {
        f.size.width = kWideWidth;
        badgeLabel->setText("99");
    }
    setFrame(f);
    const CGRect inside = CGRectMake(0, 0, f.size.width, f.size.height);
    badgeImageView->setFrame(inside);
    badgeLabel->setFrame(inside);
}
