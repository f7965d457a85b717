/*
 * Collects digits from an on-screen keypad into passWordArr and acts whenever a group of four is
 * complete. keyButtonAction adds a digit and shows a dot, and after the fourth or eighth digit
 * showInputState passes the text to the handler of the current style. Comparing and storing are
 * left to the logic object; the outcome of a check goes through countCheck, which keeps a miss
 * count and a lock time shared by all screens of the process. Successful results leave as
 * notifications. Delayed steps run by selector name, so those names must stay in selectorTable.
 */
#include "account/PrivPasswordViewController.h"

#include <algorithm>
#include <cmath>

#include "account/FZAccountNotifications.h"
#include "account/FZLogicPrivPassword.h"
#include "core/FZLogicCenter.h"
#include "core/FZSupportCore.h"
#include "nimberaSupport/GrayButton.h"
#include "nimberaSupport/InputImageView.h"
#include "nimberaSupport/UIBarButtonItem_FZ.h"
#include "platform/app_environment.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"

namespace {

// Five misses in a row lock the keys for 30 s, each further miss doubles
// the time, up to 300 s.
constexpr int kFreeMisses = 5;
constexpr double kFirstLockSeconds = 30;
constexpr double kLongestLockSeconds = 300;

// The second value is a time on the main run loop's clock, not a length; 0 means no lock has been
// set.
struct BackOff {
    int misses = 0;
    double until = 0;
};

BackOff& backOff() {
    static BackOff state;
    static bool registered = false;
    if (!registered) {
        registered = true;
        addAppEnvironmentResetStep("PrivPasswordViewController.backOff", [] { backOff() = BackOff{}; });
    }
    return state;
}

bool locked() { return RunLoop::main().now() < backOff().until; }

constexpr long kKeyTagBase = 100;

}  // namespace

PrivPasswordViewController::PrivPasswordViewController(std::shared_ptr<FZLogicPrivPassword> logic)
    : logic_(std::move(logic)) {}

// Delayed calls may still be waiting for this object, and one that fired later would reach a
// destroyed screen.
PrivPasswordViewController::~PrivPasswordViewController() { NSObject::cancelPreviousPerformRequestsWithTarget(this); }

// Delayed calls find their method by name here, so a name passed to performSelector in this class
// needs its entry. The parent's selectors stay reachable through the base table.
const SelectorTable& PrivPasswordViewController::selectorTable() const {
    static const SelectorTable table =
        SelectorTable(&UIViewController::selectorTable())
            .method("showInputPointPic:", &PrivPasswordViewController::showInputPointPicValue)
            .method("lockEnded:", &PrivPasswordViewController::lockEnded);
    return table;
}

std::string PrivPasswordViewController::lockedText(int seconds) {
    return "尝试次数过多，请" + std::to_string(seconds) + "秒后再试";
}

int PrivPasswordViewController::wrongGroupsInRow() { return backOff().misses; }
double PrivPasswordViewController::lockedUntil() { return backOff().until; }
void PrivPasswordViewController::resetBackOff() { backOff() = BackOff{}; }

// The lookup is repeated at each call, so a logic object the centre gets later is picked up,
// unless one was given to the constructor. The last resort is a single object kept for the
// process, so callers use the result without a null test.
std::shared_ptr<FZLogicPrivPassword> PrivPasswordViewController::logic() const {
    if (logic_) return logic_;
    std::shared_ptr<FZLogicCenter> centre = FZSupportCore::shareSupportCore()->logicLayer;
    if (centre && centre->privPasswordLogic) return centre->privPasswordLogic;
    static std::shared_ptr<FZLogicPrivPassword> fallback = std::make_shared<FZLogicPrivPassword>();
    return fallback;
}

