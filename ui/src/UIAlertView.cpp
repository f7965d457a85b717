/*
 * Shows a centred box with title, message, optional text fields and buttons in an alert-level
 * window of its own, and reports each stage to a delegate. Alerts on screen form one process-wide
 * stack: showing an alert hides the window of the one below, and finishing its dismissal brings
 * that window back. A tap leads to the click callback, willDismiss, a 0.25 second timer and
 * finishDismiss, which reports didDismiss. The flags visible_ and dismissing_ block repeated
 * calls, and timer_ is shared by presenting and dismissing.
 */
#include "ui/UIAlertView.h"

#include <algorithm>
#include <cmath>

#include "platform/app_environment.h"
#include "bar_button_view.h"
#include "ui_after.h"
#include "ui/CGContext.h"
#include "ui/UIFont.h"
#include "text_box.h"
#include "ui/UIScreen.h"
#include "ui/UITextField.h"
#include "ui/UIWindow.h"

namespace {

constexpr CGFloat kWidth = 284;
constexpr CGFloat kPad = 12;
constexpr CGFloat kButtonHeight = 43;
constexpr CGFloat kFieldHeight = 29;
constexpr double kAnimation = 0.25;

// The stack of alerts, topmost last. It owns its entries, so an alert lives on while shown even if
// the caller keeps no pointer to it.
std::vector<std::shared_ptr<UIAlertView>>& shown() {
    // Set up once and never deleted, so the list stays usable during static destruction at exit.
    // The reset step must not run while it is being registered, since shown() would then re-enter
    // its own initialisation.
    static auto* v = [] {
        // A fresh application environment has no alert on screen.
        addAppEnvironmentResetStep("ui.alerts", [] { shown().clear(); });
        return new std::vector<std::shared_ptr<UIAlertView>>();
    }();
    return *v;
}

// Used both for the labels and for measuring, so the computed heights match the text as drawn.
TextStyle textStyle(bool title) {
    TextStyle s;
    s.font = title ? UIFont::boldSystemFontOfSize(18) : UIFont::systemFontOfSize(16);
    s.alignment = NSTextAlignmentCenter;
    s.numberOfLines = 0;
    return s;
}

std::shared_ptr<UITextBox> makeLabel(bool title) {
    return std::make_shared<UITextBox>("", textStyle(title), UIColor::whiteColor());
}

}  // namespace

// The height of 120 is provisional; show replaces it with the measured one.
UIAlertView::UIAlertView() : UIView(CGRect{{0, 0}, {kWidth, 120}}) {
    setOpaque(false);
    titleLabel_ = makeLabel(true);
    messageLabel_ = makeLabel(false);
    addSubview(titleLabel_);
    addSubview(messageLabel_);
}

UIAlertView::UIAlertView(std::string title, std::string message, const std::shared_ptr<UIAlertViewDelegate>& delegate,
                         const std::string& cancelButtonTitle, const std::vector<std::string>& otherButtonTitles)
    : UIAlertView() {
    setTitle(title);
    setMessage(message);
    delegate_ = delegate;
    // Cancel goes in first and takes index 0, with the others from 1 up. Without a cancel title
    // the others start at 0.
    if (!cancelButtonTitle.empty()) cancelButtonIndex_ = addButtonWithTitle(cancelButtonTitle);
    for (const auto& t : otherButtonTitles) addButtonWithTitle(t);
}

UIAlertView::~UIAlertView() {
    if (timer_) timer_->invalidate();
}

void UIAlertView::setTitle(const std::string& title) {
    title_ = title;
    titleLabel_->setText(title);
    setNeedsLayout();
}

void UIAlertView::setMessage(const std::string& message) {
    message_ = message;
    messageLabel_->setText(message);
    setNeedsLayout();
}

long UIAlertView::addButtonWithTitle(const std::string& title) {
    buttons_.push_back(title);
    // Only marks the views as stale; show or the next layout rebuilds them once for all changes
    // made until then.
    buttonsDirty_ = true;
    setNeedsLayout();
    return static_cast<long>(buttons_.size()) - 1;
}

std::string UIAlertView::buttonTitleAtIndex(long index) const {
    if (index < 0 || index >= static_cast<long>(buttons_.size())) return std::string();
    return buttons_[static_cast<size_t>(index)];
}

