/*
 * A bar that splits its width evenly among its items, paints their images, badges and selection
 * highlight itself, and shows titles in label subviews. items_ and labels_ run in parallel by
 * index, and setItems rebuilds both. A changed item calls back through a handler that asks for new
 * layout and drawing. A tap counts when it starts and ends in the same slot; it then goes to the
 * delegate, or selects directly if there is none.
 */
#include "ui/UITabBar.h"

#include <algorithm>

#include "ui/CGContext.h"
#include "ui/UIFont.h"
#include "text_box.h"
#include "ui/UITabBarItem.h"
#include "ui/UITouch.h"

namespace {
// Shared by all tab bars in the process. Setting it asks for no redraw, so a bar shows the change
// the next time it draws.
bool g_images_as_is = false;
}

void UITabBar::setDrawsItemImagesAsIs(bool on) { g_images_as_is = on; }
bool UITabBar::drawsItemImagesAsIs() { return g_images_as_is; }

UITabBar::UITabBar(CGRect frame) : UIView(frame) {
    setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleTopMargin);
}

UITabBar::~UITabBar() {
    // The handlers hold a bare pointer to this bar, and the shared items may outlive it.
    for (auto& item : items_) item->setChangeHandler(nullptr);
}

void UITabBar::setItems(std::vector<std::shared_ptr<UITabBarItem>> items, bool) {
    // Cleared before the list is replaced, so dropped items stop calling this bar. An item present
    // in both lists gets a new handler in the loop below, which is why clearing comes first.
    for (auto& item : items_) item->setChangeHandler(nullptr);
    for (auto& l : labels_) l->removeFromSuperview();
    labels_.clear();
    items_ = std::move(items);
    for (auto& item : items_) {
        UITabBar* self = this;
        item->setChangeHandler([self] {
            self->setNeedsLayout();
            self->setNeedsDisplay();
        });
        TextStyle style;
        style.font = UIFont::boldSystemFontOfSize(10);
        style.alignment = NSTextAlignmentCenter;
        style.numberOfLines = 1;
        style.lineBreakMode = NSLineBreakByTruncatingTail;
        auto label = std::make_shared<UITextBox>("", style, UIColor::colorWithWhite(0.6, 1));
        labels_.push_back(label);
        addSubview(label);
    }
    // The selection survives only if the very same item object is in the new list.
    if (selected_ && std::find(items_.begin(), items_.end(), selected_) == items_.end()) selected_.reset();
    setNeedsLayout();
    setNeedsDisplay();
}

void UITabBar::setSelectedItem(std::shared_ptr<UITabBarItem> item) {
    // The item is not checked against items_; null or a foreign item simply leaves no slot
    // highlighted. Layout is requested as well because the title colours are set there.
    selected_ = std::move(item);
    setNeedsLayout();
    setNeedsDisplay();
}

void UITabBar::setShowsItemContent(bool on) {
    showsItemContent_ = on;
    setNeedsLayout();
    setNeedsDisplay();
}

void UITabBar::setTintColor(std::shared_ptr<UIColor> color) {
    tintColor_ = std::move(color);
    setNeedsDisplay();
}

CGRect UITabBar::frameForItemAtIndex(size_t i) const {
    CGRect b = bounds();
    // Guards the division below. With 5 items in 320 points a slot is 64 wide and item 2 starts at
    // 128.
    if (items_.empty()) return CGRectZero;
    CGFloat w = b.size.width / static_cast<CGFloat>(items_.size());
    return CGRect{{w * static_cast<CGFloat>(i), 0}, {w, b.size.height}};
}

void UITabBar::layoutSubviews() {
    for (size_t i = 0; i < items_.size() && i < labels_.size(); ++i) {
        CGRect f = frameForItemAtIndex(i);
        labels_[i]->setText(showsItemContent_ ? items_[i]->title() : std::string());
        labels_[i]->setColor(items_[i] == selected_ ? UIColor::whiteColor() : UIColor::colorWithWhite(0.6, 1));
        // In a bar 49 high the label spans y 33 to 47, under the image area that ends at 33.
        labels_[i]->setFrame(CGRect{{f.origin.x + 2, f.size.height - 16}, {f.size.width - 4, 14}});
    }
}

