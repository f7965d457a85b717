// The registration screen and the page screen as a person meets them,
// against the registration service's loopback fake: the picture fetched when
// the screen opens, the field rules while typing and before sending, a
// refused code that fetches a new picture, a registration that returns to
// the login screen and signs the new member in, the password's show/hide
// button, and the agreement page. PNGs: the form with its picture, the
// agreement page.
#include "account/RegisterViewController.h"

#include <gtest/gtest.h>

#include "account/FZWebViewController.h"
#include "core/FZLogicRegister.h"
#include "register_test_support.h"
#include "screen_test_support.h"
#include "ui/UIActivityIndicatorView.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UIButton.h"
#include "ui/UINavigationItem.h"

namespace {

using account_test::FakeWebBackend;
using account_test::RegisterFake;
using account_test::ScreenTest;

// Runs the registration and page screens against a service on the loopback, with the main run loop
// carrying its answers back. Each test opens the screen by a tap on the login screen, which
// fetches the first picture, then fills the form and sends it. The fake's settings decide whether
// a registration is refused or accepted, and its list of requests shows what was sent. Real
// answers are awaited with waitFor(), while animations are moved on with driver.advance().
class RegisterScreenTest : public ScreenTest {
  protected:
    void SetUp() override {
        ScreenTest::SetUp();
        // Observing starts before the app does, so the counts that waitFor() compares miss no
        // answer.
        observe({kFZNotificationRspGetValidateCode, kFZNotificationRspRegister});
        // The fake is told the password the tests register with and has to be up before a screen
        // sends its first request.
        fake.start({{"password", "secret77"}, {"result", 0}});
        start();
        driver.advance(0.3);
    }
    // Runs the main loop until the name has been posted n times in total since SetUp, not n more
    // times: the second picture is awaited with 2. False means the limit ran out first.
    bool waitFor(const std::string& name, size_t n) {
        return RunLoop::main().runUntil([&] { return named(name).size() >= n; }, 60);
    }
    // Opens the screen from the login screen and waits for its first picture.
    std::shared_ptr<RegisterViewController> open() {
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value;
        // the callers check the result for null instead.
        EXPECT_TRUE(driver.tap("注册帐号"));
        auto screen = top<RegisterViewController>();
        EXPECT_NE(screen, nullptr);
        EXPECT_TRUE(waitFor(kFZNotificationRspGetValidateCode, 1));
        driver.advance(0.5);
        return screen;
    }
    // Sets the texts without typing, so a test can place a name the keyboard rules would refuse,
    // such as three blanks.
    void fill(RegisterViewController& s, const std::string& name, const std::string& password,
              const std::string& code) {
        s.usernameTF->setText(name);
        s.passwordTF->setText(password);
        s.verificationTF->setText(code);
    }
    // Built from the base class's folder, which exists by then because base members are
    // constructed first.
    RegisterFake fake{dir};
};

TEST_F(RegisterScreenTest, OpensWithAPictureAndChecksFieldsWhileTyping) {
    auto screen = open();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->title(), "注册");
    EXPECT_EQ(UIDriver::findText("正在获取验证码"), nullptr);
    // The picture is the button's background, and the title is emptied so that no text covers it.
    EXPECT_NE(screen->verificationnBtn->backgroundImageForState(UIControlStateNormal), nullptr);
    EXPECT_EQ(screen->verificationnBtn->titleForState(UIControlStateNormal), "");
    driver.snapshot("register");

    ASSERT_TRUE(driver.tap(screen->usernameTF));
    // A capital letter is refused with a message as it is typed; the lower-case letters after it
    // go in.
    ASSERT_TRUE(driver.type("A"));
    EXPECT_EQ(message(), text(303));
    closeMessage();
    ASSERT_TRUE(driver.type("abc"));
    screen->usernameTF->insertText("d e");  // a paste with a blank is refused whole
    EXPECT_EQ(message(), text(303));
    closeMessage();
    EXPECT_EQ(screen->usernameTF->text(), "abc");
    // 3 + 13 = 16 bytes typed one by one, so the first twelve fit and only the last is refused.
    ASSERT_TRUE(driver.type(std::string(13, 'x')));
    EXPECT_EQ(screen->usernameTF->text(), "abc" + std::string(12, 'x')) << "15 bytes at most";

    ASSERT_TRUE(driver.pressReturn());
    ASSERT_TRUE(driver.type(std::string(17, 'p')));
    EXPECT_EQ(screen->passwordTF->text(), std::string(16, 'p'));
    ASSERT_TRUE(driver.pressReturn());
    ASSERT_TRUE(driver.type("123456"));
    EXPECT_EQ(screen->verificationTF->text(), "12345");
    driver.advance(0.3);
    // The panel is still raised, since the code field has the focus.
    EXPECT_EQ(screen->containerControl->frame().origin.y, -80);
}

TEST_F(RegisterScreenTest, ChecksBeforeSendingInOrder) {
    auto screen = open();
    ASSERT_NE(screen, nullptr);
    struct Case {
        const char* name;
        const char* password;
        const char* code;
        int32_t message;
    };
    // Each row fails at one field and fills the others, going through name, password and code. A
    // name of blanks counts as empty (302), a five-character password is too short (307), and a
    // four-character code gets 315, the same message as a code the service refuses.
    const Case cases[] = {
        {"", "secret77", "12345", 302},        {"   ", "secret77", "12345", 302},   {"abc12", "secret77", "12345", 303},
        {"alice123", "", "12345", 306},        {"alice123", "12345", "12345", 307}, {"alice123", "secret77", "", 308},
        {"alice123", "secret77", "1234", 315},
    };
    for (const Case& c : cases) {
        fill(*screen, c.name, c.password, c.code);
        ASSERT_TRUE(driver.tap(screen->registBtn));
        EXPECT_EQ(message(), text(c.message)) << c.name << "/" << c.password << "/" << c.code;
        closeMessage();
    }
    EXPECT_TRUE(named(kFZNotificationRspRegister).empty());
    // The refused forms never reached the service.
    EXPECT_EQ(fake.requests().size(), 1u) << "only the first picture";
}

