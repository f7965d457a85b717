/*
 * Builds the drop-down service menu in code and turns its taps and swipes into delegate calls.
 * loadFromInterfaceFile creates the menu and then runs build, which wires buttons and gestures to
 * it. A row's button ends in choose, and the other gestures end in cancel; both notify the
 * delegate and then take the menu off its superview. The row number ties together the names, the
 * buttons, the option sent to the delegate and the check mark's place.
 */
#include "core/FZPulldownMenu.h"

#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UISwipeGestureRecognizer.h"
#include "ui/UITapGestureRecognizer.h"

namespace {
constexpr CGFloat kTitleHeight = 24;  // the lower part of the bar, under the title
constexpr CGFloat kRowHeight = 44;
// In row order; the actions and buttons arrays in build and the numbers passed to choose follow
// the same order and have to change with it.
const char* const kServiceNames[] = {"网盘", "离线空间", "云播放"};
}  // namespace

FZPulldownMenu::FZPulldownMenu(CGRect frame) : UIView(frame) {}

// The menu must already be owned by a shared_ptr when build runs, since build calls
// shared_from_this. Constructing a menu directly gives an empty view.
std::shared_ptr<FZPulldownMenu> FZPulldownMenu::loadFromInterfaceFile() {
    auto menu = std::make_shared<FZPulldownMenu>(CGRectMake(0, 0, 320, 460));
    menu->build();
    return menu;
}

void FZPulldownMenu::build() {
    auto self = std::static_pointer_cast<FZPulldownMenu>(shared_from_this());
    CGFloat w = frame().size.width;
    setBackgroundColor(UIColor::clearColor());
    setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    // A tap beside the buttons and a swipe anywhere cancel.
    CGFloat below = kTitleHeight + 3 * kRowHeight;
    // Covers what lies under the rows: they end at 24 + 3 * 44 = 156, so a menu 460 high leaves
    // 304.
    auto cancelArea = std::make_shared<UIView>(CGRectMake(0, below, w, frame().size.height - below));
    cancelArea->setBackgroundColor(UIColor::colorWithWhite(0, 0.4));
    cancelArea->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    cancelArea->addGestureRecognizer(std::make_shared<UITapGestureRecognizer>(self, &FZPulldownMenu::cancelGesture));
    addSubview(cancelArea);
    for (unsigned d : {UISwipeGestureRecognizerDirectionUp, UISwipeGestureRecognizerDirectionDown,
                       UISwipeGestureRecognizerDirectionLeft, UISwipeGestureRecognizerDirectionRight}) {
        auto swipe = std::make_shared<UISwipeGestureRecognizer>(self, &FZPulldownMenu::swipeCancelGesture);
        swipe->setDirection(d);
        // Attached to the menu itself, not to cancelArea, so that swipes beginning on the rows
        // count too.
        addGestureRecognizer(swipe);
    }
    titleArea = std::make_shared<UIView>(CGRectMake(80, 0, w - 160, kTitleHeight));
    titleArea->setBackgroundColor(UIColor::clearColor());
    titleArea->addGestureRecognizer(std::make_shared<UITapGestureRecognizer>(self, &FZPulldownMenu::switchAction));
    addSubview(titleArea);
    auto panel = std::make_shared<UIView>(CGRectMake(0, kTitleHeight, w, 3 * kRowHeight));
    panel->setBackgroundColor(UIColor::colorWithWhite(0.97, 1));
    addSubview(panel);
    using Action = void (FZPulldownMenu::*)(UIButton*);
    const Action actions[] = {&FZPulldownMenu::caddraAction, &FZPulldownMenu::ostrelAction, &FZPulldownMenu::vodAction};
    std::shared_ptr<UIButton>* buttons[] = {&caddraBtn, &ostrelBtn, &vodBtn};
    for (int i = 0; i < 3; ++i) {
        auto button = UIButton::buttonWithType(UIButtonTypeCustom);
        button->setFrame(CGRectMake(0, i * kRowHeight, w, kRowHeight));
        button->setTitle(kServiceNames[i], UIControlStateNormal);
        button->setTitleColor(UIColor::colorWithWhite(0.2, 1), UIControlStateNormal);
        button->setTitleColor(UIColor::colorWithRed(0.15, 0.45, 0.85, 1), UIControlStateSelected);
        button->addTarget(self, actions[i], UIControlEventTouchUpInside);
        panel->addSubview(button);
        if (i > 0) {
            // The divider sits on the top edge of rows 1 and 2, at 44 and 88, and is added after
            // that row's button so that it is drawn over it.
            auto line = std::make_shared<UIView>(CGRectMake(15, i * kRowHeight, w - 30, 0.5));
            line->setBackgroundColor(UIColor::colorWithWhite(0.8, 1));
            panel->addSubview(line);
        }
        *buttons[i] = button;
    }
    checkmarkImgV = std::make_shared<UIImageView>(UIImage::imageNamed("pulldown_checkmark"));
    checkmarkImgV->setFrame(CGRectMake(w - 44, 12, 20, 20));
    panel->addSubview(checkmarkImgV);
    // Applies the index now that the buttons exist; one set before build was only stored.
    setSelectedIndex(selectedIndex_);
}

void FZPulldownMenu::setSelectedIndex(long index) {
    selectedIndex_ = index;
    // An index outside 0 to 2 is still stored, but the highlighted row and the check mark stay
    // where they were. Before build there are no buttons to update.
    if (index < 0 || index > 2 || !caddraBtn) return;
    const std::shared_ptr<UIButton>* buttons[] = {&caddraBtn, &ostrelBtn, &vodBtn};
    for (long i = 0; i < 3; ++i) (*buttons[i])->setSelected(i == index);
    // The 12 centres the 20-high mark in a 44-high row; index 2 puts it at 2 * 44 + 12 = 100.
    checkmarkImgV->setFrame(CGRectMake(frame().size.width - 44, index * kRowHeight + 12, 20, 20));
}

void FZPulldownMenu::choose(long option) {
    // Holds the menu until the end of the call, as a delegate or the removal may release the last
    // other reference.
    auto keep = shared_from_this();
    // The delegate is locked afresh for each call because an earlier call may have released or
    // replaced it. During this one selectedIndex() still gives the old choice; in the did-select
    // call it gives the new one.
    if (auto d = delegate.lock()) d->pulldownMenuWillSelectOption(this, option);
    setSelectedIndex(option);
    if (auto d = delegate.lock()) d->pulldownMenuDidSelectOption(this, option);
    if (auto d = delegate.lock()) d->pulldownMenuWillRemove(this);
    removeFromSuperview();
}

// Leaves selectedIndex_ untouched, and keeps the menu alive for the same reason as choose.
void FZPulldownMenu::cancel() {
    auto keep = shared_from_this();
    if (auto d = delegate.lock()) d->pulldownMenuWillCancel(this);
    if (auto d = delegate.lock()) d->pulldownMenuWillRemove(this);
    removeFromSuperview();
}

void FZPulldownMenu::caddraAction(UIButton*) { choose(0); }
void FZPulldownMenu::ostrelAction(UIButton*) { choose(1); }
void FZPulldownMenu::vodAction(UIButton*) { choose(2); }
void FZPulldownMenu::switchAction(UIGestureRecognizer&) { cancel(); }
void FZPulldownMenu::cancelGesture(UIGestureRecognizer&) { cancel(); }
void FZPulldownMenu::swipeCancelGesture(UIGestureRecognizer&) { cancel(); }
