/*
 * Draws and lays out a bar from a stack of navigation items. The last item supplies the title and
 * buttons, and the one before it supplies the text of the back button. Changes to the stack
 * rebuild the subviews at once, while changes to an item or the tint just set dirty_ and ask for
 * layout, so layoutSubviews rebuilds first and then places the views. Push and pop ask the
 * delegate before they touch the stack and tell it afterwards; setItems replaces the stack without
 * asking. The background is painted separately in drawRect.
 */
#include "ui/UINavigationBar.h"

#include <algorithm>

#include "bar_button_view.h"
#include "ui/CGContext.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UIFont.h"
#include "text_box.h"
#include "ui/UINavigationItem.h"

namespace {

constexpr CGFloat kMargin = 5;
constexpr CGFloat kButtonHeight = 30;

// Turns a bar button item into the view that shows it, or null for a null item. A custom view is
// handed back as it is, so tint, enabled state and tap handling are left to it. For other items
// the tint of the item wins over the one passed in.
std::shared_ptr<UIView> viewForItem(const std::shared_ptr<UIBarButtonItem>& item, std::shared_ptr<UIColor> tint) {
    if (!item) return nullptr;
    if (item->customView()) return item->customView();
    UIBarButtonView::Kind kind = item->style() == UIBarButtonItemStyleDone    ? UIBarButtonView::Done
                                 : item->style() == UIBarButtonItemStylePlain ? UIBarButtonView::Bordered
                                                                              : UIBarButtonView::Bordered;
    auto v = std::make_shared<UIBarButtonView>(kind, item->displayTitle(), item->image(),
                                               item->tintColor() ? item->tintColor() : tint);
    v->setEnabled(item->isEnabled());
    // The view holds the item weakly, so the tap closure does not keep it alive, and a tap after
    // the item has gone does nothing.
    std::weak_ptr<UIBarButtonItem> weak = item;
    v->onTap = [weak] {
        if (auto i = weak.lock()) i->sendAction();
    };
    return v;
}

}  // namespace

UINavigationBar::UINavigationBar(CGRect frame) : UIView(frame) {
    setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    TextStyle style;
    style.font = UIFont::boldSystemFontOfSize(20);
    style.alignment = NSTextAlignmentCenter;
    style.numberOfLines = 1;
    style.lineBreakMode = NSLineBreakByTruncatingTail;
    titleLabel_ = std::make_shared<UITextBox>("", style, UIColor::whiteColor());
}

std::shared_ptr<UIView> UINavigationBar::titleLabel() const { return titleLabel_; }

void UINavigationBar::setTitleTextColor(std::shared_ptr<UIColor> color) {
    // A null colour restores white.
    titleLabel_->setColor(color ? std::move(color) : UIColor::whiteColor());
}

UINavigationBar::~UINavigationBar() {
    // The handlers hold a raw pointer to this bar, and the items are shared and may outlive it, so
    // they are detached here.
    for (auto& item : items_) item->setChangeHandler(nullptr);
}

// Marks the bar dirty instead of rebuilding on the spot, so several changes to an item before the
// next layout cost one rebuild.
void UINavigationBar::watch(const std::shared_ptr<UINavigationItem>& item) {
    UIView* self = this;
    item->setChangeHandler([this, self] {
        dirty_ = true;
        self->setNeedsLayout();
    });
}

std::shared_ptr<UINavigationItem> UINavigationBar::topItem() const { return items_.empty() ? nullptr : items_.back(); }

// With items A, B and C, topItem() is C and this is B. A stack of one has nothing to go back to
// and gives null.
std::shared_ptr<UINavigationItem> UINavigationBar::backItem() const {
    return items_.size() < 2 ? nullptr : items_[items_.size() - 2];
}

void UINavigationBar::setItems(std::vector<std::shared_ptr<UINavigationItem>> items, bool) {
    // The old handlers go before the new ones are attached. In the reverse order an item present
    // in both lists would lose its handler. The items must not be null, as each is dereferenced
    // here and in watch().
    for (auto& item : items_) item->setChangeHandler(nullptr);
    items_ = std::move(items);
    for (auto& item : items_) watch(item);
    setNeedsLayout();
    rebuild();
}