void UITabBar::drawRect(CGRect) {
    CGContext* c = UIGraphicsGetCurrentContext();
    if (c == nullptr) return;
    CGRect b = bounds();
    c->setFillColor(*UIColor::colorWithWhite(0.1, 1));
    c->fillRect(b);
    c->setFillColor(*UIColor::colorWithWhite(1, 0.08));
    c->fillRect(CGRect{{0, 0}, {b.size.width, b.size.height / 2}});
    for (size_t i = 0; i < items_.size(); ++i) {
        CGRect f = frameForItemAtIndex(i);
        const auto& item = items_[i];
        bool on = item == selected_;
        if (on) {
            c->setFillColor(*UIColor::colorWithWhite(1, 0.15));
            c->beginPath();
            c->addRoundedRect(CGRectInset(f, 2, 2), 3);
            c->fillPath();
        }
        // A selected item without a selected image falls back to its normal one.
        std::shared_ptr<UIImage> image = on && item->selectedImage() ? item->selectedImage() : item->image();
        if (image && showsItemContent_) {
            CGFloat h = 30, w = 30;
            // The image fills a 30 by 30 square whatever its own size, and is dimmed to 0.6 unless
            // its item is selected or images are drawn as they are.
            c->drawImage(*image, CGRect{{f.origin.x + (f.size.width - w) / 2, 3 + (30 - h) / 2}, {w, h}},
                         on || g_images_as_is ? 1.0 : 0.6);
        }
        if (!item->badgeValue().empty()) {
            TextStyle style;
            style.font = UIFont::boldSystemFontOfSize(11);
            style.alignment = NSTextAlignmentCenter;
            style.numberOfLines = 1;
            CGSize s = UITextMeasure(item->badgeValue(), 0, style);
            // Short text gets the least width of 18, which with height 18 and radius 9 makes a
            // circle; text 20 wide makes a pill of 30.
            CGFloat w = std::max<CGFloat>(18, s.width + 10);
            CGRect badge{{f.origin.x + f.size.width / 2 + 4, 1}, {w, 18}};
            c->setFillColor(*UIColor::colorWithRGB(0xE0302C));
            c->beginPath();
            c->addRoundedRect(badge, 9);
            c->fillPath();
            c->setFillColor(*UIColor::whiteColor());
            c->drawText(item->badgeValue(),
                        CGRect{{badge.origin.x, badge.origin.y + (18 - s.height) / 2}, {w, s.height}}, style);
        }
    }
}

void UITabBar::touchesBegan(const UITouchSet& touches, UIEvent*) {
    pressed_ = -1;
    if (touches.empty()) return;
    CGPoint p = (*touches.begin())->locationInView(this);
    for (size_t i = 0; i < items_.size(); ++i)
        if (CGRectContainsPoint(frameForItemAtIndex(i), p)) pressed_ = static_cast<long>(i);
}

void UITabBar::touchesEnded(const UITouchSet& touches, UIEvent*) {
    long index = pressed_;
    pressed_ = -1;
    // The items may have been replaced since the touch began, so the stored index is checked
    // again.
    if (index < 0 || touches.empty() || index >= static_cast<long>(items_.size())) return;
    CGPoint p = (*touches.begin())->locationInView(this);
    if (!CGRectContainsPoint(frameForItemAtIndex(static_cast<size_t>(index)), p)) return;
    // Holding a shared pointer keeps the item alive even if the delegate replaces the list during
    // the call.
    auto item = items_[static_cast<size_t>(index)];
    if (!item->isEnabled()) return;
    if (auto d = delegate()) {
        d->didSelectItem(this, item.get());  // the controller decides and selects
    } else {
        setSelectedItem(item);
    }
}