void PrivPasswordViewController::loadView() {
    // The layout: prompt, state text, four framed dots, then a 3 x 4 keypad
    // (1-9, cancel, 0, delete).
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, 320, 416));
    setView(root);

    inputPic = std::make_shared<UIImageView>(CGRectMake(60, 16, 200, 24));
    inputPic->setHidden(true);
    auto prompt = std::make_shared<UILabel>(CGRectMake(0, 0, 200, 24));
    prompt->setText("请输入四位数字密码");
    prompt->setFont(UIFont::systemFontOfSize(15));
    prompt->setTextAlignment(NSTextAlignmentCenter);
    prompt->setBackgroundColor(UIColor::clearColor());
    prompt->setTextColor(UIColor::colorWithWhite(0.27, 1));
    inputPic->addSubview(prompt);
    root->addSubview(inputPic);
    inputWrongPic = std::make_shared<UIImageView>(CGRectMake(60, 16, 200, 24));
    inputWrongPic->setHidden(true);
    root->addSubview(inputWrongPic);
    inputAgainPic = std::make_shared<UIImageView>(CGRectMake(60, 16, 200, 24));
    inputAgainPic->setHidden(true);
    root->addSubview(inputAgainPic);

    inputStateL = std::make_shared<UILabel>(CGRectMake(20, 44, 280, 22));
    inputStateL->setFont(UIFont::systemFontOfSize(14));
    inputStateL->setTextAlignment(NSTextAlignmentCenter);
    inputStateL->setBackgroundColor(UIColor::clearColor());
    inputStateL->setTextColor(UIColor::colorWithRed(0.8, 0.2, 0.2, 1));
    root->addSubview(inputStateL);

    std::shared_ptr<UIImageView>* points[] = {&firstPoint, &secondPoint, &thirdPoint, &fourthPoint};
    for (int i = 0; i < 4; ++i) {
        // Frames start at 40, 104, 168 and 232 and the last ends at 280, which centres the row in
        // 320. A dot of 14 in a frame of 48 leaves 17 on each side, hence x + 17 and 76 + 17 = 93.
        const CGFloat x = 40 + i * 64;
        auto frame = std::make_shared<InputImageView>(CGRectMake(x, 76, 48, 48));
        root->addSubview(frame);
        auto dot = std::make_shared<UIImageView>(CGRectMake(x + 17, 93, 14, 14));
        dot->setBackgroundColor(UIColor::colorWithWhite(0.2, 1));
        dot->layer()->setCornerRadius(7);
        dot->setHidden(true);
        root->addSubview(dot);
        *points[i] = dot;
    }

    auto self = std::static_pointer_cast<PrivPasswordViewController>(shared_from_this());
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 3; ++col) {
            auto key = std::make_shared<GrayButton>(CGRectMake(16 + col * 100, 148 + row * 62, 88, 52));
            key->titleLabel()->setFont(UIFont::systemFontOfSize(22));
            if (row < 3 || col == 1) {
                // Row 1, column 2 gives 1 * 3 + 2 + 1 = 6. In the last row just the middle key is
                // a digit, 0; its neighbours get no tag, as their actions read none.
                const int digit = row < 3 ? row * 3 + col + 1 : 0;
                key->setTag(kKeyTagBase + digit);
                key->setTitle(std::to_string(digit), UIControlStateNormal);
                key->addTarget(self, &PrivPasswordViewController::keyButtonAction, UIControlEventTouchUpInside);
            } else if (col == 0) {
                key->setTitle("取消", UIControlStateNormal);
                key->titleLabel()->setFont(UIFont::systemFontOfSize(16));
                key->addTarget(self, &PrivPasswordViewController::cancelButtonAction, UIControlEventTouchUpInside);
            } else {
                key->setTitle("删除", UIControlStateNormal);
                key->titleLabel()->setFont(UIFont::systemFontOfSize(16));
                key->addTarget(self, &PrivPasswordViewController::deleteButtonAction, UIControlEventTouchUpInside);
            }
            root->addSubview(key);
        }
}

