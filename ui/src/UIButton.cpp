/*
 * Implements a button that keeps its titles, colours and images in tables keyed by control state
 * and shows them through three subviews. Setters and state changes end in refresh(), which looks
 * up the entries for the current state, loads the subviews, and attaches or detaches them. Layout
 * then places image and title side by side from what those subviews hold, so refresh() has to come
 * before any measuring. The rounded shape and the touch glow are drawn directly in drawRect().
 */
#include "ui/UIButton.h"

#include <algorithm>
#include <cmath>

#include "ui/CGContext.h"

UIButton::UIButton() : UIButton(UIButtonTypeCustom, CGRectZero) {}
UIButton::UIButton(CGRect frame) : UIButton(UIButtonTypeCustom, frame) {}

UIButton::UIButton(UIButtonType type, CGRect frame) : UIControl(frame), type_(type) {
    setOpaque(false);
    // The three subviews must exist before refresh(), which uses them unchecked. They are not
    // attached here: with no title or image set yet, refresh() leaves them all out.
    backgroundView_ = std::make_shared<UIImageView>(CGRectZero);
    imageView_ = std::make_shared<UIImageView>(CGRectZero);
    titleLabel_ = std::make_shared<UILabel>(CGRectZero);
    titleLabel_->setBackgroundColor(nullptr);
    titleLabel_->setFont(UIFont::boldSystemFontOfSize(15));
    titleLabel_->setTextAlignment(NSTextAlignmentCenter);
    titleLabel_->setLineBreakMode(NSLineBreakByTruncatingMiddle);
    if (type == UIButtonTypeRoundedRect) {
        titleColors_[UIControlStateNormal] = UIColor::colorWithRed(0.196, 0.310, 0.522, 1);
        titleColors_[UIControlStateHighlighted] = UIColor::whiteColor();
    } else {
        titleColors_[UIControlStateNormal] = UIColor::whiteColor();
    }
    titleColors_[UIControlStateDisabled] = UIColor::colorWithWhite(0.5, 0.8);
    refresh();
}

std::shared_ptr<UIButton> UIButton::buttonWithType(UIButtonType type) {
    CGRect frame = CGRectZero;
    if (type == UIButtonTypeDetailDisclosure || type == UIButtonTypeInfoLight || type == UIButtonTypeInfoDark ||
        type == UIButtonTypeContactAdd) {
        // These four types start at 22 by 22; the others start with an empty frame that the caller
        // has to size.
        frame.size = CGSize{22, 22};
    }
    return std::make_shared<UIButton>(type, frame);
}

template <class T>
T UIButton::lookup(const std::map<unsigned, T>& table, unsigned state) {
    // An exact entry wins, even one holding a null pointer: setting a null image for the
    // highlighted state shows no image there instead of falling back to the normal one.
    if (auto it = table.find(state); it != table.end()) return it->second;
    // Combined states fall back to their parts: disabled, then selected, then highlighted.
    for (unsigned part : {UIControlStateDisabled, UIControlStateSelected, UIControlStateHighlighted}) {
        // With entries for normal and selected only, the state selected plus highlighted gives the
        // selected entry. Disabled plus highlighted matches no part and ends at the normal entry
        // below.
        if (state & part) {
            if (auto it = table.find(part); it != table.end()) return it->second;
        }
    }
    if (auto it = table.find(UIControlStateNormal); it != table.end()) return it->second;
    // With no normal entry either, the result is an empty string or a null pointer.
    return T();
}

void UIButton::setTitle(const std::string& title, unsigned state) {
    titles_[state] = title;
    refresh();
}
std::string UIButton::titleForState(unsigned state) const { return lookup(titles_, state); }

void UIButton::setTitleColor(std::shared_ptr<UIColor> color, unsigned state) {
    titleColors_[state] = std::move(color);
    refresh();
}
std::shared_ptr<UIColor> UIButton::titleColorForState(unsigned state) const { return lookup(titleColors_, state); }

void UIButton::setTitleShadowColor(std::shared_ptr<UIColor> color, unsigned state) {
    titleShadowColors_[state] = std::move(color);
    refresh();
}
std::shared_ptr<UIColor> UIButton::titleShadowColorForState(unsigned state) const {
    return lookup(titleShadowColors_, state);
}