void UIAlertView::setCancelButtonIndex(long index) {
    cancelButtonIndex_ = index;
    // The cancel button has its own tint, set when its view is built, so a new index calls for a
    // rebuild.
    buttonsDirty_ = true;
    setNeedsLayout();
}

// Gives -1 when there is no button besides cancel.
long UIAlertView::firstOtherButtonIndex() const {
    for (long i = 0; i < static_cast<long>(buttons_.size()); ++i)
        if (i != cancelButtonIndex_) return i;
    return -1;
}

// Builds new fields on each call, even for the same style, so text already typed is lost and
// fields fetched earlier no longer belong to the alert.
void UIAlertView::setAlertViewStyle(UIAlertViewStyle style) {
    style_ = style;
    for (auto& f : fields_) f->removeFromSuperview();
    fields_.clear();
    // Default has no field, login with password has two, and the remaining styles have one.
    int count = style == UIAlertViewStyleDefault ? 0 : style == UIAlertViewStyleLoginAndPasswordInput ? 2 : 1;
    for (int i = 0; i < count; ++i) {
        auto f = std::make_shared<UITextField>(CGRect{{0, 0}, {kWidth - 2 * kPad, kFieldHeight}});
        f->setBorderStyle(UITextBorderStyleLine);
        f->setBackgroundColor(UIColor::whiteColor());
        // In the login style only the second field hides its text.
        bool secure =
            style == UIAlertViewStyleSecureTextInput || (style == UIAlertViewStyleLoginAndPasswordInput && i == 1);
        f->setSecureTextEntry(secure);
        // The alert owns the field, so a shared pointer in the handler would form a cycle.
        UIAlertView* self = this;
        f->setEditingChangedHandler([self] { self->updateFirstOtherButton(); });
        fields_.push_back(f);
        addSubview(f);
    }
    setNeedsLayout();
}

// Gives null for an index the current style has no field for.
std::shared_ptr<UITextField> UIAlertView::textFieldAtIndex(long index) {
    if (index < 0 || index >= static_cast<long>(fields_.size())) return nullptr;
    return fields_[static_cast<size_t>(index)];
}

// The button views in index order; two buttons side by side, more stacked
// with the cancel button at the bottom.
void UIAlertView::rebuildButtons() {
    for (auto& b : buttonViews_) b->removeFromSuperview();
    buttonViews_.clear();
    for (long i = 0; i < static_cast<long>(buttons_.size()); ++i) {
        bool cancel = i == cancelButtonIndex_;
        auto v = std::make_shared<UIBarButtonView>(
            UIBarButtonView::Bordered, buttons_[static_cast<size_t>(i)], nullptr,
            cancel ? UIColor::colorWithRGB(0x3B4E75) : UIColor::colorWithRGB(0x5A6E99), 16);
        v->cornerRadius = 6;
        UIAlertView* self = this;
        v->onTap = [self, i] { self->buttonTapped(i); };
        buttonViews_.push_back(v);
        addSubview(v);
    }
    buttonsDirty_ = false;
    // The new views don't carry the delegate's earlier answer, so it is asked for again.
    updateFirstOtherButton();
}

// Runs after each edit of a field, after a rebuild and on show, so the delegate can judge the
// current input. Without a delegate, or without an answer from it, the button is enabled.
void UIAlertView::updateFirstOtherButton() {
    long first = firstOtherButtonIndex();
    // A button can exist before its view does, so the index is checked against the views and the
    // call does nothing until they are built.
    if (first < 0 || first >= static_cast<long>(buttonViews_.size())) return;
    bool on = true;
    if (auto d = delegate()) on = d->alertViewShouldEnableFirstOtherButton(this).value_or(true);
    // The cast relies on rebuildButtons putting only UIBarButtonView objects into this list.
    static_cast<UIBarButtonView*>(buttonViews_[static_cast<size_t>(first)].get())->setEnabled(on);
}

