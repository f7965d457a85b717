// The framework's alert (time-out, veto, forwarding only for dismissals by a
// button, hooks, skin), the message box (one current alert, identical
// visible boxes shown once, kill), the progress box (time-out message) and
// the class methods of QECommonKits, driven on the virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "qe_framework/QEMessageBox.h"
#include "qe_framework/QEProcMsgBox.h"
#include "qe_framework/QEProtoCenter.h"
#include "ui/UIActivityIndicatorView.h"
#include "ui/UIColor.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

using Log = std::vector<std::string>;

// Records every callback and answers the veto.
class AlertLog : public QEAlertViewDelegate {
  public:
    // With the default argument the delegate lets a dismissal through; passing true makes it
    // refuse each one it is asked about.
    explicit AlertLog(bool veto = false) : veto_(veto) {}
    void clickedButtonAtIndex(UIAlertView*, long i) override { add("clicked", i); }
    void willPresentAlertView(UIAlertView*) override { entries.push_back("willPresent"); }
    void didPresentAlertView(UIAlertView*) override { entries.push_back("didPresent"); }
    void willDismissWithButtonIndex(UIAlertView*, long i) override { add("willDismiss", i); }
    void didDismissWithButtonIndex(UIAlertView*, long i) override { add("didDismiss", i); }
    // The question is logged before it is answered, so a refused dismissal still leaves a
    // "shouldDismiss" entry, with no "didDismiss" after it. The answer is the negated veto: a veto
    // of true returns false, which keeps the alert on screen.
    std::optional<bool> alertViewShouldDismissWithButtonIndex(UIAlertView*, long i) override {
        add("shouldDismiss", i);
        return !veto_;
    }
    Log entries;

  private:
    // An entry is the callback's name, a space and the button index, so add("clicked", 0) gives
    // "clicked 0". The tests compare whole logs, which makes both this format and the order of the
    // entries part of what they check.
    void add(const char* what, long i) { entries.push_back(std::string(what) + " " + std::to_string(i)); }
    bool veto_;
};

// A centre that answers both alert hooks.
class HookCentre : public QEProtoCenter {
  public:
    // Both hooks are found by selector through this table, not as virtual overrides, so a hook
    // missing from it would not be called. The table is built on the first call, shared by all
    // instances, and holds the address of the base class's table as its parent.
    const SelectorTable& selectorTable() const override {
        static const SelectorTable table =
            SelectorTable(&QEProtoCenter::selectorTable())
                .method(QEFrameworkDelegate_qe_willShowAlertView, &HookCentre::willShow)
                .method(QEFrameworkDelegate_qe_willDismissClickedAlertView, &HookCentre::willDismiss);
        return table;
    }
    // An argument that is not a QEAlertView is logged as "willShow nil", so a wrongly passed alert
    // fails the log comparison instead of going unnoticed.
    Value willShow(const Value& alert) {
        seen.push_back(alert.objectAs<QEAlertView>() ? "willShow" : "willShow nil");
        return Value();
    }
    // The argument is a sequence whose element 1 is the index of the clicked button; a tap on the
    // button after the cancel button is logged as "willDismiss 1".
    Value willDismiss(const Value& pair) {
        seen.push_back("willDismiss " + std::to_string(pair.objectAtIndex(1).integerValue()));
        return Value();
    }
    Log seen;
};

// Gives each test a key window and a framework with the message box service on. Members are built
// in declaration order and destroyed in reverse, so env exists before the driver and the window
// and outlives both.
class AlertBoxTest : public ::testing::Test {
  protected:
    // The order matters: the window has to exist and be key before the framework is given it, and
    // the framework has its window before the service is switched on. Type 2 is the message box
    // service; the progress box test adds type 1 itself.
    void SetUp() override {
        UIDriver::reset();
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setBackgroundColor(UIColor::blackColor());
        window->makeKeyAndVisible();
        QEFramework::getObj()->setWindow(window);
        QEFramework::getObj()->initPropertyOfType(2);
        // Work queued by the set-up is run here, so a test's first advance of the clock measures
        // only what the test started.
        driver.runUntilIdle();
    }
    void TearDown() override {
        UIDriver::reset();
        resetAppEnvironment();
    }
    // Counts the platform's own list of alerts, not the bIsVisible flags, which can stay set after
    // an alert has gone.
    static size_t onScreen() { return UIAlertView::visibleAlerts().size(); }

