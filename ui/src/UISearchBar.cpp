/*
 * A bar that wraps one text field, paints its own background and reports the field's editing to a
 * delegate in search terms. The field talks back along two paths: a relay object takes its
 * delegate calls, and a closure takes the text edits. Both look up the bar's delegate at the
 * moment of the call, so it can be set, replaced or dropped at any time. Text, placeholder and
 * first responder state live in the field, and the bar only forwards to it.
 */
#include "ui/UISearchBar.h"

#include <algorithm>
#include <cmath>

#include "ui/CGContext.h"
#include "ui/UIColor.h"
#include "ui/UIImage.h"

namespace {

constexpr CGFloat kFieldInsetX = 6;
constexpr CGFloat kFieldHeight = 30;

// The field's default left view: a grey magnifier.
class MagnifierView : public UIView {
  public:
    MagnifierView() : UIView(CGRect{{0, 0}, {22, 16}}) {
        setBackgroundColor(UIColor::clearColor());
        setUserInteractionEnabled(false);
    }
    void drawRect(CGRect rect) override {
        UIView::drawRect(rect);
        CGContext* c = UIGraphicsGetCurrentContext();
        if (c == nullptr) return;
        c->setStrokeColor(*UIColor::colorWithWhite(0.55, 1));
        c->setLineWidth(1.6);
        c->strokeEllipseInRect(CGRect{{6, 2}, {9, 9}});
        c->beginPath();
        // The circle's centre is (10.5, 6.5) and its radius 4.5; the handle starts 3.3 right and
        // 3.3 down from there, about 4.67 away, so it just meets the rim.
        c->moveToPoint(13.8, 9.8);
        c->addLineToPoint(17.5, 13.5);
        c->strokePath();
    }
};

}  // namespace

// Passes the field's calls on to the bar's delegate.
class UISearchBar::FieldRelay : public UITextFieldDelegate {
  public:
    explicit FieldRelay(UISearchBar* bar) : bar_(bar) {}

    std::optional<bool> textFieldShouldBeginEditing(UITextField*) override {
        auto d = bar_->delegate();
        // No delegate gives nullopt, meaning no answer, which is different from a refusal.
        return d ? d->searchBarShouldBeginEditing(bar_) : std::nullopt;
    }
    void textFieldDidBeginEditing(UITextField*) override {
        if (auto d = bar_->delegate()) d->searchBarTextDidBeginEditing(bar_);
    }
    std::optional<bool> textFieldShouldEndEditing(UITextField*) override {
        auto d = bar_->delegate();
        return d ? d->searchBarShouldEndEditing(bar_) : std::nullopt;
    }
    void textFieldDidEndEditing(UITextField*) override {
        if (auto d = bar_->delegate()) d->searchBarTextDidEndEditing(bar_);
    }
    std::optional<bool> shouldChangeCharactersInRange(UITextField*, NSRange range,
                                                      const std::string& replacement) override {
        auto d = bar_->delegate();
        return d ? d->shouldChangeTextInRange(bar_, range, replacement) : std::nullopt;
    }
    std::optional<bool> textFieldShouldReturn(UITextField*) override {
        // The click is reported first; the field is then told true whether or not a delegate
        // exists.
        if (auto d = bar_->delegate()) d->searchBarSearchButtonClicked(bar_);
        return true;
    }

  private:
    // A plain pointer, because the bar itself holds the relay and an owning pointer back would
    // form a cycle.
    UISearchBar* bar_;
};

UISearchBar::UISearchBar(CGRect frame)
    : UIView(frame), field_(std::make_shared<UITextField>()), relay_(std::make_shared<FieldRelay>(this)) {
    field_->setBorderStyle(UITextBorderStyleRoundedRect);
    field_->setBackgroundColor(UIColor::clearColor());
    field_->setReturnKeyType(UIReturnKeySearch);
    field_->setClearButtonMode(UITextFieldViewModeWhileEditing);
    field_->setLeftView(std::make_shared<MagnifierView>());
    field_->setLeftViewMode(UITextFieldViewModeAlways);
    field_->setDelegate(relay_);
    // Every change the keys make, the clear button's included.
    field_->setEditingChangedHandler([this] {
        if (auto d = delegate()) d->textDidChange(this, field_->text());
    });
    addSubview(field_);
    setNeedsLayout();
}

// The handler captures a bare this, and the field is shared and may outlive the bar, so the
// handler is cleared before the bar goes.
UISearchBar::~UISearchBar() { field_->setEditingChangedHandler(nullptr); }

const std::string& UISearchBar::text() const { return field_->text(); }

void UISearchBar::setText(const std::string& text) { field_->setText(text); }

const std::string& UISearchBar::placeholder() const { return field_->placeholder(); }

void UISearchBar::setPlaceholder(const std::string& placeholder) { field_->setPlaceholder(placeholder); }

void UISearchBar::setBackgroundImage(std::shared_ptr<UIImage> image) {
    backgroundImage_ = std::move(image);
    setNeedsDisplay();
}

void UISearchBar::setTintColor(std::shared_ptr<UIColor> color) {
    tintColor_ = std::move(color);
    setNeedsDisplay();
}

bool UISearchBar::becomeFirstResponder() { return field_->becomeFirstResponder(); }

bool UISearchBar::resignFirstResponder() { return field_->resignFirstResponder(); }

void UISearchBar::layoutSubviews() {
    UIView::layoutSubviews();
    const CGRect b = bounds();
    // In a 320 by 44 bar the field is 30 high at y 7 and 308 wide. A bar only 20 high gets a field
    // of 20 at y 0, and a bar narrower than 12 gets width 0 instead of a negative one.
    const CGFloat h = std::min(kFieldHeight, b.size.height);
    field_->setFrame(CGRect{{kFieldInsetX, std::round((b.size.height - h) / 2)},
                            {std::max<CGFloat>(0, b.size.width - 2 * kFieldInsetX), h}});
}

void UISearchBar::drawRect(CGRect rect) {
    UIView::drawRect(rect);
    CGContext* c = UIGraphicsGetCurrentContext();
    if (c == nullptr) return;
    const CGRect b = bounds();
    if (backgroundImage_) {
        c->drawImage(*backgroundImage_, b);
        // An image replaces both the tint and the bottom line.
        return;
    }
    c->setFillColor(tintColor_ ? *tintColor_ : *UIColor::colorWithRGB(0xC9C9CE));
    c->fillRect(b);
    // Black at 15 percent darkens whatever tint lies below, so the line needs no colour of its
    // own.
    c->setFillColor(*UIColor::colorWithWhite(0, 0.15));
    c->fillRect(CGRect{{0, b.size.height - 1}, {b.size.width, 1}});
}

// The width is taken as offered, the height is fixed whatever is offered.
CGSize UISearchBar::sizeThatFits(CGSize size) const { return CGSize{size.width, 44}; }
