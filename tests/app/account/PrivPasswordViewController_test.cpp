// The privacy password's keypad as a person uses it, through the driver on
// the virtual clock: setting with a confirmation, the delete key, unlocking,
// the back-off after repeated misses, removing, cancelling, and the clear
// user default of an earlier version. PNGs: the empty keypad, two dots, a
// mismatch.
#include "account/PrivPasswordViewController.h"

#include <gtest/gtest.h>

#include "account/FZAccountNotifications.h"
#include "account/FZLogicPrivPassword.h"
#include "account_test_support.h"
#include "ui/NSBundle.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

using account_test::AccountTest;
using Screen = PrivPasswordViewController;

// Presses the keys of a four-digit keypad and checks the dots, the state text, the digits held in
// passWordArr, the stored password and the notifications. The style passed to show() picks the
// flow: 0 sets a password, or removes one that is already stored; 1 and 2 unlock; 3 removes.
// Digits are judged in groups of four, and setting needs two equal groups. The count of misses and
// the end of the lock belong to the class, so a new keypad inherits them. Expected passwords go
// through form(), the conversion the logic itself offers, before they are saved or compared.
std::string form(const std::vector<int>& digits) { return FZLogicPrivPassword::textFormOfDigits(digits); }

class KeypadTest : public AccountTest {
  protected:
    void SetUp() override {
        AccountTest::SetUp();
        UIDriver::reset();
        // The keypad's pictures come from the source tree; TearDown empties the path again.
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        observe({kFZNotificationPrivatePasswordInputRight, kFZNotificationPrivatePasswordRemoved});
        // observe() lets tests count notifications by name; this second observer keeps the sender
        // too, so a test can tell which keypad spoke.
        NSNotificationCenter::defaultCenter().addObserver(
            &removedObjects, [this](const NSNotification& n) { removedObjects.push_back(n.object()); },
            kFZNotificationPrivatePasswordRemoved);
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        root = std::make_shared<UIViewController>();
        nav = UINavigationController::make(root);
        window->setRootViewController(nav);
        // Taps need views in a visible window, so the navigation controller is its root before any
        // keypad is pushed.
        window->makeKeyAndVisible();
        driver.runUntilIdle();
    }
    // Undoes SetUp in reverse, with the base class last.
    void TearDown() override {
        UIDriver::reset();
        UIImage::setImageSearchPath({});
        AccountTest::TearDown();
    }
    // Pushes a keypad of the style, as the settings screen or the lock does.
    std::shared_ptr<Screen> show(int32_t style) {
        auto screen = std::make_shared<Screen>();
        // The style is given before the push brings the view on screen.
        screen->setPassWordViewStyle(style);
        nav->pushViewController(screen, true);
        // Lets the animated push end before a key is tapped.
        driver.advance(0.5);
        return screen;
    }
    // Taps the keys by their titles, one per character. A failed tap leaves only this helper, not
    // the calling test, because ASSERT_TRUE returns from the function it stands in; that is also
    // why the helper returns void.
    void type(const std::string& digits) {
        for (char d : digits) ASSERT_TRUE(driver.tap(std::string(1, d))) << d;
    }
    // Counts the visible dots, which can differ from the number of digits held: a finished group
    // keeps its dots for 0.2 s.
    static int dots(const Screen& s) {
        int n = 0;
        for (const auto& p : s.pointPicArr) n += p->isHidden() ? 0 : 1;
        return n;
    }
    static std::string state(const Screen& s) { return s.inputStateL->text(); }
    bool onTop(const std::shared_ptr<Screen>& s) const { return nav->topViewController() == s; }

    UIDriver driver;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<UIViewController> root;
    std::shared_ptr<UINavigationController> nav;
    // Used only to compare identity; the pointers own nothing and are not followed.
    std::vector<const NSObject*> removedObjects;
};