    AppEnvironment env;
    UIDriver driver;
    std::shared_ptr<UIWindow> window;
};

// Each row shows an alert with a time-out, steps the clock to just before the interesting moment
// and then past it, and compares flags and callback log. Index 0 is the cancel button, so a
// time-out behaves like a dismissal with that button, including the question to the delegate.
TEST_F(AlertBoxTest, TimeOutDismissesWithCancelUnlessTheDelegateVetoes) {
    struct Case {
        const char* what;
        double timeout;
        bool veto;
        double advance;
        bool visible;
        Log log;
    };
    const Case cases[] = {
        // A dismissal by the program marks itself as by a button only after
        // the platform's will-dismiss: that one is not forwarded.
        {"time-out fires", 2.5, false, 2.5, false, {"willPresent", "didPresent", "shouldDismiss 0", "didDismiss 0"}},
        {"no time-out for 0", 0.0, false, 60, true, {"willPresent", "didPresent"}},
        {"no time-out for a negative time", -1.0, false, 60, true, {"willPresent", "didPresent"}},
        {"veto keeps it, not rearmed", 2.0, true, 30, true, {"willPresent", "didPresent", "shouldDismiss 0"}},
    };
    // Every row makes its own alert and log and must leave the screen empty at its end; a leftover
    // alert would be counted in the next row.
    for (const Case& c : cases) {
        auto log = std::make_shared<AlertLog>(c.veto);
        auto alert = QEAlertView::make("温馨提示", "网络不给力", log, "确定", {});
        alert->showWithDismissTimeout(c.timeout);
        // Only a time above 0 arms the timer; 0 and -1 show the alert like a plain show.
        EXPECT_EQ(alert->bIsTimingDismiss, c.timeout > 0) << c.what;
        EXPECT_TRUE(alert->bIsVisible) << c.what;
        // In the first row this stops at 2.49 s, just short of the 2.5 s time-out. In the veto row
        // it stops at 29.99 s, long after the refused time-out at 2 s, so the alert must have
        // survived it.
        driver.advance(c.advance - 0.01);
        EXPECT_TRUE(alert->isVisible()) << "not before its time: " << c.what;
        // For the first row the clock goes from 2.49 to 2.79 s, which passes the time-out and
        // leaves 0.29 s for the fade.
        driver.advance(0.3);  // the time-out and the dismissal's fade
        EXPECT_EQ(alert->bIsVisible, c.visible) << c.what;
        EXPECT_EQ(alert->isVisible(), c.visible) << c.what;
        EXPECT_EQ(log->entries, c.log) << c.what;
        // The timing flag and the timer are gone after a refused time-out too. Together with the
        // single "shouldDismiss 0" in the log this shows that a veto does not start another wait.
        EXPECT_FALSE(alert->bIsTimingDismiss) << c.what;
        EXPECT_EQ(alert->timerDismiss(), nullptr) << c.what;
        if (c.visible) {
            // Needed for the veto row, whose delegate would refuse the tap as well. The log has
            // been compared by now, so cutting the delegate off loses nothing.
            alert->setDelegate(nullptr);  // a person closes it; no veto any more
            EXPECT_TRUE(driver.tap("确定")) << c.what;
            driver.advance(0.3);
        }
        EXPECT_EQ(onScreen(), 0u) << c.what;
    }
}