void PrivPasswordViewController::viewDidLoad() {
    setTitle("隐私密码");
    view()->setBackgroundColor(UIColor::colorWithRed(0.945, 0.945, 0.945, 1));
    auto self = std::static_pointer_cast<PrivPasswordViewController>(shared_from_this());
    navigationItem()->setLeftBarButtonItem(
        UIBarButtonItem_FZ::backItemWithTarget(self, &PrivPasswordViewController::backAction));
    pointPicArr = {firstPoint, secondPoint, thirdPoint, fourthPoint};
    passWordArr.clear();
    passWordArr.reserve(8);
    inputPic->setHidden(false);
    // The back-off outlives a screen, so one opened during a lock shows the rest of it and
    // schedules its own end. 12.3 seconds left are shown as 13, since rounding down would promise
    // the keys too early.
    if (locked()) {
        inputStateL->setText(lockedText(static_cast<int>(std::ceil(backOff().until - RunLoop::main().now()))));
        performSelector("lockEnded:", Value(), backOff().until - RunLoop::main().now());
    }
}

std::optional<bool> PrivPasswordViewController::shouldAutorotateToInterfaceOrientation(
    UIInterfaceOrientation orientation) {
    return orientation == UIInterfaceOrientationPortrait;
}

void PrivPasswordViewController::keyButtonAction(UIButton* sender) {
    if (sender == nullptr) return;
    if (locked()) {
        inputStateL->setText(lockedText(static_cast<int>(std::ceil(backOff().until - RunLoop::main().now()))));
        return;
    }
    const long digit = sender->tag() - kKeyTagBase;
    // Eight digits are two full groups, which is what choosing and confirming a password needs;
    // further keys are ignored until a handler shortens the list.
    if (digit < 0 || digit > 9 || passWordArr.size() >= 8) return;
    passWordArr.push_back(static_cast<int>(digit));
    showInputPointPic(static_cast<uint32_t>(passWordArr.size()));
    if (passWordArr.size() % 4 == 0) showInputState();
}

void PrivPasswordViewController::deleteButtonAction(UIButton*) {
    const size_t count = passWordArr.size();
    // At 4 the first group is complete and waits for its repeat, so delete does not reach back
    // into it; at 0 there is nothing to remove.
    if (count % 4 == 0) return;
    passWordArr.pop_back();
    const size_t n = passWordArr.size();
    // Four digits left mean an empty second group, so 4 becomes 0 here; showInputPointPic would
    // take it for a full first group. Deleting from 6 digits leaves 5, and one dot stays.
    showInputPointPic(static_cast<uint32_t>(n > 3 ? n - 4 : n));
}

void PrivPasswordViewController::cancelButtonAction(UIButton*) {
    // Taking the view out of its parent may drop the last owner of this screen, which is still
    // needed for the style and the post below.
    auto keep = shared_from_this();
    if (isViewLoaded()) view()->removeFromSuperview();
    if (passWordViewStyle_ == 0 || passWordViewStyle_ == 3)
        NSNotificationCenter::defaultCenter().postNotificationName(kFZNotificationPrivatePasswordRemoved, this);
}

void PrivPasswordViewController::backAction(UIButton*) {
    if (auto nav = navigationController()) nav->popViewControllerAnimated(true);
}

void PrivPasswordViewController::showInputPointPic(uint32_t count) {
    // 5 gives 1 and 8 gives 4, so the dots start over for the second group, whereas 4 still shows
    // all four.
    const uint32_t n = count < 5 ? count : count - 4;
    for (size_t i = 0; i < pointPicArr.size(); ++i)
        if (pointPicArr[i]) pointPicArr[i]->setHidden(!(i < n));
}

void PrivPasswordViewController::showInputPointPicValue(const Value& count) {
    showInputPointPic(static_cast<uint32_t>(count.integerValue()));
}

void PrivPasswordViewController::showInputState() {
    const std::string text = FZLogicPrivPassword::textFormOfDigits(passWordArr);
    switch (passWordViewStyle_) {
        case 0:
            handlePasswordSettings(text);
            break;
        case 1:
            handlePasswordChecking(text);
            break;
        case 2:
            handlePasswordLauching(text);
            break;
        case 3:
            handlePasswordClose(text);
            break;
        default:
            break;
    }
}

void PrivPasswordViewController::showMismatch() {
    inputStateL->setText(kMismatchText);
    performSelector("showInputPointPic:", Value(0), 0.2);
}