void UIButton::setImage(std::shared_ptr<UIImage> image, unsigned state) {
    images_[state] = std::move(image);
    refresh();
}
std::shared_ptr<UIImage> UIButton::imageForState(unsigned state) const { return lookup(images_, state); }

void UIButton::setBackgroundImage(std::shared_ptr<UIImage> image, unsigned state) {
    backgroundImages_[state] = std::move(image);
    refresh();
}
std::shared_ptr<UIImage> UIButton::backgroundImageForState(unsigned state) const {
    return lookup(backgroundImages_, state);
}

// Insets affect only positions, so a new layout is enough and refresh() is not needed.
void UIButton::setContentEdgeInsets(UIEdgeInsets i) {
    contentEdgeInsets_ = i;
    setNeedsLayout();
}
void UIButton::setTitleEdgeInsets(UIEdgeInsets i) {
    titleEdgeInsets_ = i;
    setNeedsLayout();
}
void UIButton::setImageEdgeInsets(UIEdgeInsets i) {
    imageEdgeInsets_ = i;
    setNeedsLayout();
}

void UIButton::stateChanged() {
    // The state decides which table entries apply, so each change has to reload the subviews.
    UIControl::stateChanged();
    refresh();
}

// Puts the current state's parts into the subviews (in back-to-front order:
// background, image, title).
void UIButton::refresh() {
    const unsigned s = state();
    titleLabel_->setText(titleForState(s));
    titleLabel_->setTextColor(titleColorForState(s));
    titleLabel_->setShadowColor(titleShadowColorForState(s));
    imageView_->setImage(imageForState(s));
    backgroundView_->setImage(backgroundImageForState(s));
    // Images without a state of their own are dimmed when highlighted or disabled.
    const bool dim =
        ((s & UIControlStateHighlighted) && adjustsImageWhenHighlighted_ && !images_.count(UIControlStateHighlighted) &&
         !backgroundImages_.count(UIControlStateHighlighted)) ||
        ((s & UIControlStateDisabled) && adjustsImageWhenDisabled_ && !images_.count(UIControlStateDisabled) &&
         !backgroundImages_.count(UIControlStateDisabled));
    // Both views share one decision. A highlighted entry in either table stops the dimming of
    // both, so a button with its own highlighted background keeps its normal image at full
    // strength while pressed.
    imageView_->setAlpha(dim ? 0.6 : 1);
    backgroundView_->setAlpha(dim ? 0.6 : 1);
    // A part with nothing to show is detached, not hidden. imageRectForContentRect() relies on
    // this when it takes a title label without a superview to mean that there is no title.
    const std::pair<UIView*, bool> parts[] = {{backgroundView_.get(), backgroundView_->image() != nullptr},
                                              {imageView_.get(), imageView_->image() != nullptr},
                                              {titleLabel_.get(), !titleLabel_->text().empty()}};
    for (const auto& [part, shown] : parts) {
        // Testing the superview first avoids adding a part again on each refresh.
        if (shown && part->superviewPtr() != this) {
            std::shared_ptr<UIView> keep = part->sharedView();
            addSubview(keep);
        } else if (!shown && part->superviewPtr() == this) {
            part->removeFromSuperview();
        }
    }
    // Keep the order background < image < title.
    if (imageView_->superviewPtr() == this) bringSubviewToFront(imageView_.get());
    // Must follow the image's move to the front, or the image would cover the title. Other
    // subviews end up between the background and these two.
    if (titleLabel_->superviewPtr() == this) bringSubviewToFront(titleLabel_.get());
    if (backgroundView_->superviewPtr() == this) sendSubviewToBack(backgroundView_.get());
    // New content can change the sizes used by layout, and drawRect() depends on the highlighted
    // state and on whether there is a background image, so both are requested.
    setNeedsLayout();
    setNeedsDisplay();
}

CGRect UIButton::contentRectForBounds(CGRect b) const { return UIEdgeInsetsInsetRect(b, contentEdgeInsets_); }