TEST_F(RegisterScreenTest, RefusedCodeFetchesANewPictureThenSuccessSignsIn) {
    auto screen = open();
    ASSERT_NE(screen, nullptr);
    // Changes the answer of the running fake; the picture already fetched stays valid.
    fake.configure({{"password", "secret77"}, {"result", 4006}});
    fill(*screen, "alice123", "secret77", "ab3de");
    ASSERT_TRUE(driver.tap(screen->registBtn));
    ASSERT_TRUE(waitFor(kFZNotificationRspRegister, 1));
    EXPECT_EQ(message(), text(315));
    closeMessage();
    // The old code is of no use with a new picture, so the field is emptied while the next one is
    // fetched.
    EXPECT_EQ(screen->verificationTF->text(), "");
    ASSERT_TRUE(waitFor(kFZNotificationRspGetValidateCode, 2)) << "a new picture at once";

    fake.configure({{"password", "secret77"}, {"result", 0}});
    fill(*screen, "alice123", "secret77", "xy7zw");
    ASSERT_TRUE(driver.tap(screen->registBtn));
    ASSERT_TRUE(waitFor(kFZNotificationRspRegister, 2));
    // The box itself is needed here, not just its text, because its tag is checked too.
    auto box = QECommonKits::getCurrentMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->message(), text(301));
    EXPECT_EQ(box->tag(), RegisterViewController::kSuccessAlertTag);
    const auto requests = fake.requests();
    // Picture, refused registration, new picture, accepted registration: index 3 is the last one.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(requests[3]["cookie_ok"].get<bool>()) << "the cookie of the second picture";
    EXPECT_TRUE(requests[3]["psw_ok"].get<bool>());
    for (const auto& r : requests) EXPECT_FALSE(r["password_seen"].get<bool>());

    ASSERT_TRUE(driver.tap("确定"));
    driver.advance(0.5);
    // The same login screen as before, uncovered again and not a new one.
    EXPECT_EQ(top<LoginViewController>(), loginScreen());
    // The automatic login needs this extra time after the return; nothing is tapped.
    driver.advance(0.3);
    ASSERT_EQ(login->logins.size(), 1u) << "the new member signs in without a tap";
    EXPECT_EQ(login->logins[0], (std::vector<std::string>{"alice123", "secret77"}));
}

TEST_F(RegisterScreenTest, ShowHideButtonAndTheAgreementPage) {
    auto screen = open();
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(screen->passwordTF->isSecureTextEntry());
    ASSERT_TRUE(driver.tap("显示字符"));
    EXPECT_FALSE(screen->passwordTF->isSecureTextEntry());
    // The title names what the next tap will do, not the present state.
    EXPECT_EQ(screen->showPasswordBtn->titleForState(UIControlStateNormal), "隐藏字符");
    ASSERT_TRUE(driver.tap("隐藏字符"));
    EXPECT_TRUE(screen->passwordTF->isSecureTextEntry());
    EXPECT_EQ(screen->showPasswordBtn->titleForState(UIControlStateNormal), "显示字符");

    ASSERT_TRUE(driver.tap("Quiloe网络服务协议"));
    driver.advance(0.5);
    auto page = top<FZWebViewController>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->title(), "Quiloe网络服务协议");
    EXPECT_EQ(page->url, "file://" + RegisterViewController::protocolDocumentPath());
    EXPECT_NE(RegisterViewController::protocolDocumentPath(), "");
    // The cast is unchecked and relies on the fixture giving web views this backend; the assertion
    // below only rules out null.
    auto* web = static_cast<FakeWebBackend*>(page->webView->backend());
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->loaded, (std::vector<std::string>{page->url}));
    // The script is run only once the load has been reported, which takes another turn of the
    // loop.
    driver.runUntilIdle();
    EXPECT_EQ(web->scripts, (std::vector<std::string>{FZWebViewController::kNoCalloutScript}));
    EXPECT_FALSE(page->indicatorView->isAnimating());
    EXPECT_EQ(UIDriver::findText("完成"), nullptr) << "pushed: a back button";
    driver.snapshot("web-page");
    ASSERT_TRUE(driver.tap(page->navigationItem()->leftBarButtonItem()->customView()->subviews().at(0).get()));
    driver.advance(0.5);
    EXPECT_EQ(top<RegisterViewController>(), screen);

    // A document presented in a navigation controller of its own has "完成".
    auto doc = std::make_shared<FZWebViewController>();
    doc->url = "http://127.0.0.1:9/doc.html";
    auto docNav = UINavigationController::make(doc);
    // As the root of its own navigation controller the page has nothing to go back to, so it
    // offers a button that dismisses it.
    screen->presentViewController(docNav, false);
    driver.advance(0.5);
    ASSERT_NE(UIDriver::findText("完成"), nullptr);
    ASSERT_TRUE(driver.tap("完成"));
    driver.advance(0.5);
    EXPECT_EQ(screen->presentedViewController(), nullptr);
}

}  // namespace
