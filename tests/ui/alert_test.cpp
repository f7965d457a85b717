// Alerts and action sheets: the platform's delegate order for a tapped
// cancel button, a tapped other button and a dismissal by the program; the
// alert's own window at the alert level; button indexes.
#include "ui/UIActionSheet.h"
#include "ui/UIAlertView.h"
#include "ui/UITextField.h"
#include "views_test_support.h"

namespace {

// One delegate for alerts and sheets: the overloads differ in the type of their first parameter
// and write the same words, so both kinds of test compare against the same form of log. The vector
// is borrowed and must outlive the delegate.
class AlertLog : public UIAlertViewDelegate, public UIActionSheetDelegate {
  public:
    explicit AlertLog(std::vector<std::string>* log) : log_(log) {}
    void clickedButtonAtIndex(UIAlertView*, long i) override { add("clicked", i); }
    void willPresentAlertView(UIAlertView*) override { log_->push_back("willPresent"); }
    void didPresentAlertView(UIAlertView*) override { log_->push_back("didPresent"); }
    void willDismissWithButtonIndex(UIAlertView* a, long i) override {
        add("willDismiss", i);
        // The alert still counts as visible during will-dismiss and no longer during did-dismiss.
        // Checking inside the callbacks pins this to the moment of the call.
        EXPECT_TRUE(a->isVisible());
    }
    void didDismissWithButtonIndex(UIAlertView* a, long i) override {
        add("didDismiss", i);
        EXPECT_FALSE(a->isVisible());
    }
    void clickedButtonAtIndex(UIActionSheet*, long i) override { add("clicked", i); }
    void willPresentActionSheet(UIActionSheet*) override { log_->push_back("willPresent"); }
    void didPresentActionSheet(UIActionSheet*) override { log_->push_back("didPresent"); }
    void willDismissWithButtonIndex(UIActionSheet*, long i) override { add("willDismiss", i); }
    void didDismissWithButtonIndex(UIActionSheet*, long i) override { add("didDismiss", i); }

  private:
    void add(const char* what, long i) { log_->push_back(std::string(what) + " " + std::to_string(i)); }
    std::vector<std::string>* log_;
};

using AlertTest = ViewsTest;

// A tapped button reports clicked before will-dismiss, while a dismissal by the program skips
// clicked but still passes its index on. The cancel button has index 0 and the other button index
// 1.
TEST_F(AlertTest, DelegateOrderForTapsAndProgrammaticDismissal) {
    struct Case {
        const char* what;
        const char* tap;  // null: the program dismisses with button 1
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"cancel tapped", "取消", Log("willPresent", "didPresent", "clicked 0", "willDismiss 0", "didDismiss 0")},
        {"other tapped", "删除", Log("willPresent", "didPresent", "clicked 1", "willDismiss 1", "didDismiss 1")},
        {"dismissed by the program", nullptr, Log("willPresent", "didPresent", "willDismiss 1", "didDismiss 1")},
    };
    for (const Case& c : cases) {
        log.clear();
        auto delegate = std::make_shared<AlertLog>(&log);
        auto alert = std::make_shared<UIAlertView>("温馨提示", "确定要删除这个任务吗？", delegate, "取消",
                                                   std::vector<std::string>{"删除"});
        alert->setTag(7);
        EXPECT_EQ(alert->cancelButtonIndex(), 0);
        EXPECT_EQ(alert->firstOtherButtonIndex(), 1);
        EXPECT_EQ(alert->numberOfButtons(), 2);
        alert->show();
        // show() calls willPresent at once; didPresent comes only after the animation, which the
        // 0.3 seconds below cover.
        EXPECT_EQ(log, Log("willPresent")) << c.what;
        driver.advance(0.3);
        ASSERT_TRUE(alert->isVisible());
        ASSERT_TRUE(alert->alertWindow());
        EXPECT_EQ(alert->alertWindow()->windowLevel(), UIWindowLevelAlert);
        EXPECT_TRUE(alert->alertWindow()->isKeyWindow());
        EXPECT_EQ(window->viewWithTag(7), nullptr) << "in a window of its own";
        if (std::string(c.what) == "cancel tapped") driver.snapshot("alert");
        if (c.tap)
            ASSERT_TRUE(driver.tap(c.tap)) << c.what;
        else
            alert->dismissWithClickedButtonIndex(1, true);
        // The last entry but one of the expected log is will-dismiss: with the five entries of the
        // cancel row that is index 3, "willDismiss 0". Advancing by 0.3 seconds then lets the
        // animation end and did-dismiss arrive.
        EXPECT_EQ(log.back(), c.log[c.log.size() - 2]) << "did-dismiss waits for the animation: " << c.what;
        driver.advance(0.3);
        EXPECT_EQ(log, c.log) << c.what;
        EXPECT_FALSE(alert->isVisible());
        EXPECT_TRUE(window->isKeyWindow()) << "the key state goes back: " << c.what;
        EXPECT_TRUE(UIAlertView::visibleAlerts().empty());
    }
}