namespace {
// Edge insets move a part by the alignment: by the leading inset when
// aligned to that side, by half the difference when centred; fill shrinks it.
CGRect applyInsets(CGRect r, const UIEdgeInsets& i, UIControlContentHorizontalAlignment h,
                   UIControlContentVerticalAlignment v) {
    if (h == UIControlContentHorizontalAlignmentFill) {
        r.origin.x += i.left;
        // A width of 100 with insets 10 and 20 becomes 70, moved right by 10. Insets larger than
        // the part give zero, never a negative width.
        r.size.width = std::max<CGFloat>(0, r.size.width - i.left - i.right);
    } else if (h == UIControlContentHorizontalAlignmentLeft) {
        r.origin.x += i.left;
    } else if (h == UIControlContentHorizontalAlignmentRight) {
        r.origin.x -= i.right;
    } else {
        // Insets of 10 left and 4 right move a centred part 3 to the right and leave its size
        // alone.
        r.origin.x += (i.left - i.right) / 2;
    }
    if (v == UIControlContentVerticalAlignmentFill) {
        r.origin.y += i.top;
        r.size.height = std::max<CGFloat>(0, r.size.height - i.top - i.bottom);
    } else if (v == UIControlContentVerticalAlignmentTop) {
        r.origin.y += i.top;
    } else if (v == UIControlContentVerticalAlignmentBottom) {
        r.origin.y -= i.bottom;
    } else {
        r.origin.y += (i.top - i.bottom) / 2;
    }
    return r;
}

CGSize titleSize(const UILabel& label) {
    if (label.text().empty()) return CGSizeZero;
    // Works on a copy of the style, so measuring as a single clipped line does not alter the
    // label's own settings.
    TextStyle style = label.textStyle();
    style.numberOfLines = 1;
    style.lineBreakMode = NSLineBreakByClipping;
    return UITextMeasure(label.text(), 0, style);
}
}  // namespace

// Image and title side by side, placed as one block by the content alignment.
CGRect UIButton::imageRectForContentRect(CGRect content) const {
    const CGSize image = imageView_->image() ? imageView_->image()->size() : CGSizeZero;
    const CGSize title = titleSize(*titleLabel_);
    // The image keeps its full width and the title gives way: in a content width of 100, an image
    // of 20 leaves the title at most 80.
    const CGFloat titleW = std::min(title.width, std::max<CGFloat>(0, content.size.width - image.width));
    const CGFloat total = image.width + titleW;
    // With content 100 wide at x 0, an image of 20 and a title of 50, the block is 70 wide and
    // starts at 15. titleRectForContentRect() repeats this sum and adds the image width, so the
    // title starts at 35.
    CGFloat x = content.origin.x + (content.size.width - total) / 2;
    if (contentHorizontalAlignment() == UIControlContentHorizontalAlignmentLeft) x = content.origin.x;
    if (contentHorizontalAlignment() == UIControlContentHorizontalAlignmentRight)
        x = content.origin.x + content.size.width - total;
    CGFloat y = content.origin.y + (content.size.height - image.height) / 2;
    if (contentVerticalAlignment() == UIControlContentVerticalAlignmentTop) y = content.origin.y;
    if (contentVerticalAlignment() == UIControlContentVerticalAlignmentBottom)
        y = content.origin.y + content.size.height - image.height;
    CGRect r{{std::round(x), std::round(y)}, image};
    // Fill stretches the image across the content only when no title is attached. The height stays
    // that of the image.
    if (contentHorizontalAlignment() == UIControlContentHorizontalAlignmentFill && !titleLabel_->superviewPtr())
        r = CGRect{{content.origin.x, r.origin.y}, {content.size.width, image.height}};
    return applyInsets(r, imageEdgeInsets_, contentHorizontalAlignment(), contentVerticalAlignment());
}