TEST_F(KeypadTest, LooksAndKeys) {
    auto screen = show(0);
    EXPECT_EQ(screen->title(), "隐私密码");
    auto bg = screen->view()->backgroundColor();
    ASSERT_NE(bg, nullptr);
    EXPECT_NEAR(bg->red(), 0.945, 1e-6);
    EXPECT_NEAR(bg->green(), 0.945, 1e-6);
    EXPECT_NEAR(bg->blue(), 0.945, 1e-6);
    EXPECT_EQ(bg->alpha(), 1.0);
    EXPECT_FALSE(screen->inputPic->isHidden());
    ASSERT_EQ(screen->pointPicArr.size(), 4u);
    EXPECT_EQ(screen->pointPicArr[0], screen->firstPoint);
    EXPECT_EQ(screen->pointPicArr[3], screen->fourthPoint);
    EXPECT_EQ(dots(*screen), 0);
    for (int d = 0; d <= 9; ++d) {
        // A digit's key carries the tag 100 + digit, so 0 is 100 and 9 is 109. The cast also fails
        // if the tagged view is not a button.
        auto* key = dynamic_cast<UIButton*>(screen->view()->viewWithTag(100 + d));
        ASSERT_NE(key, nullptr) << d;
        EXPECT_EQ(key->titleForState(UIControlStateNormal), std::to_string(d));
    }
    EXPECT_EQ(screen->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientationPortrait), true);
    EXPECT_EQ(screen->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientationLandscapeLeft), false);
    ASSERT_NE(screen->navigationItem()->leftBarButtonItem(), nullptr);
    ASSERT_NE(screen->navigationItem()->leftBarButtonItem()->customView(), nullptr);
    driver.snapshot("privacy-keypad-empty");
    // the back item pops the screen
    auto back = screen->navigationItem()->leftBarButtonItem()->customView()->subviews().at(0);
    // The bar item wraps a container view, and the button to tap is its first subview.
    ASSERT_TRUE(driver.tap(back.get()));
    driver.advance(0.5);
    EXPECT_FALSE(onTop(screen));
}

TEST_F(KeypadTest, SetWithAMismatchingConfirmationThenTheRightOne) {
    auto screen = show(0);
    type("1234");
    // The prompt changes with the fourth digit, but the dots stay until 0.2 s have passed, so the
    // last one can be seen.
    EXPECT_EQ(state(*screen), Screen::kAgainText);
    EXPECT_EQ(dots(*screen), 4);
    driver.advance(0.21);
    EXPECT_EQ(dots(*screen), 0);
    type("12");
    EXPECT_EQ(dots(*screen), 2);
    driver.snapshot("privacy-keypad-two-dots");
    // The second group is now 1256 against 1234. Only this group is thrown away, so one more group
    // of four is enough to finish.
    type("56");
    EXPECT_EQ(state(*screen), Screen::kMismatchText);
    EXPECT_EQ(screen->passWordArr, (std::vector<int>{1, 2, 3, 4})) << "the first group stays";
    driver.advance(0.21);
    EXPECT_EQ(dots(*screen), 0);
    driver.snapshot("privacy-keypad-mismatch");
    EXPECT_FALSE(centre->privPasswordLogic->existPassWord());
    EXPECT_TRUE(removedObjects.empty());

    type("1234");
    EXPECT_TRUE(SecureStore::defaultStore()->hasItem(FZPrivatePassWordKey));
    // The notification is also posted after a successful set, with the keypad as its object,
    // despite its name.
    EXPECT_EQ(removedObjects, (std::vector<const NSObject*>{screen.get()}));
    driver.advance(0.5);
    EXPECT_FALSE(onTop(screen));
    // A fresh logic object accepts the digits, so the password comes from the store and not from
    // the memory of the centre's object.
    EXPECT_TRUE(FZLogicPrivPassword().checkPassWord(form({1, 2, 3, 4})));
}

