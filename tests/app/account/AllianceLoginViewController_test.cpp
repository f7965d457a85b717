// The partner login screen with the scripted web engine: the callbacks it
// catches before they load (matched by scheme, host, port, path and the
// "action" key exactly), the session login with the whole address and the
// screen closing, and the screen's own cookie store emptied on each
// appearance while the store every web view shares stays as it was.
// PNG: the partner page screen.
#include "account/AllianceLoginViewController.h"

#include <gtest/gtest.h>

#include "screen_test_support.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UINavigationItem.h"

namespace {

using account_test::FakeWebBackend;
using account_test::ScreenTest;

class PartnerScreenTest : public ScreenTest {
  protected:
    void SetUp() override {
        ScreenTest::SetUp();
        FZLogicLogin::setPortalAddress("http://portal.test:8080");
        start();
        driver.advance(0.3);
    }
    void TearDown() override {
        FZLogicLogin::setPortalAddress("http://portal.nimbera.invalid");
        ScreenTest::TearDown();
    }
    std::shared_ptr<AllianceLoginViewController> open() {
        FakeWebBackend::sharedJar()["shared"] = "kept";
        EXPECT_TRUE(driver.tap("合作帐号一"));
        driver.advance(0.5);
        auto screen = top<AllianceLoginViewController>();
        EXPECT_NE(screen, nullptr);
        return screen;
    }
    static FakeWebBackend* engine(const AllianceLoginViewController& s) {
        return static_cast<FakeWebBackend*>(s.webView->backend());
    }
};

TEST_F(PartnerScreenTest, OpensThePageInItsOwnCookieStore) {
    auto screen = open();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->title(), "合作用户");
    FakeWebBackend* web = engine(*screen);
    ASSERT_NE(web, nullptr);
    EXPECT_TRUE(web->ownStore);
    EXPECT_EQ(web->clears, 1);
    ASSERT_EQ(web->loaded.size(), 1u);
    EXPECT_EQ(web->loaded[0], screen->strUrl);
    driver.runUntilIdle();
    EXPECT_EQ(UIDriver::findText("正在载入.."), nullptr) << "the overlay leaves when the page has loaded";
    driver.snapshot("partner-login");

    // The partner's page sets a cookie: it stays in this screen's store.
    web->setCookie("partner", "p1");
    EXPECT_EQ(web->ownJar.count("partner"), 1u);
    EXPECT_EQ(FakeWebBackend::sharedJar().count("partner"), 0u);

    // Back, and open again: a fresh start without cookies; the shared store
    // is untouched.
    ASSERT_TRUE(driver.tap(screen->navigationItem()->leftBarButtonItem()->customView()->subviews().at(0).get()));
    driver.advance(0.5);
    EXPECT_EQ(login->iLoginType, 0);
    EXPECT_EQ(top<LoginViewController>(), loginScreen());
    screen.reset();
    auto again = open();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(engine(*again)->ownJar.empty());
    EXPECT_EQ(FakeWebBackend::sharedJar().at("shared"), "kept");
}

TEST_F(PartnerScreenTest, CallbacksAreCaughtOnlyWhenTheyMatchExactly) {
    auto screen = open();
    ASSERT_NE(screen, nullptr);
    FakeWebBackend* web = engine(*screen);
    struct Case {
        const char* url;
        bool loads;
    };
    const Case cases[] = {
        {"http://portal.test:8080/qe_login_callback?action=notify_bind_success", false},
        {"http://portal.test:8080/qe_login_callback?action=session_login_x&session_id=s", true},
        {"http://portal.test:8080/qe_login_callback?next=action%3Dsession_login", true},
        {"http://portal.test:8080/qe_login_callback_old?action=session_login", true},
        {"http://portal.test:8080/other?action=session_login", true},
        {"http://evil.test:8080/qe_login_callback?action=session_login", true},
        {"http://portal.test:9090/qe_login_callback?action=session_login", true},
        {"https://portal.test:8080/qe_login_callback?action=session_login", true},
        {"http://portal.test.evil.test:8080/qe_login_callback?action=session_login", true},
        {"http://evil.test/?u=http://portal.test:8080/qe_login_callback?action=session_login", true},
    };
    for (const Case& c : cases) EXPECT_EQ(web->navigate(c.url), c.loads) << c.url;
    EXPECT_TRUE(login->sessions.empty());
    EXPECT_EQ(top<AllianceLoginViewController>(), screen) << "the bind callback leaves the screen open";
}

TEST_F(PartnerScreenTest, SessionCallbackSignsInWithTheWholeAddressAndCloses) {
    auto screen = open();
    ASSERT_NE(screen, nullptr);
    const std::string callback =
        "http://PORTAL.test:8080/qe_login_callback?session_id=abc&action=session_login&userid=42&username=%E5%BC%A0";
    EXPECT_FALSE(engine(*screen)->navigate(callback));
    ASSERT_EQ(login->sessions.size(), 1u);
    EXPECT_EQ(login->sessions[0], callback);
    EXPECT_EQ(login->typeAtSession[0], 1) << "the session login reads the type before it is reset";
    EXPECT_EQ(login->iLoginType, 0);
    driver.advance(0.5);
    EXPECT_EQ(top<LoginViewController>(), loginScreen());
    EXPECT_NE(UIDriver::findText("登录中"), nullptr) << "over the login screen";
}

}  // namespace