void PrivPasswordViewController::countCheck(bool match) {
    BackOff& b = backOff();
    if (match) {
        b = BackOff{};
        return;
    }
    ++b.misses;
    if (b.misses < kFreeMisses) return;
    // Miss 5 gives 30 * 2^0 = 30 seconds, miss 6 gives 60, 7 gives 120 and 8 gives 240; miss 9
    // would give 480 and is cut to 300.
    const double seconds =
        std::min(kLongestLockSeconds, kFirstLockSeconds * std::pow(2.0, static_cast<double>(b.misses - kFreeMisses)));
    b.until = RunLoop::main().now() + seconds;
    inputStateL->setText(lockedText(static_cast<int>(seconds)));
    NSObject::cancelPreviousPerformRequestsWithTarget(this, "lockEnded:", Value());
    performSelector("lockEnded:", Value(), seconds);
}

void PrivPasswordViewController::lockEnded(const Value&) {
    // The lock is shared, so another screen may have extended it since this call was scheduled;
    // the call then waits for the remainder instead of clearing the text.
    if (locked()) {
        performSelector("lockEnded:", Value(), backOff().until - RunLoop::main().now());
        return;
    }
    if (inputStateL) inputStateL->setText("");
}

void PrivPasswordViewController::removedAndPop() {
    NSNotificationCenter::defaultCenter().postNotificationName(kFZNotificationPrivatePasswordRemoved, this);
    if (auto nav = navigationController()) nav->popViewControllerAnimated(true);
}

void PrivPasswordViewController::handlePasswordSettings(const std::string& textForm) {
    std::shared_ptr<FZLogicPrivPassword> l = logic();
    if (l->existPassWord()) {
        const bool match = l->checkPassWord(textForm);
        if (match) {
            countCheck(true);
            l->clearPassWord();
            removedAndPop();
        } else {
            passWordArr.clear();
            showMismatch();
            // Comes after showMismatch so that, once the limit is reached, the lock text replaces
            // the mismatch text and not the other way round.
            countCheck(false);
        }
        return;
    }
    // The first group of a new password stays in the list, so the next four digits bring it to 8
    // and the code below can compare both halves.
    if (passWordArr.size() == 4) {
        inputStateL->setText(kAgainText);
        performSelector("showInputPointPic:", Value(0), 0.2);
        return;
    }
    const std::vector<int> first(passWordArr.begin(), passWordArr.begin() + 4);
    const std::vector<int> second(passWordArr.begin() + 4, passWordArr.end());
    if (first == second) {
        l->savePassWord(FZLogicPrivPassword::textFormOfDigits(first));
        removedAndPop();
    } else {
        // The first choice is kept and just the repeat is asked for again: 1234 then 1235 leaves
        // 1234. This is not counted as a miss, as nothing was compared with a stored password.
        passWordArr.resize(4);
        showMismatch();
    }
}

void PrivPasswordViewController::handlePasswordChecking(const std::string& textForm) {
    const bool match = logic()->checkPassWord(textForm);
    // Must come before the locked() test below: the miss counted here may start a lock, and
    // showMismatch would then overwrite the lock text.
    countCheck(match);
    if (match) {
        NSNotificationCenter::defaultCenter().postNotificationName(kFZNotificationPrivatePasswordInputRight, nullptr);
    } else {
        passWordArr.clear();
        if (!locked())
            showMismatch();
        else
            performSelector("showInputPointPic:", Value(0), 0.2);
    }
}

void PrivPasswordViewController::handlePasswordLauching(const std::string& textForm) {
    handlePasswordChecking(textForm);
}

void PrivPasswordViewController::handlePasswordClose(const std::string& textForm) {
    std::shared_ptr<FZLogicPrivPassword> l = logic();
    const bool match = l->checkPassWord(textForm);
    countCheck(match);
    if (match) {
        // Erased before removedAndPop posts its notification, so observers that ask the logic find
        // the password already cleared.
        l->clearPassWord();
        removedAndPop();
    } else {
        passWordArr.clear();
        if (!locked())
            showMismatch();
        else
            performSelector("showInputPointPic:", Value(0), 0.2);
    }
}
