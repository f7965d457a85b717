/*
 * Shows a column of buttons in an alert-level window of its own at the bottom of the screen and
 * reports each stage to a delegate. Changes to the buttons only mark them dirty; show or the next
 * layout rebuilds the views. A tap goes to the delegate and then to dismissal, which finishes
 * after a 0.25 second timer, or at once without animation. The flags visible_ and dismissing_ stop
 * stages from running twice, and the one timer_ serves first the presentation and then the
 * dismissal.
 */
#include "ui/UIActionSheet.h"

#include <algorithm>

#include "bar_button_view.h"
#include "ui_after.h"
#include "ui/CGContext.h"
#include "ui/UIFont.h"
#include "text_box.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"

namespace {

constexpr CGFloat kPad = 20;
constexpr CGFloat kButtonHeight = 44;
constexpr CGFloat kGap = 8;
constexpr double kAnimation = 0.25;

// The label and the measuring calls share this style, so the space reserved matches the text as
// drawn.
TextStyle titleStyle() {
    TextStyle s;
    s.font = UIFont::systemFontOfSize(13);
    s.alignment = NSTextAlignmentCenter;
    s.numberOfLines = 0;
    return s;
}

}  // namespace

UIActionSheet::UIActionSheet(std::string title, const std::shared_ptr<UIActionSheetDelegate>& delegate,
                             const std::string& cancelButtonTitle, const std::string& destructiveButtonTitle,
                             const std::vector<std::string>& otherButtonTitles)
    : UIView(CGRect{{0, 0}, {320, 200}}), delegate_(delegate) {
    setOpaque(false);
    titleLabel_ = std::make_shared<UITextBox>("", titleStyle(), UIColor::whiteColor());
    addSubview(titleLabel_);
    setTitle(title);
    // The order of adding fixes the indexes: a destructive title, two others and a cancel title
    // get 0, 1, 2 and 3. An empty title adds no button and leaves its index alone.
    if (!destructiveButtonTitle.empty()) destructiveButtonIndex_ = addButtonWithTitle(destructiveButtonTitle);
    for (const auto& t : otherButtonTitles) addButtonWithTitle(t);
    if (!cancelButtonTitle.empty()) cancelButtonIndex_ = addButtonWithTitle(cancelButtonTitle);
}

UIActionSheet::~UIActionSheet() {
    if (timer_) timer_->invalidate();
}

void UIActionSheet::setTitle(const std::string& title) {
    title_ = title;
    titleLabel_->setText(title);
    setNeedsLayout();
}

long UIActionSheet::addButtonWithTitle(const std::string& title) {
    buttons_.push_back(title);
    // The views are left for later, so adding several buttons costs one rebuild.
    buttonsDirty_ = true;
    setNeedsLayout();
    return static_cast<long>(buttons_.size()) - 1;
}

std::string UIActionSheet::buttonTitleAtIndex(long index) const {
    if (index < 0 || index >= static_cast<long>(buttons_.size())) return std::string();
    return buttons_[static_cast<size_t>(index)];
}

void UIActionSheet::setCancelButtonIndex(long index) {
    cancelButtonIndex_ = index;
    // The tint is chosen when a view is built, so a change of role needs new views and not just a
    // new layout.
    buttonsDirty_ = true;
    setNeedsLayout();
}

void UIActionSheet::setDestructiveButtonIndex(long index) {
    destructiveButtonIndex_ = index;
    buttonsDirty_ = true;
    setNeedsLayout();
}

// Gives -1 when there are no buttons or each one is the cancel or destructive button.
long UIActionSheet::firstOtherButtonIndex() const {
    for (long i = 0; i < static_cast<long>(buttons_.size()); ++i)
        if (i != cancelButtonIndex_ && i != destructiveButtonIndex_) return i;
    return -1;
}

void UIActionSheet::rebuildButtons() {
    for (auto& b : buttonViews_) b->removeFromSuperview();
    buttonViews_.clear();
    for (long i = 0; i < static_cast<long>(buttons_.size()); ++i) {
        // Destructive is tested first, so an index that holds both roles gets the destructive
        // tint.
        std::shared_ptr<UIColor> tint = i == destructiveButtonIndex_ ? UIColor::colorWithRGB(0xC8282B)
                                        : i == cancelButtonIndex_    ? UIColor::colorWithWhite(0.2, 1)
                                                                     : UIColor::colorWithWhite(0.45, 1);
        auto v = std::make_shared<UIBarButtonView>(UIBarButtonView::Bordered, buttons_[static_cast<size_t>(i)], nullptr,
                                                   tint, 19);
        v->cornerRadius = 8;
        // A plain pointer, because the sheet owns these views and a shared pointer in their
        // callbacks would form a cycle that keeps it alive.
        UIActionSheet* self = this;
        v->onTap = [self, i] { self->buttonTapped(i); };
        buttonViews_.push_back(v);
        addSubview(v);
    }
    buttonsDirty_ = false;
}

// Has to add up the same gaps as layoutSubviews. Without a title, three buttons including cancel
// need 20 + 3 * 44 + 2 * 8 + 8 + 20 = 196.
CGFloat UIActionSheet::preferredHeight() const {
    CGFloat w = bounds().size.width - 2 * kPad;
    CGFloat h = kPad;
    if (!title_.empty()) h += UITextMeasure(title_, w, titleStyle()).height + kGap * 2;
    CGFloat n = static_cast<CGFloat>(buttons_.size());
    h += n * kButtonHeight + std::max<CGFloat>(0, n - 1) * kGap;
    if (cancelButtonIndex_ >= 0) h += kGap;
    return h + kPad;
}