// The second alert does not dismiss the first; the first one's window is merely hidden and comes
// back when the second is gone. With an empty list of other buttons, each alert has just its
// cancel button to tap.
TEST_F(AlertTest, ASecondAlertHidesTheFirstUntilItIsGone) {
    auto first = std::make_shared<UIAlertView>("一", "", nullptr, "好", std::vector<std::string>{});
    auto second = std::make_shared<UIAlertView>("二", "", nullptr, "知道了", std::vector<std::string>{});
    first->show();
    second->show();
    driver.advance(0.3);
    EXPECT_TRUE(first->alertWindow()->isHidden());
    ASSERT_TRUE(driver.tap("知道了"));
    driver.advance(0.3);
    EXPECT_FALSE(first->alertWindow()->isHidden());
    ASSERT_TRUE(driver.tap("好"));
    driver.advance(0.3);
    EXPECT_FALSE(first->isVisible());
}

TEST_F(AlertTest, ActionSheetButtonsRunDestructiveOthersCancel) {
    auto delegate = std::make_shared<AlertLog>(&log);
    auto sheet = std::make_shared<UIActionSheet>("选择操作", delegate, "取消", "删除任务",
                                                 std::vector<std::string>{"重命名", "分享"});
    // The indexes follow the order destructive, others, cancel, not the order of the constructor's
    // arguments: 0 for the destructive button, 1 and 2 for the two others and 3 for cancel.
    EXPECT_EQ(sheet->destructiveButtonIndex(), 0);
    EXPECT_EQ(sheet->firstOtherButtonIndex(), 1);
    EXPECT_EQ(sheet->cancelButtonIndex(), 3);
    EXPECT_EQ(sheet->buttonTitleAtIndex(2), "分享");
    sheet->showInView(window.get());
    driver.advance(0.3);
    driver.snapshot("action-sheet");
    ASSERT_TRUE(driver.tap("分享"));
    driver.advance(0.3);
    EXPECT_EQ(log, Log("willPresent", "didPresent", "clicked 2", "willDismiss 2", "didDismiss 2"));
    EXPECT_FALSE(sheet->isVisible());
}

}  // namespace

namespace {

class LoginLog : public UIAlertViewDelegate {
  public:
    std::optional<bool> alertViewShouldEnableFirstOtherButton(UIAlertView* alert) override {
        // Just the first field counts: the password is not looked at, so it may be empty while the
        // other button is enabled.
        return !alert->textFieldAtIndex(0)->text().empty();
    }
};

TEST_F(AlertTest, LoginAlertFieldsTakeTypedTextAndEnableTheOtherButton) {
    auto delegate = std::make_shared<LoginLog>();
    auto alert = std::make_shared<UIAlertView>("登录", "", delegate, "取消", std::vector<std::string>{"登录"});
    alert->setAlertViewStyle(UIAlertViewStyleLoginAndPasswordInput);
    ASSERT_TRUE(alert->textFieldAtIndex(0));
    ASSERT_TRUE(alert->textFieldAtIndex(1));
    EXPECT_FALSE(alert->textFieldAtIndex(2));
    EXPECT_TRUE(alert->textFieldAtIndex(1)->isSecureTextEntry());
    alert->show();
    driver.advance(0.3);
    // The other button (frontmost "登录") is off until a name is typed.
    ASSERT_TRUE(driver.tap("登录"));
    // This wait is long enough for a dismissal to finish, so an alert that is still visible shows
    // that the tap did not dismiss it.
    driver.advance(0.3);
    EXPECT_TRUE(alert->isVisible());
    // The tap makes the field first responder, which type() needs in order to have a target.
    ASSERT_TRUE(driver.tap(alert->textFieldAtIndex(0)));
    driver.type("小明");
    ASSERT_TRUE(driver.tap(alert->textFieldAtIndex(1)));
    driver.type("密码");
    EXPECT_EQ(alert->textFieldAtIndex(0)->text(), "小明");
    // The field shows one bullet for each of the two characters, not for each of their six UTF-8
    // bytes.
    EXPECT_EQ(alert->textFieldAtIndex(1)->displayText(), "\u25CF\u25CF");
    driver.snapshot("alert-login");
    ASSERT_TRUE(driver.tap("登录"));
    driver.advance(0.3);
    EXPECT_FALSE(alert->isVisible());
}

}  // namespace
