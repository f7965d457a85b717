// The feedback screen as a person uses it, over the statistics module and
// the fake engine's feedback entry: the comment's byte limit while typing
// (255 bytes pass, the 256th is refused with 604; a Chinese character is 3
// bytes), the contact rule, an empty comment, a success, the same comment
// twice, and an engine that refuses the post. PNG: the screen with a comment.
#include "account/FeedbackViewController.h"

#include <gtest/gtest.h>

#include "screen_test_support.h"
#include "statistics/FZFeedbackInterface.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UINavigationItem.h"

namespace {

using account_test::ScreenTest;

class FeedbackTest : public ScreenTest {
  protected:
    void SetUp() override {
        ScreenTest::SetUp();
        observe({kFZNotificationSendFeedbackResult});
        start();
        driver.advance(0.3);
        showSettings();
        scrollSettingsDown();
        EXPECT_TRUE(driver.tap("意见反馈"));
        driver.advance(0.5);
        screen = std::dynamic_pointer_cast<FeedbackViewController>(settingsNav()->topViewController());
        ASSERT_NE(screen, nullptr);
    }
    void TearDown() override {
        FZFeedbackInterface::defaultFeedbackInterface()->waitUntilSent(30);
        driver.runUntilIdle();
        ScreenTest::TearDown();
    }
    // Taps "发送" and, when a post starts, waits for its answer.
    void send() {
        const size_t before = named(kFZNotificationSendFeedbackResult).size();
        auto item = screen->navigationItem()->rightBarButtonItem();
        ASSERT_TRUE(driver.tap(item->customView()->subviews().at(0).get()));
        if (UIDriver::findText("发送中...")) {
            ASSERT_TRUE(
                RunLoop::main().runUntil([&] { return named(kFZNotificationSendFeedbackResult).size() > before; }, 60));
        }
        driver.advance(0.5);
    }
    std::shared_ptr<FeedbackViewController> screen;
};

TEST_F(FeedbackTest, CommentLimitCountsBytesOfTheResultingText) {
    EXPECT_EQ(screen->title(), "意见反馈");
    EXPECT_EQ(screen->feedbackTextView->text(), FeedbackViewController::kPlaceholder);
    ASSERT_TRUE(driver.tap(screen->feedbackTextView));
    EXPECT_EQ(screen->feedbackTextView->text(), "");
    ASSERT_TRUE(driver.type(std::string(252, 'a')));
    ASSERT_TRUE(driver.type("中"));  // 255 bytes
    EXPECT_EQ(screen->feedbackTextView->text().size(), 255u);
    EXPECT_EQ(message(), "");
    ASSERT_TRUE(driver.type("b"));
    EXPECT_EQ(screen->feedbackTextView->text().size(), 255u) << "the 256th byte is refused";
    EXPECT_EQ(message(), text(604));
    closeMessage();
    // A paste over a selection counts what would stay.
    screen->feedbackTextView->setSelectedRange(NSMakeRange(0, 10));
    screen->feedbackTextView->insertText("好好");
    EXPECT_EQ(screen->feedbackTextView->text().size(), 251u);
    // Deleting is always allowed.
    ASSERT_TRUE(driver.pressDelete());
    EXPECT_EQ(screen->feedbackTextView->text().size(), 248u);
}

TEST_F(FeedbackTest, ContactRuleAndEmptyComment) {
    struct Case {
        const char* contact;
        bool passes;
    };
    const Case cases[] = {{"", true},     {"13800138000", true},  {"me@example.org", true},
                          {"ab@", true},  {"1380a138000", false}, {"138 0013", false},
                          {"电话", false}};
    for (const Case& c : cases) {
        screen->feedbackTextView->setText("   \n  ");
        screen->contactTextField->setText(c.contact);
        send();
        EXPECT_EQ(message(), text(c.passes ? 606 : 608)) << c.contact;
        closeMessage();
    }
    screen->contactTextField->setText(std::string(256, '1'));
    screen->feedbackTextView->setText("a good comment of enough length");
    send();
    EXPECT_EQ(message(), text(608));
    closeMessage();
    EXPECT_EQ(engine.callCount("ozr_feedback_post"), 0u);
}

TEST_F(FeedbackTest, SendSuccessSameTextAndEngineRefusal) {
    ASSERT_TRUE(driver.tap(screen->feedbackTextView));
    ASSERT_TRUE(driver.type("播放很流畅，希望增加字幕选择"));
    screen->contactTextField->setText("12345");
    driver.snapshot("feedback");
    send();
    auto box = QECommonKits::getCurrentMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->title(), "发送成功");
    EXPECT_EQ(box->tag(), FeedbackViewController::kSentAlertTag);
    EXPECT_EQ(screen->contactTextField->text(), "");
    EXPECT_EQ(screen->feedbackTextView->text(), "播放很流畅，希望增加字幕选择");
    EXPECT_EQ(engine.callCount("ozr_feedback_post"), 1u);

    // The same comment again: 607, nothing posted.
    closeMessage();
    send();
    EXPECT_EQ(message(), text(607));
    closeMessage();
    EXPECT_EQ(engine.callCount("ozr_feedback_post"), 1u);

    // The engine refuses: 605.
    engine.setStatus("ozr_feedback_post", 3);
    screen->feedbackTextView->setText("another comment about downloads");
    send();
    EXPECT_EQ(message(), text(605));
    closeMessage();

    // Confirming a success leaves the screen.
    engine.setStatus("ozr_feedback_post", 0);
    screen->feedbackTextView->setText("a third comment, different");
    send();
    ASSERT_TRUE(driver.tap("确定"));
    driver.advance(0.5);
    EXPECT_EQ(std::dynamic_pointer_cast<FeedbackViewController>(settingsNav()->topViewController()), nullptr);
}

}  // namespace