// The second call on an alert that is already showing only exchanges the timer: the log holds one
// pair of present entries and one dismissal, not two.
TEST_F(AlertBoxTest, ASecondTimeOutReplacesTheFirst) {
    auto log = std::make_shared<AlertLog>();
    auto alert = QEAlertView::make("提示", "a", log, "确定", {});
    alert->showWithDismissTimeout(1);
    alert->showWithDismissTimeout(5);
    // At 4 s the first time-out of 1 s would have ended the alert long ago; the next step reaches
    // 5.3 s, past the second one and its fade.
    driver.advance(4);
    EXPECT_TRUE(alert->isVisible()) << "the first time-out was dropped";
    driver.advance(1.3);
    EXPECT_FALSE(alert->isVisible());
    EXPECT_EQ(log->entries, Log({"willPresent", "didPresent", "shouldDismiss 0", "didDismiss 0"}));
}

TEST_F(AlertBoxTest, AnAlertThePlatformEndsWithoutAButtonForwardsNoDismissCallbacks) {
    auto log = std::make_shared<AlertLog>();
    auto alert = QEAlertView::make("提示", "系统关闭", log, "确定", {});
    alert->show();
    driver.advance(0.3);
    // The qualified name bypasses virtual dispatch, so UIAlertView's own version runs whatever
    // QEAlertView overrides. That way nothing marks the dismissal as coming from a button.
    alert->UIAlertView::dismissWithClickedButtonIndex(0, true);  // the platform itself
    driver.advance(0.3);
    EXPECT_FALSE(alert->isVisible());
    EXPECT_TRUE(alert->bIsVisible) << "only a button clears the flag";
    EXPECT_EQ(log->entries, Log({"willPresent", "didPresent"}));

    // Shown again and tapped: everything is forwarded and the flags clear.
    alert->bIsVisible = false;
    // The flag had to be cleared by hand because the first showing ended without a button. The log
    // is not emptied, so the comparison below expects two entries from the first showing followed
    // by six from the second.
    alert->show();
    driver.advance(0.3);
    ASSERT_TRUE(driver.tap("确定"));
    driver.advance(0.3);
    // A tap reports the click first, then asks for permission, then announces the dismissal and
    // its end. Unlike after a time-out, "willDismiss 0" is forwarded here, since the dismissal is
    // known from the start to come from a button.
    EXPECT_EQ(log->entries, Log({"willPresent", "didPresent", "willPresent", "didPresent", "clicked 0",
                                 "shouldDismiss 0", "willDismiss 0", "didDismiss 0"}));
    EXPECT_FALSE(alert->bIsVisible);
}

// Separates the two delegates an alert has: the one the caller gave, and the one the platform
// calls. With the platform's link cut, only code that the alert runs itself can still reach the
// log or the centre.
TEST_F(AlertBoxTest, WithoutADelegateNothingIsForwardedAndTheHooksReachTheCentre) {
    auto centre = std::make_shared<HookCentre>();
    QEFramework::getObj()->setProtoCenter(centre);
    auto log = std::make_shared<AlertLog>();
    auto alert = QEAlertView::make("提示", "hooks", log, "取消", {"好"});
    EXPECT_EQ(alert->delegate(), log);
    // The alert is its own platform delegate, while delegate() returns the caller's object.
    // Platform callbacks therefore arrive at the alert, which decides what to pass on. Setting the
    // delegate to null also removes this link.
    EXPECT_EQ(alert->UIAlertView::delegate().get(), static_cast<UIAlertViewDelegate*>(alert.get()));
    alert->setDelegate(nullptr);
    EXPECT_EQ(alert->UIAlertView::delegate(), nullptr);
    // Sets only the inner delegate and leaves the platform's one null, a state that setDelegate
    // would not produce.
    alert->setInternalDelegate(log);
    alert->show();
    driver.advance(0.3);
    // The cancel button has index 0 and this one index 1, hence the 1 in both logs below.
    ASSERT_TRUE(driver.tap("好"));
    driver.advance(0.3);
    EXPECT_EQ(log->entries, Log({"shouldDismiss 1"})) << "only the veto is asked; the platform calls nobody";
    EXPECT_EQ(centre->seen, Log({"willShow", "willDismiss 1"}));
    EXPECT_FALSE(alert->bIsVisible);
}