void UINavigationBar::pushNavigationItem(const std::shared_ptr<UINavigationItem>& item, bool) {
    if (!item) return;
    if (auto d = delegate()) {
        // A delegate that gives no answer counts as agreeing, as does having no delegate.
        if (!d->shouldPushItem(this, item.get()).value_or(true)) return;
    }
    items_.push_back(item);
    watch(item);
    rebuild();
    setNeedsLayout();
    if (auto d = delegate()) d->didPushItem(this, item.get());
}

// Returns the removed item, or null when the stack is empty or the delegate refuses.
// UINavigationController answers no after doing the pop itself, so with it as delegate the result
// is null although the items have changed.
std::shared_ptr<UINavigationItem> UINavigationBar::popNavigationItemAnimated(bool) {
    if (items_.empty()) return nullptr;
    // A copy of the pointer, because the delegate call below may replace items_ and drop the last
    // reference held there.
    auto item = items_.back();
    if (auto d = delegate()) {
        if (!d->shouldPopItem(this, item.get()).value_or(true)) return nullptr;
    }
    // The delegate may have popped it already (a navigation controller does).
    if (items_.empty() || items_.back() != item) return item;
    items_.pop_back();
    item->setChangeHandler(nullptr);
    rebuild();
    setNeedsLayout();
    if (auto d = delegate()) d->didPopItem(this, item.get());
    return item;
}

void UINavigationBar::backButtonTapped() { popNavigationItemAnimated(true); }

void UINavigationBar::setBarStyle(UIBarStyle style) {
    barStyle_ = style;
    // The style affects just the painted background, so a redraw is enough and the buttons stay.
    setNeedsDisplay();
}

void UINavigationBar::setTintColor(std::shared_ptr<UIColor> color) {
    tintColor_ = std::move(color);
    setNeedsDisplay();
    // Buttons receive the tint when they are created, so besides the redraw of the background they
    // have to be built again.
    dirty_ = true;
    setNeedsLayout();
}

std::shared_ptr<UIImage> UINavigationBar::backgroundImageForBarMetrics(UIBarMetrics) const { return backgroundImage_; }

void UINavigationBar::setBackgroundImage(std::shared_ptr<UIImage> image, UIBarMetrics) {
    backgroundImage_ = std::move(image);
    setNeedsDisplay();
}

// An empty result means that no back button is shown, which is how rebuild() reads it. The text
// comes from the back item's own bar button if that has a title, then from the back item's title,
// then from a fixed label. With items titled "Home" and "Details" and no bar buttons, the result
// is "Home".
std::string UINavigationBar::backButtonTitle() const {
    auto back = backItem();
    auto top = topItem();
    if (!back || !top || top->hidesBackButton() || top->leftBarButtonItem()) return std::string();
    if (back->backBarButtonItem() && !back->backBarButtonItem()->title().empty())
        return back->backBarButtonItem()->title();
    if (!back->title().empty()) return back->title();
    return "返回";
}

// Discards the current subviews and makes new ones from the top item. The title label is the
// exception: it is taken out and reused, keeping its colour.
void UINavigationBar::rebuild() {
    for (auto* v : {&backButton_, &leftButton_, &rightButton_, &titleView_}) {
        // A custom view may have been moved to another parent since it was added here, so it is
        // detached only while this bar still holds it.
        if (*v && (*v)->superviewPtr() == this) (*v)->removeFromSuperview();
        v->reset();
    }
    if (titleLabel_->superviewPtr() == this) titleLabel_->removeFromSuperview();
    auto top = topItem();
    if (!top) return;
    std::string back = backButtonTitle();
    if (!back.empty()) {
        auto button = std::make_shared<UIBarButtonView>(UIBarButtonView::Back, back, nullptr, tintColor_);
        UINavigationBar* self = this;
        button->onTap = [self] { self->backButtonTapped(); };
        backButton_ = button;
        addSubview(backButton_);
    }
    if (!top->leftBarButtonItem() || top->hidesBackButton()) {
        // no left item
    } else {
        leftButton_ = viewForItem(top->leftBarButtonItem(), tintColor_);
        if (leftButton_) addSubview(leftButton_);
    }
    rightButton_ = viewForItem(top->rightBarButtonItem(), tintColor_);
    if (rightButton_) addSubview(rightButton_);
    // A button view copies the title, image, tint and enabled state when it is built, so a later
    // change to the item must lead to a rebuild.
    for (const auto& item : {top->leftBarButtonItem(), top->rightBarButtonItem()}) {
        if (item) {
            UINavigationBar* self = this;
            item->setChangeHandler([self] {
                self->dirty_ = true;
                self->setNeedsLayout();
            });
        }
    }
    // A title view takes the place of the label, which then stays outside the view tree.
    // layoutSubviews tells the two cases apart by the label's parent.
    if (top->titleView()) {
        titleView_ = top->titleView();
        addSubview(titleView_);
    } else {
        titleLabel_->setText(top->title());
        addSubview(titleLabel_);
    }
    dirty_ = false;
}