CGRect UIButton::titleRectForContentRect(CGRect content) const {
    const CGSize image = imageView_->image() ? imageView_->image()->size() : CGSizeZero;
    const CGSize title = titleSize(*titleLabel_);
    // Title insets come off before the width is capped: content 100, image 20 and insets of 10 on
    // both sides leave 60. The result can be negative, hence the clamp on the next line.
    const CGFloat room = content.size.width - image.width - titleEdgeInsets_.left - titleEdgeInsets_.right;
    const CGFloat titleW = std::min(title.width, std::max<CGFloat>(0, room));
    const CGFloat total = image.width + titleW;
    CGFloat x = content.origin.x + (content.size.width - total) / 2 + image.width;
    if (contentHorizontalAlignment() == UIControlContentHorizontalAlignmentLeft) x = content.origin.x + image.width;
    // With the title flush right, the image ends where it begins: for content 100, image 20 and
    // title 50 they start at 30 and 50.
    if (contentHorizontalAlignment() == UIControlContentHorizontalAlignmentRight)
        x = content.origin.x + content.size.width - titleW;
    CGFloat w = titleW;
    if (contentHorizontalAlignment() == UIControlContentHorizontalAlignmentFill) {
        x = content.origin.x + image.width;
        // Under fill the label takes all the width beside the image, however short its text is.
        w = std::max<CGFloat>(0, content.size.width - image.width);
    }
    CGFloat y = content.origin.y + (content.size.height - title.height) / 2;
    if (contentVerticalAlignment() == UIControlContentVerticalAlignmentTop) y = content.origin.y;
    if (contentVerticalAlignment() == UIControlContentVerticalAlignmentBottom)
        y = content.origin.y + content.size.height - title.height;
    // The width is rounded up, not to nearest, so that a title measured at 50.3 gets 51 and is not
    // truncated for want of a fraction.
    return applyInsets(CGRect{{std::round(x), std::round(y)}, {std::ceil(w), title.height}}, titleEdgeInsets_,
                       contentHorizontalAlignment(), contentVerticalAlignment());
}

void UIButton::layoutSubviews() {
    const CGRect b = bounds();
    // Computed from the full bounds, so content insets move the image and title but not the
    // background.
    backgroundView_->setFrame(backgroundRectForBounds(b));
    const CGRect content = contentRectForBounds(b);
    imageView_->setFrame(imageRectForContentRect(content));
    titleLabel_->setFrame(titleRectForContentRect(content));
}

// Ignores the proposed size and reports the natural one. An image of 20x20 beside a title of 50x18
// needs 70x20; a background of 80x30 raises that to 80x30, and content insets of 5 on each side
// make it 90x40. Title and image insets are not counted.
CGSize UIButton::sizeThatFits(CGSize) const {
    const CGSize image = imageView_->image() ? imageView_->image()->size() : CGSizeZero;
    const CGSize title = titleSize(*titleLabel_);
    CGSize s{image.width + title.width, std::max(image.height, title.height)};
    if (auto bg = backgroundView_->image()) {
        s.width = std::max(s.width, bg->size().width);
        s.height = std::max(s.height, bg->size().height);
    }
    s.width += contentEdgeInsets_.left + contentEdgeInsets_.right;
    s.height += contentEdgeInsets_.top + contentEdgeInsets_.bottom;
    return s;
}

void UIButton::drawRect(CGRect) {
    CGContext* ctx = UIGraphicsGetCurrentContext();
    if (!ctx) return;
    const CGRect b = bounds();
    // A background image replaces the drawn shape altogether.
    if (type_ == UIButtonTypeRoundedRect && !backgroundView_->image()) {
        // The platform's white rounded button, blue while pressed.
        const CGRect r = CGRectInset(b, 0.5, 0.5);
        ctx->beginPath();
        ctx->addRoundedRect(r, 9);
        if (isHighlighted()) {
            ctx->setFillColor(*UIColor::colorWithRed(0.02, 0.45, 0.96, 1));
        } else {
            ctx->setFillColor(*UIColor::whiteColor());
        }
        ctx->fillPath();
        ctx->beginPath();
        ctx->addRoundedRect(r, 9);
        ctx->setStrokeColor(*UIColor::colorWithWhite(0.6, 1));
        // The path lies half a point inside the bounds, so a line of width 1 centred on it just
        // reaches the edge and is not cut off.
        ctx->setLineWidth(1);
        ctx->strokePath();
    }
    if (showsTouchWhenHighlighted_ && isHighlighted()) {
        // The glow is 10 larger than the shorter side, up to 40: a 22x22 button gets 32, reaching
        // 5 beyond each edge, and a 60x44 one gets 40.
        const CGFloat d = std::min<CGFloat>(40, std::min(b.size.width, b.size.height) + 10);
        ctx->setFillColor(*UIColor::colorWithWhite(1, 0.5));
        ctx->fillEllipseInRect(CGRect{{CGRectGetMidX(b) - d / 2, CGRectGetMidY(b) - d / 2}, {d, d}});
    }
}

std::string UIButton::accessibilityLabel() const {
    const std::string set = UIView::accessibilityLabel();
    // A label set explicitly wins; otherwise the visible title is read out.
    return set.empty() ? currentTitle() : set;
}
