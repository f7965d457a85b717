// The login screen as a person meets it, through the driver on the virtual
// clock: the field limits (typed keys, a paste refused whole, a selection
// replaced), the checks before a login, the automatic login once the panel
// has slid in, the answers of the login logic, and the partner buttons.
// PNGs: the screen, the screen while editing.
#include "account/LoginViewController.h"

#include <gtest/gtest.h>

#include "account/AllianceLoginViewController.h"
#include "core/FZErrorDomains.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "account/FZAccountNotifications.h"
#include "qe_framework/NSString_QE.h"
#include "screen_test_support.h"
#include "ui/UIControl.h"

namespace {

using account_test::ScreenTest;

// Plays a person at the login screen and reads the results from the fields, the message box, the
// window and login->logins, where the login calls are recorded. SetUp starts the app and takes the
// screen that shows; the tests then tap, type or post the login logic's answer, and move the
// virtual clock by hand whenever an animation has to run. A test that calls start() again gets a
// new login screen and must fetch it before using screen.
class LoginScreenTest : public ScreenTest {
  protected:
    void SetUp() override {
        ScreenTest::SetUp();
        start();
        driver.advance(0.3);
        screen = loginScreen();
        // A fatal failure in SetUp keeps the test body from running, so the tests use screen
        // without checking it again.
        ASSERT_NE(screen, nullptr);
    }
    // Writes both fields directly, without focus or keys; a tap on the login button has to follow.
    void fill(const std::string& name, const std::string& password) {
        screen->usernameTF->setText(name);
        screen->passwordTF->setText(password);
    }
    std::shared_ptr<LoginViewController> screen;
};

TEST_F(LoginScreenTest, FieldLimitsMeasureTheTextTheChangeLeaves) {
    EXPECT_EQ(screen->title(), "登录");
    ASSERT_TRUE(driver.tap(screen->usernameTF));
    driver.advance(0.3);
    // Focus in a field raises the panel; the 0.3 s before this let the move finish.
    EXPECT_EQ(screen->containerControl->frame().origin.y, LoginViewController::kRaisedPanelY);
    driver.snapshot("login-editing");
    ASSERT_TRUE(driver.type(std::string(35, 'a')));
    EXPECT_EQ(screen->usernameTF->text().size(), 35u);
    ASSERT_TRUE(driver.type("b"));
    EXPECT_EQ(screen->usernameTF->text(), std::string(35, 'a')) << "the 36th byte is refused";

    // A paste is one insertion: beyond the limit it is refused whole.
    screen->usernameTF->setText(std::string(30, 'a'));
    // 30 + 6 = 36 bytes, one over the limit of 35, so not even the first five letters go in; the
    // five below make exactly 35.
    screen->usernameTF->insertText("bcdefg");
    EXPECT_EQ(screen->usernameTF->text(), std::string(30, 'a'));
    screen->usernameTF->insertText("bcdef");
    EXPECT_EQ(screen->usernameTF->text(), std::string(30, 'a') + "bcdef");
    // Replacing a selection counts what stays, not the old text plus the new.
    screen->usernameTF->setSelectedRange(NSMakeRange(0, 35));
    // All 35 bytes are selected, so 35 - 35 + 5 = 5 bytes remain. Adding old and new would give 40
    // and refuse the name.
    screen->usernameTF->insertText("carol");
    EXPECT_EQ(screen->usernameTF->text(), "carol");

    // Return in the name field moves the focus on: the keys typed next land in the password field.
    ASSERT_TRUE(driver.pressReturn());
    ASSERT_TRUE(driver.type("0123456789abcdef"));
    ASSERT_TRUE(driver.type("g"));
    EXPECT_EQ(screen->passwordTF->text(), "0123456789abcdef") << "the 17th byte is refused";
    // A Chinese character is 3 bytes: 15 + 3 > 16.
    screen->passwordTF->setText(std::string(15, 'x'));
    screen->passwordTF->insertText("中");
    EXPECT_EQ(screen->passwordTF->text(), std::string(15, 'x'));
    // Neither the edits nor Return in the name field started a login.
    EXPECT_TRUE(login->logins.empty());
}

TEST_F(LoginScreenTest, ChecksBeforeALogin) {
    struct Case {
        const char* name;
        const char* password;
        int32_t message;  // 0: the login starts
    };
    // Each refused row breaks one rule: an empty name, a name with characters outside ASCII, an
    // empty password, five characters where six pass. The accepted row stands last, so its overlay
    // is still up for the snapshot after the loop.
    const Case cases[] = {
        {"", "abcdef", 202}, {"张三", "abcdef", 207}, {"josé", "abcdef", 207},
        {"alice", "", 203},  {"alice", "12345", 205}, {"alice", "123456", 0},
    };
    for (const Case& c : cases) {
        fill(c.name, c.password);
        const size_t before = login->logins.size();
        ASSERT_TRUE(driver.tap("登录")) << c.name;
        if (c.message) {
            EXPECT_EQ(message(), text(c.message)) << c.name << "/" << c.password;
            EXPECT_EQ(login->logins.size(), before) << "no login for " << c.name << "/" << c.password;
            // The box has to go before the next row taps the login button and reads its own
            // message.
            closeMessage();
        } else {
            ASSERT_EQ(login->logins.size(), before + 1);
            EXPECT_EQ(login->logins.back(), (std::vector<std::string>{c.name, c.password}));
            EXPECT_NE(UIDriver::findText("登录中"), nullptr);
        }
    }
    driver.snapshot("login-signing-in");
}

TEST_F(LoginScreenTest, StoredCredentialsSignInOnlyAfterThePanelSlidIn) {
    auto user = qe_globalClassObject<FZUserData>();
    user->strUsername = "alice";
    user->strPassword = "secret1";
    // The credentials are in place before this second start, which builds the screen that finds
    // them.
    start();
    screen = loginScreen();
    ASSERT_NE(screen, nullptr);
    const double height = screen->view()->frame().size.height;
    // The frame already holds the end position while the slide is still running, so the panel's
    // bottom edge equals the view's height before any time has passed.
    EXPECT_EQ(screen->bottomView->frame().origin.y + screen->bottomView->frame().size.height, height)
        << "the model takes the slid-in place at once";
    EXPECT_EQ(screen->usernameTF->text(), "alice");
    EXPECT_TRUE(login->logins.empty());
    driver.advance(0.25);
    EXPECT_TRUE(login->logins.empty()) << "not before the slide ends";
    driver.advance(0.1);
    ASSERT_EQ(login->logins.size(), 1u);
    EXPECT_EQ(login->logins[0], (std::vector<std::string>{"alice", "secret1"}));

    // Only one of the two stored: no automatic login.
    user->strPassword.clear();
    // The name is still stored and only the password is gone. One second is well past the 0.35 s
    // that sufficed above, and the count stays at the one earlier login.
    start();
    driver.advance(1);
    EXPECT_EQ(login->logins.size(), 1u);
}

TEST_F(LoginScreenTest, AnswersOfTheLoginLogic) {
    const std::pair<int32_t, int32_t> cases[] = {{2, 205}, {3, 205}, {7, 206}, {-106, 204}, {1, 204}};
    for (const auto& [code, shown] : cases) {
        // The answer travels as the notification's value: an error for a refusal, an empty Value,
        // as further down, for a success.
        NSNotificationCenter_FZ::postNotificationName(
            kFZNotificationRspLogin, Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, code, "x")), nullptr);
        EXPECT_EQ(message(), text(shown)) << code;
        closeMessage();
    }
    EXPECT_EQ(delegate->window->rootViewController(), loginNav());
    // Keeps the number, not the list, so that the registration made by the successful login shows
    // as one more.
    const size_t registrations = UIApplication::sharedApplication()->remoteNotificationRegistrations().size();
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspLogin, Value(), nullptr);
    driver.advance(0.5);
    const auto& r = UIApplication::sharedApplication()->remoteNotificationRegistrations();
    ASSERT_EQ(r.size(), registrations + 1);
    EXPECT_EQ(r.back(), 7);
    EXPECT_EQ(delegate->window->rootViewController(), layer->rootVC);
}

TEST_F(LoginScreenTest, PartnerButtonsSetTheTypeAndOpenThePartnerPage) {
    // The address is static and outlives this screen, which is why the test sets it again at its
    // end.
    LoginViewController::setPartnerLoginAddress("http://127.0.0.1:9");
    driver.snapshot("login");
    ASSERT_TRUE(driver.tap("合作帐号二"));
    driver.advance(0.5);
    EXPECT_EQ(login->iLoginType, 2);
    auto partner = top<AllianceLoginViewController>();
    ASSERT_NE(partner, nullptr);
    // The return address is itself a URL inside a query, so it is encoded; otherwise its own
    // separators would be read as part of the outer address.
    const std::string expected =
        "http://127.0.0.1:9/connect_login.php?connect=" + LoginViewController::partnerConnectName(2) +
        "&redirect_url=" + qe_urlEncodedString(login->getallianceLoginUrl());
    EXPECT_EQ(partner->strUrl, expected);
    LoginViewController::setPartnerLoginAddress("http://partner.nimbera.invalid");
}

}  // namespace