TEST_F(KeypadTest, DeleteWorksOnlyInsideTheCurrentGroup) {
    auto screen = show(0);
    type("12");
    ASSERT_TRUE(driver.tap("删除"));
    EXPECT_EQ(screen->passWordArr, (std::vector<int>{1}));
    EXPECT_EQ(dots(*screen), 1);
    // Completes the group 1, 2, 3, 4 after the deletion left only the 1.
    type("234");
    ASSERT_TRUE(driver.tap("删除"));
    EXPECT_EQ(screen->passWordArr.size(), 4u) << "a finished group cannot be deleted";
    // The fifth digit opens the confirmation group, so one dot shows: 5 - 4 = 1. No advance was
    // needed for the first group's dots to give way.
    type("5");
    EXPECT_EQ(dots(*screen), 1);
    ASSERT_TRUE(driver.tap("删除"));
    EXPECT_EQ(screen->passWordArr.size(), 4u);
    EXPECT_EQ(dots(*screen), 0);
    // With the 5 gone the count is back at a group boundary, and a further delete must not reach
    // into the first group.
    ASSERT_TRUE(driver.tap("删除"));
    EXPECT_EQ(screen->passWordArr, (std::vector<int>{1, 2, 3, 4}));
    type("1234");
    EXPECT_TRUE(centre->privPasswordLogic->checkPassWord(form({1, 2, 3, 4})));
}

TEST_F(KeypadTest, UnlockWrongThenRight) {
    centre->privPasswordLogic->savePassWord(form({1, 2, 3, 4}));
    auto screen = show(1);
    type("9999");
    EXPECT_EQ(state(*screen), Screen::kMismatchText);
    // Unlike a failed confirmation, a wrong group here leaves nothing behind: the digits are
    // dropped at once while their four dots are still shown.
    EXPECT_TRUE(screen->passWordArr.empty());
    EXPECT_EQ(dots(*screen), 4);
    driver.advance(0.15);
    EXPECT_EQ(dots(*screen), 4) << "still shown before 0.2 s";
    // 0.15 + 0.1 = 0.25 s, past the 0.2 s after which the dots clear.
    driver.advance(0.1);
    EXPECT_EQ(dots(*screen), 0);
    type("1234");
    EXPECT_EQ(named(kFZNotificationPrivatePasswordInputRight).size(), 1u);
    EXPECT_TRUE(removedObjects.empty());
    EXPECT_EQ(Screen::wrongGroupsInRow(), 0);
    std::vector<int> promoters;
    for (const auto& e : report->events) promoters.push_back(e.promoter);
    // The 4 belongs to the miss and the 3 to the right group after it; the 1 was reported before
    // either.
    EXPECT_EQ(promoters, (std::vector<int>{1, 4, 3}));
}

TEST_F(KeypadTest, RepeatedMissesLockTheKeysLongerEachTime) {
    centre->privPasswordLogic->savePassWord(form({1, 2, 3, 4}));
    auto screen = show(1);
    for (int i = 0; i < 4; ++i) type("0000");
    EXPECT_EQ(state(*screen), Screen::kMismatchText) << "four misses are free";
    // The fifth miss in a row starts the first lock, 30 s.
    type("0000");
    EXPECT_EQ(state(*screen), Screen::lockedText(30));
    driver.advance(10);
    // These are the right digits, yet they are neither compared nor kept, and the text has counted
    // down from 30 to 20.
    type("1234");
    EXPECT_TRUE(named(kFZNotificationPrivatePasswordInputRight).empty()) << "keys are ignored while locked";
    EXPECT_TRUE(screen->passWordArr.empty());
    EXPECT_EQ(state(*screen), Screen::lockedText(20));

    // a new lock screen is locked too
    auto again = show(2);
    // The lock is shared by the class, so opening another keypad, even of another style, gives no
    // fresh tries.
    type("1234");
    EXPECT_TRUE(named(kFZNotificationPrivatePasswordInputRight).empty());
    driver.advance(20.1);
    EXPECT_EQ(state(*again), "");
    // The end of a lock does not reset the count: a single further miss locks again, now for 60 s.
    type("0000");
    EXPECT_EQ(state(*again), Screen::lockedText(60)) << "each further miss doubles";
    // the lock grows to five minutes and no further
    const int expected[] = {120, 240, 300, 300};
    // Continues the row 30, 60: 120, 240, then 480 cut to 300, and 300 once more to show that the
    // cap holds.
    for (int seconds : expected) {
        // Moves just past the end of the current lock, whatever its length; otherwise the next
        // four keys would be ignored.
        driver.advance(Screen::lockedUntil() - RunLoop::main().now() + 0.1);
        type("0000");
        EXPECT_EQ(state(*again), Screen::lockedText(seconds));
    }
    driver.advance(300.1);
    type("1234");
    EXPECT_EQ(named(kFZNotificationPrivatePasswordInputRight).size(), 1u);
    EXPECT_EQ(Screen::wrongGroupsInRow(), 0) << "a right group ends the count";
}