TEST_F(AlertBoxTest, SkinStretchesOnlyExactImageViews) {
    // An otherwise empty subclass: it fails a check for the exact type but would pass one that
    // accepts derived classes.
    class OwnImageView : public UIImageView {};
    auto alert = QEAlertView::make("提示", "皮肤", nullptr, "确定", {});
    auto skin = UIImage::imageWithColor(0.2, 0.4, 0.8, 1, CGSizeMake(40, 40));
    alert->setBKImage(skin, UIEdgeInsets{10, 10, 10, 10});
    auto plain = std::make_shared<UIImageView>(CGRectMake(0, 0, 100, 30));
    auto own = std::make_shared<OwnImageView>();
    own->setFrame(CGRectMake(0, 40, 100, 30));
    auto mine = UIImage::imageWithColor(1, 0, 0, 1, CGSizeMake(5, 5));
    own->setImage(mine);
    alert->addSubview(plain);
    alert->addSubview(own);
    // The skin is put on during layout, so the image views must be added before this call.
    alert->layoutIfNeeded();
    ASSERT_NE(plain->image(), nullptr);
    // The plain view had no image of its own. What it gets is a 192 by 60 version of the 40 by 40
    // skin, not one of the view's own size of 100 by 30.
    EXPECT_EQ(plain->image()->size(), CGSizeMake(192, 60));
    EXPECT_EQ(own->image(), mine) << "a subclass keeps its own image";

    // Without a skin image (the application's "no_png") the look stays.
    QEFramework::getConfig()->imgAlertBK = "no_png";
    // Made after the configuration was changed and without a call to setBKImage, so this alert has
    // only the configured name to take a skin from.
    auto bare = QEAlertView::make("提示", "无皮肤", nullptr, "确定", {});
    auto iv = std::make_shared<UIImageView>(CGRectMake(0, 0, 10, 10));
    bare->addSubview(iv);
    bare->layoutIfNeeded();
    EXPECT_EQ(iv->image(), nullptr);
    EXPECT_EQ(bare->bkImage(), nullptr);
}

// A new request is compared with the current box only, not with everything on screen. That is why
// a repeated text is swallowed in one place and shown again in another.
TEST_F(AlertBoxTest, MessageBoxShowsAnIdenticalVisibleBoxOnceAndStacksOthers) {
    QECommonKits::MessageBox("网络不给力");
    QECommonKits::MessageBox("网络不给力");
    driver.advance(0.3);
    ASSERT_EQ(onScreen(), 1u);
    auto first = QECommonKits::getCurrentMessageBox();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->title(), "提示");
    EXPECT_EQ(first->buttonTitleAtIndex(0), "确定");
    EXPECT_EQ(first->cancelButtonIndex(), 0);

    QECommonKits::MessageBox("下载失败，请重试");
    driver.advance(0.3);
    EXPECT_EQ(onScreen(), 2u) << "the first stays on screen";
    auto second = QECommonKits::getCurrentMessageBox();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->message(), "下载失败，请重试");
    // The list of visible alerts runs from oldest to newest, so the latest box is its last
    // element.
    EXPECT_EQ(UIAlertView::visibleAlerts().back(), second);
    driver.snapshot("qe-message-box");

    // The same text again, but the current box differs: a new one.
    QECommonKits::MessageBox("网络不给力");
    driver.advance(0.3);
    EXPECT_EQ(onScreen(), 3u);

    // A dismissed current box no longer counts as visible.
    QECommonKits::killCurrentMessageBox();
    EXPECT_EQ(QECommonKits::getCurrentMessageBox(), nullptr);
    // Only the current box is taken down, 3 - 1 = 2, and without any clock step. The boxes beneath
    // stay, but none of them becomes current: the getter returns null.
    EXPECT_EQ(onScreen(), 2u);
}