void UINavigationBar::layoutSubviews() {
    // Rebuilding has to come before placement because it replaces the very views that are placed
    // below.
    if (dirty_) rebuild();
    CGRect b = bounds();
    CGFloat y = (b.size.height - kButtonHeight) / 2;
    CGFloat left = kMargin, right = b.size.width - kMargin;
    // Places a view at one end and moves that end's cursor inwards. On a bar 320 by 44 a back
    // button 60 wide goes to x 5, y 7 and moves left to 70; a right button 50 wide goes to x 265
    // and moves right to 260. Bar button views are limited to a third of the bar and get the fixed
    // height, while custom views keep their size and are centred vertically.
    auto place = [&](const std::shared_ptr<UIView>& v, bool atLeft) {
        if (!v) return;
        CGFloat w;
        if (auto* bv = dynamic_cast<UIBarButtonView*>(v.get()))
            w = bv->preferredWidth(b.size.width / 3);
        else
            w = v->frame().size.width;
        CGFloat h = dynamic_cast<UIBarButtonView*>(v.get()) ? kButtonHeight : v->frame().size.height;
        CGFloat top = dynamic_cast<UIBarButtonView*>(v.get()) ? y : (b.size.height - h) / 2;
        if (atLeft) {
            v->setFrame(CGRect{{left, top}, {w, h}});
            left += w + kMargin;
        } else {
            v->setFrame(CGRect{{right - w, top}, {w, h}});
            right -= w + kMargin;
        }
    };
    place(backButton_, true);
    place(leftButton_, true);
    place(rightButton_, false);
    // The title is centred on the bar when it fits between the buttons.
    CGFloat side = std::max(left, b.size.width - right);
    if (titleView_) {
        CGSize s = titleView_->frame().size;
        // A title view keeps its own size and is centred without regard to the buttons.
        titleView_->setFrame(CGRect{{(b.size.width - s.width) / 2, (b.size.height - s.height) / 2}, s});
    } else if (titleLabel_->superviewPtr() == this) {
        // Buttons that together leave no room would make this negative, so the label shrinks to
        // zero width instead.
        CGFloat w = std::max<CGFloat>(0, b.size.width - 2 * side);
        titleLabel_->setFrame(CGRect{{side, 0}, {w, b.size.height}});
    }
}

void UINavigationBar::drawRect(CGRect) {
    CGContext* c = UIGraphicsGetCurrentContext();
    if (c == nullptr) return;
    CGRect b = bounds();
    // An image replaces the whole painted background, including the highlight and the bottom line.
    // Without one, a tint takes precedence over the bar style.
    if (backgroundImage_) {
        c->drawImage(*backgroundImage_, b);
        return;
    }
    std::shared_ptr<UIColor> base = tintColor_                       ? tintColor_
                                    : barStyle_ == UIBarStyleDefault ? UIColor::colorWithRGB(0x6D84A2)
                                                                     : UIColor::colorWithWhite(0.1, 1);
    c->setFillColor(*base);
    c->fillRect(b);
    // A lighter upper half and a dark line at the bottom, as the platform's bar.
    c->setFillColor(*UIColor::colorWithWhite(1, 0.12));
    c->fillRect(CGRect{{0, 0}, {b.size.width, b.size.height / 2}});
    c->setFillColor(*UIColor::colorWithWhite(0, 0.35));
    c->fillRect(CGRect{{0, b.size.height - 1}, {b.size.width, 1}});
}

// Accepts the offered width and fixes the height at 44, the same height UINavigationController
// reserves above its content.
CGSize UINavigationBar::sizeThatFits(CGSize size) const { return CGSize{size.width, 44}; }