TEST_F(KeypadTest, RemoveNeedsTheRightPassword) {
    centre->privPasswordLogic->savePassWord(form({4, 3, 2, 1}));
    auto screen = show(3);
    type("1234");
    EXPECT_EQ(state(*screen), Screen::kMismatchText);
    EXPECT_TRUE(centre->privPasswordLogic->existPassWord());
    type("4321");
    // Checked in the store itself as well as through the logic, so a flag held in memory alone
    // would not pass.
    EXPECT_FALSE(SecureStore::defaultStore()->hasItem(FZPrivatePassWordKey));
    EXPECT_FALSE(centre->privPasswordLogic->existPassWord());
    EXPECT_EQ(removedObjects, (std::vector<const NSObject*>{screen.get()}));
    driver.advance(0.5);
    EXPECT_FALSE(onTop(screen));

    // with nothing stored, remove compares against nothing: NO, promoter 4
    report->events.clear();
    // The events were emptied just before, so index 0 is the first one this keypad causes.
    auto none = show(3);
    type("1234");
    EXPECT_EQ(state(*none), Screen::kMismatchText);
    ASSERT_FALSE(report->events.empty());
    EXPECT_EQ(report->events[0].event, 36);
    EXPECT_EQ(report->events[0].promoter, 4);
}

TEST_F(KeypadTest, SetScreenWithAStoredPasswordRemovesItOnTheRightDigits) {
    centre->privPasswordLogic->savePassWord(form({1, 1, 1, 1}));
    // With a password stored, the set style asks for that password instead of a new one. A wrong
    // group is not taken as the first half of a new password, and one right group removes the old
    // one without confirmation.
    auto screen = show(0);
    type("2222");
    EXPECT_EQ(state(*screen), Screen::kMismatchText);
    EXPECT_TRUE(screen->passWordArr.empty());
    type("1111");
    EXPECT_FALSE(centre->privPasswordLogic->existPassWord());
    EXPECT_EQ(removedObjects.size(), 1u);
}

TEST_F(KeypadTest, CancelRemovesTheViewAndTellsOnlySetAndRemoveScreens) {
    const struct {
        int32_t style;
        size_t notices;
    } cases[] = {{0, 1}, {1, 0}, {2, 0}, {3, 1}};
    for (const auto& c : cases) {
        // Cleared for each style, so the count below belongs to one cancel.
        removedObjects.clear();
        auto screen = show(c.style);
        ASSERT_TRUE(driver.tap("取消")) << c.style;
        EXPECT_EQ(screen->view()->superview(), nullptr) << c.style;
        EXPECT_EQ(removedObjects.size(), c.notices) << c.style;
        // Cancel is checked by the view leaving its superview; the test empties the navigation
        // stack itself before the next style is pushed.
        nav->popToRootViewControllerAnimated(false);
        driver.runUntilIdle();
    }
}

TEST_F(KeypadTest, LegacyClearDefaultMovesAndStillUnlocks) {
    auto defaults = NSUserDefaults::standardUserDefaults();
    defaults->setObject(Value(form({2, 0, 2, 6})), FZPrivatePassWordKey);
    // The question has a side effect: it moves the clear default out of the user defaults, so it
    // must come before the check that the default is gone.
    EXPECT_TRUE(centre->privPasswordLogic->existPassWord());
    EXPECT_TRUE(defaults->objectForKey(FZPrivatePassWordKey).isNil());
    auto screen = show(1);
    type("2026");
    EXPECT_EQ(named(kFZNotificationPrivatePasswordInputRight).size(), 1u);
}

}  // namespace