TEST_F(AlertBoxTest, MessageBoxButtonsTagOffsetAndTimeOut) {
    // An explicitly empty list gives a box without buttons and a cancel index of -1, unlike the
    // call with only a text, which gets one default button.
    QECommonKits::MessageBox("无按钮", "标题", 3, nullptr, std::vector<std::string>{});
    auto none = QECommonKits::getCurrentMessageBox();
    EXPECT_EQ(none->numberOfButtons(), 0);
    EXPECT_EQ(none->cancelButtonIndex(), -1);
    EXPECT_EQ(none->tag(), 3);
    // With no button to tap and no time-out, this box would stay on screen for the rest of the
    // test.
    QECommonKits::killCurrentMessageBox();

    auto log = std::make_shared<AlertLog>();
    // The first title becomes the cancel button, index 0. The last argument shifts the box through
    // its transform, so the -40 shows up as ty.
    QECommonKits::MessageBox("两个按钮", "标题", 4, log, std::vector<std::string>{"取消", "删除"}, CGPointMake(0, -40));
    auto two = QECommonKits::getCurrentMessageBox();
    EXPECT_EQ(two->numberOfButtons(), 2);
    EXPECT_EQ(two->cancelButtonIndex(), 0);
    EXPECT_EQ(two->buttonTitleAtIndex(1), "删除");
    EXPECT_EQ(two->transform().ty, -40);
    // The same call again while it is visible changes nothing.
    QECommonKits::MessageBox("两个按钮", "标题", 4, log, std::vector<std::string>{"取消", "删除"}, CGPointMake(0, -40));
    EXPECT_EQ(QECommonKits::getCurrentMessageBox(), two);
    driver.advance(0.3);
    ASSERT_TRUE(driver.tap("删除"));
    driver.advance(0.3);
    EXPECT_EQ(log->entries.back(), "didDismiss 1");
    EXPECT_EQ(QECommonKits::getCurrentMessageBox(), two) << "stays current after a tap";

    // This overload takes a number of seconds after the text. The checks sit at 2.4 s, before the
    // time-out, and at 2.8 s, after it and the fade.
    QECommonKits::MessageBox("自动关闭", 2.5);
    driver.advance(2.4);
    EXPECT_EQ(onScreen(), 1u);
    driver.advance(0.4);
    EXPECT_EQ(onScreen(), 0u);
}

TEST_F(AlertBoxTest, KillClearsTheDelegateAndDismissesAtOnce) {
    auto log = std::make_shared<AlertLog>(true);  // would veto, but is no longer asked
    QECommonKits::MessageBox("正在下载", "提示", 0, log);
    driver.advance(0.3);
    QECommonKits::killCurrentMessageBox();
    // The clock has not moved since the kill, so the box must have gone within the call itself.
    EXPECT_EQ(onScreen(), 0u) << "no animation";
    // Not even "shouldDismiss" is logged: the delegate is dropped before the dismissal starts,
    // which is also why its veto cannot hold the box.
    EXPECT_EQ(log->entries, Log({"willPresent", "didPresent"}));
    QECommonKits::killCurrentMessageBox();  // nothing current: nothing happens
}

TEST_F(AlertBoxTest, CustomViewSitsBelowTheTextsAndPushesTheButtonsDown) {
    // The typed null pointer selects the overload with a custom view but gives it none, which
    // yields the height to compare with. Removing this box afterwards leaves a single button with
    // that title for the text search below.
    QECommonKits::MessageBox("自定义", std::shared_ptr<UIView>(), 0, nullptr, std::vector<std::string>{"确定"});
    const CGFloat plainHeight = QECommonKits::getCurrentMessageBox()->frame().size.height;
    QECommonKits::killCurrentMessageBox();

    auto custom = std::make_shared<UIView>(CGRectMake(0, 0, 200, 60));
    custom->setBackgroundColor(UIColor::whiteColor());
    QECommonKits::MessageBox("自定义", custom, 0, nullptr, std::vector<std::string>{"确定"});
    auto alert = QECommonKits::getCurrentMessageBox();
    driver.advance(0.3);
    // The box grows by the view's 60 points and 4 more.
    EXPECT_EQ(alert->frame().size.height, plainHeight + 64);
    EXPECT_EQ(custom->superview(), alert);
    // The view is centred across the box: half of the width that its 200 points leave free lies on
    // its left.
    EXPECT_EQ(custom->frame().origin.x, (alert->bounds().size.width - 200) / 2);
    auto button = UIDriver::findText("确定");
    ASSERT_NE(button, nullptr);
    CGRect bf = button->frame();
    // The view's top plus its height of 60 is its lower edge; the button may start there or
    // further down.
    EXPECT_GE(bf.origin.y, custom->frame().origin.y + 60) << "the button is below the view";
    EXPECT_TRUE(driver.tap("确定"));
}