// Ignores the proposed size: the width is fixed, and the height adds up the same parts as
// layoutSubviews, so a change to spacing has to be made in both.
CGSize UIAlertView::sizeThatFits(CGSize) const {
    CGFloat inner = kWidth - 2 * kPad;
    CGFloat h = kPad + 4;
    if (!title_.empty()) h += UITextMeasure(title_, inner, textStyle(true)).height + 6;
    if (!message_.empty()) h += UITextMeasure(message_, inner, textStyle(false)).height + 6;
    h += static_cast<CGFloat>(fields_.size()) * (kFieldHeight + 6);
    size_t n = buttons_.size();
    // Two buttons share a row and add 8 + 43 = 51. Three are stacked and add 8 + 3 * 51 - 8 = 153,
    // as no gap follows the last one.
    if (n > 0) h += 8 + (n == 2 ? kButtonHeight : static_cast<CGFloat>(n) * (kButtonHeight + 8) - 8);
    h += kPad + 4;
    return CGSize{kWidth, h};
}

void UIAlertView::layoutSubviews() {
    if (buttonsDirty_) rebuildButtons();
    CGFloat inner = kWidth - 2 * kPad;
    CGFloat y = kPad + 4;
    if (!title_.empty()) {
        CGFloat h = UITextMeasure(title_, inner, textStyle(true)).height;
        titleLabel_->setFrame(CGRect{{kPad, y}, {inner, h}});
        y += h + 6;
    } else {
        // An empty text takes no room, so its label shrinks to nothing and y stays put.
        titleLabel_->setFrame(CGRectZero);
    }
    if (!message_.empty()) {
        CGFloat h = UITextMeasure(message_, inner, textStyle(false)).height;
        messageLabel_->setFrame(CGRect{{kPad, y}, {inner, h}});
        y += h + 6;
    } else {
        messageLabel_->setFrame(CGRectZero);
    }
    for (auto& f : fields_) {
        f->setFrame(CGRect{{kPad, y}, {inner, kFieldHeight}});
        y += kFieldHeight + 6;
    }
    y += 8;
    size_t n = buttonViews_.size();
    if (n == 2) {
        // The inner width is 284 - 24 = 260, so each button gets (260 - 8) / 2 = 126.
        CGFloat w = (inner - 8) / 2;
        // The cancel button sits on the left.
        long left = cancelButtonIndex_ == 1 ? 1 : 0;
        buttonViews_[static_cast<size_t>(left)]->setFrame(CGRect{{kPad, y}, {w, kButtonHeight}});
        buttonViews_[static_cast<size_t>(1 - left)]->setFrame(CGRect{{kPad + w + 8, y}, {w, kButtonHeight}});
    } else {
        for (size_t i = 0; i < n; ++i) {
            // Left out so that y ends up at the free row below the others, where cancel is placed
            // after the loop.
            if (static_cast<long>(i) == cancelButtonIndex_) continue;
            buttonViews_[i]->setFrame(CGRect{{kPad, y}, {inner, kButtonHeight}});
            y += kButtonHeight + 8;
        }
        if (cancelButtonIndex_ >= 0 && cancelButtonIndex_ < static_cast<long>(n))
            buttonViews_[static_cast<size_t>(cancelButtonIndex_)]->setFrame(CGRect{{kPad, y}, {inner, kButtonHeight}});
    }
}

void UIAlertView::drawRect(CGRect) {
    CGContext* c = UIGraphicsGetCurrentContext();
    if (c == nullptr) return;
    // The border is 2 wide and reaches 1 to either side of its path, so an inset of 1.5 keeps it
    // inside the bounds.
    CGRect b = CGRectInset(bounds(), 1.5, 1.5);
    c->setFillColor(*UIColor::colorWithRGB(0x0C1F4A, 0.92));
    c->beginPath();
    c->addRoundedRect(b, 10);
    c->fillPath();
    c->setFillColor(*UIColor::colorWithWhite(1, 0.1));
    c->beginPath();
    c->addRoundedRect(CGRect{b.origin, {b.size.width, 40}}, 10);
    c->fillPath();
    c->setStrokeColor(*UIColor::colorWithWhite(0.9, 1));
    c->setLineWidth(2);
    c->beginPath();
    c->addRoundedRect(b, 10);
    c->strokePath();
}

// Returns a copy, lowest alert first, so a caller can dismiss alerts while walking through it.
std::vector<std::shared_ptr<UIAlertView>> UIAlertView::visibleAlerts() { return shown(); }

