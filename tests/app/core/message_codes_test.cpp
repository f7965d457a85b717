// The message codes and their box, and the four text tables of the service's
// result codes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/FZMessageDescription.h"
#include "platform/app_environment.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "ui/UIColor.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

// Checks the texts found for numeric codes and the alert box that shows one of them. The plain
// tests call the lookup functions directly, with listed and unlisted codes and from several
// threads at once. The box tests need a key window and a framework set up through
// initPropertyOfType before showDescriptionByCode is called, and they advance the driver's time
// before looking at the screen.
TEST(FZMessageDescriptionTest, TextsOfTheMainTable) {
    struct Case {
        int32_t code;
        const char* text;
    };
    // Several codes share one text, as 406 and 702 do, so a text cannot be turned back into its
    // code. The codes 0 and -1 get the same unknown-error text as 721.
    const Case cases[] = {
        {721, "未知错误"},
        {0, "未知错误"},
        {-1, "未知错误"},
        {101, "网络连接已断开"},
        {104, "无网络连接"},
        {406, "下载失败，请重试"},
        {702, "下载失败，请重试"},
        {414, "未知类型，无法打开"},
        {506, "未知类型，无法打开"},
        {711, "未知类型，无法打开"},
        {1001, "未知类型，无法打开"},
        {805, "创建离线任务失败"},
        {909, "ip地址受限"},
        {1101, "无其他应用可打开此文件"},
    };
    for (const Case& c : cases) EXPECT_EQ(FZMessageDescription::descriptionByCode(c.code), c.text) << c.code;
    // Pins the size of the table: adding or removing a code means changing this number too.
    EXPECT_EQ(FZMessageDescription::codeCount(), 92);
}

TEST(FZMessageDescriptionTest, ServiceCodeTables) {
    EXPECT_EQ(fz_login_error_text(-107), "您的帐号已在别处登录");
    EXPECT_EQ(fz_login_error_text(20012), "含有不可用的字符");
    EXPECT_EQ(fz_login_error_text(12345), "遇到一个未知错误。\n错误码为:12345");
    // Never cut, however long the number.
    EXPECT_EQ(fz_login_error_text(-2147483647 - 1), "遇到一个未知错误。\n错误码为:-2147483648");
    // The text for 4008 ends in a space and the one for 4006 does not; the comparison is exact, so
    // trimming either table entry breaks it.
    EXPECT_EQ(fz_register_result_text(4008), "验证码错误 ");
    EXPECT_EQ(fz_register_result_text(4006), "验证码错误");
    EXPECT_EQ(fz_register_result_text(1002), fz_register_result_text(4001));
    EXPECT_EQ(fz_register_result_text(77), "操作失败");
    EXPECT_EQ(fz_caddra_http_status_text(403), "帐号被锁定，禁止访问");
    // 200 gets the general failure text, so this table cannot be used to tell success from
    // failure.
    EXPECT_EQ(fz_caddra_http_status_text(200), "操作失败");
    EXPECT_EQ(fz_caddra_command_status_text(103), "网盘端已存在同名文件");
    EXPECT_EQ(fz_caddra_command_status_text(0), "操作失败");
}

TEST(FZMessageDescriptionTest, LoginTextsFromManyThreadsKeepTheirOwnNumbers) {
    std::vector<std::thread> threads;
    // One counter per thread: each thread writes only its own element, so no lock is needed.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                // Thread 3 at i = 5 asks for 130005. The threads' ranges are 10000 apart and 2000
                // long, so no code is used twice, and a number leaking in from another thread's
                // text makes the comparison fail.
                int32_t code = 100000 + t * 10000 + i;
                if (fz_login_error_text(code) != "遇到一个未知错误。\n错误码为:" + std::to_string(code)) ++wrong[t];
            }
        });
    }
    // The counters may be read only after every thread has ended.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

class MessageCodeBoxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setBackgroundColor(UIColor::blackColor());
        window->makeKeyAndVisible();
        QEFramework::getObj()->initPropertyOfType(2);
    }
    void TearDown() override {
        UIDriver::reset();
        resetAppEnvironment();
    }
    AppEnvironment env;
    UIDriver driver;
    std::shared_ptr<UIWindow> window;
};

TEST_F(MessageCodeBoxTest, EachCodeReplacesTheBoxOnScreen) {
    FZMessageDescription::showDescriptionByCode(603);
    driver.advance(0.3);
    auto first = QECommonKits::getCurrentMessageBox();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->title(), "发送成功");
    EXPECT_EQ(first->message(), "");
    EXPECT_EQ(first->buttonTitleAtIndex(0), "确定");
    EXPECT_EQ(first->delegate(), nullptr);

    FZMessageDescription::showDescriptionByCode(104);
    // Gives the change of boxes time to finish before the visible alerts are counted.
    driver.advance(0.3);
    ASSERT_EQ(UIAlertView::visibleAlerts().size(), 1u) << "one box on screen";
    EXPECT_EQ(QECommonKits::getCurrentMessageBox()->title(), "无网络连接");

    // The second argument is appended to the text of the code, here as the trailing 7 in the
    // title.
    FZMessageDescription::showDescriptionByCode(204, 7);
    driver.advance(0.3);
    ASSERT_EQ(UIAlertView::visibleAlerts().size(), 1u);
    EXPECT_EQ(QECommonKits::getCurrentMessageBox()->title(), "登录失败，请重试, 错误码为: 7");
    driver.snapshot("message-code-box");
    EXPECT_TRUE(driver.tap("确定"));
    driver.advance(0.3);
    EXPECT_TRUE(UIAlertView::visibleAlerts().empty());
}

}  // namespace