TEST_F(AlertBoxTest, ServicesSwitchedOffDoNothing) {
    QEFramework::getObj().reset();
    resetAppEnvironment();  // a framework object with no service on
    QECommonKits::MessageBox("看不见");
    QECommonKits::showProcMsgBox("看不见");
    // With the services off the getters answer null and false, and the calls that kill or hide
    // accept that there is nothing to end.
    EXPECT_EQ(QECommonKits::getCurrentMessageBox(), nullptr);
    EXPECT_FALSE(QECommonKits::isProcMsgBoxShowing());
    QECommonKits::killCurrentMessageBox();
    QECommonKits::hideProcMsgBox();
    EXPECT_EQ(onScreen(), 0u);
}

// Covers the two ways a progress box ends: by its time-out, which puts up a message box, and by
// being hidden, which must also cancel that time-out.
TEST_F(AlertBoxTest, ProgressBoxTimesOutAfter61SecondsWithAMessage) {
    // Adds the progress box to the message box service from the set-up. Both are needed, because
    // the time-out reports through a message box.
    QEFramework::getObj()->initPropertyOfType(1);
    auto box = QEFramework::getObj()->procMsgBox();
    EXPECT_EQ(box->timeoutTime(), 61.0);
    QECommonKits::showProcMsgBox("正在登录");
    EXPECT_TRUE(QECommonKits::isProcMsgBoxShowing());
    auto alert = box->alertView();
    ASSERT_NE(alert, nullptr);
    // The progress box puts a line break in front of the text it is given.
    EXPECT_EQ(alert->title(), "\n正在登录");
    EXPECT_EQ(alert->numberOfButtons(), 0);
    driver.advance(0.3);
    driver.snapshot("qe-progress-box");

    driver.advance(40);
    QECommonKits::showProcMsgBox("仍在登录");  // changes the title, restarts the time-out
    EXPECT_EQ(box->alertView(), alert);
    EXPECT_EQ(alert->title(), "\n仍在登录");
    // The second show came at 40.3 s, so the new limit is 40.3 + 61 = 101.3 s. This step ends at
    // 100.3 s, well past the first limit of 61 s, and the next one at 101.6 s.
    driver.advance(60);
    EXPECT_TRUE(QECommonKits::isProcMsgBoxShowing()) << "61 s from the second show";
    driver.advance(1.3);
    EXPECT_FALSE(QECommonKits::isProcMsgBoxShowing());
    auto message = QECommonKits::getCurrentMessageBox();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->message(), "请求超时！");
    EXPECT_EQ(message->title(), "提示");
    EXPECT_EQ(message->buttonTitleAtIndex(0), "确定");
    // The single alert is the message; the progress box's own alert has gone.
    EXPECT_EQ(onScreen(), 1u);

    // Hidden in time: no message.
    QECommonKits::killCurrentMessageBox();
    // A limit of 5 s with the box hidden after 1 s: the 10 s that follow run past the limit, so a
    // timer left behind by the hide would put up the message.
    box->setTimeoutTime(5);
    QECommonKits::showProcMsgBox("快");
    driver.advance(1);
    QECommonKits::hideProcMsgBox();
    driver.advance(10);
    EXPECT_EQ(QECommonKits::getCurrentMessageBox(), nullptr);
    EXPECT_EQ(onScreen(), 0u);
}

}  // namespace