void UIAlertView::show() {
    if (visible_) return;
    auto self = std::static_pointer_cast<UIAlertView>(sharedView());
    // The delegate is told before buttons are rebuilt and the size is taken, so its changes to
    // text or buttons still count.
    if (auto d = delegate()) d->willPresentAlertView(this);
    if (buttonsDirty_) rebuildButtons();
    updateFirstOtherButton();
    auto& list = shown();
    // The covered alert stays on the list and keeps its visible_ flag; only its window is hidden.
    if (!list.empty() && list.back()->window_) list.back()->window_->setHidden(true);
    list.push_back(self);
    visible_ = true;
    dismissing_ = false;
    CGRect screen = UIScreen::mainScreen()->bounds();
    window_ = std::make_shared<UIWindow>(screen);
    window_->setWindowLevel(UIWindowLevelAlert);
    window_->setBackgroundColor(UIColor::colorWithWhite(0, 0.4));
    window_->setOpaque(false);
    CGSize s = sizeThatFits(screen.size);
    // Rounding down keeps the box on whole points: a spare width of 37 gives x 18, not 18.5.
    setFrame(
        CGRect{{std::floor((screen.size.width - s.width) / 2), std::floor((screen.size.height - s.height) / 2)}, s});
    window_->addSubview(self);
    window_->makeKeyAndVisible();
    setNeedsLayout();
    // The pending timer holds the alert weakly, so it never keeps a released alert alive.
    std::weak_ptr<UIView> weak = self;
    timer_ = uiAfter(kAnimation, [weak] {
        if (auto a = std::static_pointer_cast<UIAlertView>(weak.lock())) a->finishPresent();
    });
}

void UIAlertView::finishPresent() {
    timer_.reset();
    if (!visible_ || dismissing_) return;
    if (auto d = delegate()) d->didPresentAlertView(this);
}

void UIAlertView::buttonTapped(long index) {
    if (!visible_ || dismissing_) return;
    // If the delegate dismisses without animation, the alert leaves the list and may lose its last
    // owner; this pointer holds it until the method returns.
    auto keep = sharedView();
    if (auto d = delegate()) d->clickedButtonAtIndex(this, index);
    // The delegate may have dismissed it already.
    if (visible_ && !dismissing_) dismissWithClickedButtonIndex(index, true);
}

void UIAlertView::dismissWithClickedButtonIndex(long buttonIndex, bool animated) {
    if (!visible_ || dismissing_) return;
    auto keep = sharedView();
    if (timer_) timer_->invalidate();  // a pending didPresent is dropped
    timer_.reset();
    // Set before the delegate is called, so a dismissal from inside willDismiss is ignored.
    dismissing_ = true;
    if (auto d = delegate()) d->willDismissWithButtonIndex(this, buttonIndex);
    if (!animated) {
        finishDismiss(buttonIndex);
        return;
    }
    setAlpha(0);  // the model takes the end of the fade at once
    std::weak_ptr<UIView> weak = keep;
    timer_ = uiAfter(kAnimation, [weak, buttonIndex] {
        if (auto a = std::static_pointer_cast<UIAlertView>(weak.lock())) a->finishDismiss(buttonIndex);
    });
}

// Reached directly or from the timer. Takes the alert off screen, restores the state for another
// show, and reports last.
void UIAlertView::finishDismiss(long index) {
    timer_.reset();
    // Identifies the entry to remove and keeps the alert alive after the window and the list have
    // let go of it.
    auto self = std::static_pointer_cast<UIAlertView>(sharedView());
    if (window_) {
        window_->setHidden(true);
        removeFromSuperview();
        window_.reset();
    }
    // Undoes the fade of an animated dismissal; otherwise a second show would be invisible.
    setAlpha(1);
    visible_ = false;
    dismissing_ = false;
    auto& list = shown();
    // Searched by identity, not popped, because an alert further down may be dismissed while
    // another covers it.
    list.erase(std::remove(list.begin(), list.end(), self), list.end());
    // Gives the screen back to the alert that is now on top, whose window show had hidden.
    if (!list.empty() && list.back()->window_) list.back()->window_->makeKeyAndVisible();
    // Comes last, with list and flags settled, so the delegate may show this alert or another from
    // here.
    if (auto d = delegate()) d->didDismissWithButtonIndex(this, index);
}