void UIActionSheet::layoutSubviews() {
    if (buttonsDirty_) rebuildButtons();
    CGFloat w = bounds().size.width - 2 * kPad;
    CGFloat y = kPad;
    if (!title_.empty()) {
        CGFloat h = UITextMeasure(title_, w, titleStyle()).height;
        titleLabel_->setFrame(CGRect{{kPad, y}, {w, h}});
        y += h + kGap * 2;
    } else {
        titleLabel_->setFrame(CGRectZero);
    }
    for (long i = 0; i < static_cast<long>(buttonViews_.size()); ++i) {
        // Skipped here and placed after the loop, so cancel comes last whatever its index, with an
        // extra gap above it.
        if (i == cancelButtonIndex_) continue;
        buttonViews_[static_cast<size_t>(i)]->setFrame(CGRect{{kPad, y}, {w, kButtonHeight}});
        y += kButtonHeight + kGap;
    }
    // The setter takes any index, so both ends are checked before the view is used.
    if (cancelButtonIndex_ >= 0 && cancelButtonIndex_ < static_cast<long>(buttonViews_.size()))
        buttonViews_[static_cast<size_t>(cancelButtonIndex_)]->setFrame(CGRect{{kPad, y + kGap}, {w, kButtonHeight}});
}

void UIActionSheet::drawRect(CGRect) {
    CGContext* c = UIGraphicsGetCurrentContext();
    if (c == nullptr) return;
    CGRect b = bounds();
    c->setFillColor(*UIColor::colorWithWhite(0.08, 0.9));
    c->fillRect(b);
    c->setFillColor(*UIColor::colorWithWhite(1, 0.2));
    c->fillRect(CGRect{{0, 0}, {b.size.width, 1}});
}

// The anchors passed to this and the next four methods are ignored: the sheet takes the full width
// at the bottom of the screen.
void UIActionSheet::showInView(UIView*) { show(); }
void UIActionSheet::showFromTabBar(UITabBar*) { show(); }
void UIActionSheet::showFromToolbar(UIView*) { show(); }
void UIActionSheet::showFromRect(CGRect, UIView*, bool) { show(); }
void UIActionSheet::showFromBarButtonItem(UIBarButtonItem*, bool) { show(); }

void UIActionSheet::show() {
    if (visible_) return;
    auto self = std::static_pointer_cast<UIActionSheet>(sharedView());
    // Told before the buttons are rebuilt and the height measured, so changes the delegate makes
    // to title or buttons here still count.
    if (auto d = delegate()) d->willPresentActionSheet(this);
    if (buttonsDirty_) rebuildButtons();
    visible_ = true;
    dismissing_ = false;
    CGRect screen = UIScreen::mainScreen()->bounds();
    window_ = std::make_shared<UIWindow>(screen);
    window_->setWindowLevel(UIWindowLevelAlert);
    window_->setBackgroundColor(UIColor::colorWithWhite(0, 0.4));
    window_->setOpaque(false);
    // The width has to be in place before preferredHeight runs, since the title wraps to the
    // current bounds. The height of 100 lasts only until the next setFrame.
    setFrame(CGRect{{0, 0}, {screen.size.width, 100}});
    CGFloat h = std::min(preferredHeight(), screen.size.height);
    setFrame(CGRect{{0, screen.size.height - h}, {screen.size.width, h}});
    window_->addSubview(self);
    window_->makeKeyAndVisible();
    setNeedsLayout();
    // The timer callback holds the sheet weakly, so a pending presentation doesn't prolong its
    // life.
    std::weak_ptr<UIView> weak = self;
    timer_ = uiAfter(kAnimation, [weak] {
        auto s = std::static_pointer_cast<UIActionSheet>(weak.lock());
        if (!s) return;
        s->timer_.reset();
        if (s->visible_ && !s->dismissing_) {
            if (auto d = s->delegate()) d->didPresentActionSheet(s.get());
        }
    });
}

void UIActionSheet::buttonTapped(long index) {
    if (!visible_ || dismissing_) return;
    // Holds the sheet until the method returns, as the delegate may let go of it during the click
    // callback.
    auto keep = sharedView();
    if (auto d = delegate()) d->clickedButtonAtIndex(this, index);
    // The state is read again because the delegate may have dismissed the sheet itself.
    if (visible_ && !dismissing_) dismissWithClickedButtonIndex(index, true);
}

void UIActionSheet::dismissWithClickedButtonIndex(long buttonIndex, bool animated) {
    if (!visible_ || dismissing_) return;
    auto keep = sharedView();
    // Drops a didPresent that is still pending and frees timer_ for the dismissal.
    if (timer_) timer_->invalidate();
    timer_.reset();
    // Set before the delegate hears of it, so a second dismissal from inside willDismiss returns
    // at once.
    dismissing_ = true;
    if (auto d = delegate()) d->willDismissWithButtonIndex(this, buttonIndex);
    auto finish = [this, buttonIndex] {
        timer_.reset();
        // Keeps the sheet alive when the window, perhaps its last owner, lets go of it below.
        auto hold = sharedView();
        if (window_) {
            window_->setHidden(true);
            removeFromSuperview();
            window_.reset();
        }
        visible_ = false;
        dismissing_ = false;
        // Called after the flags and window are reset, so the delegate may show the sheet again
        // from here.
        if (auto d = delegate()) d->didDismissWithButtonIndex(this, buttonIndex);
    };
    if (!animated) {
        finish();
        return;
    }
    std::weak_ptr<UIView> weak = keep;
    timer_ = uiAfter(kAnimation, [weak, finish] {
        // The closure uses a raw this, so it runs only if the sheet still exists.
        if (weak.lock()) finish();
    });
}
