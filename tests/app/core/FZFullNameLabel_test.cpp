// The full-name label: the detail button follows the text, the pop-up's
// lines and height follow the wrapped text at the maximum width, the bubble
// stands above a button near the bottom, and the pop-up goes after 4 s on
// the virtual clock or at the next tap (which cancels the timer), with never
// more than one pop-up. PNG: the pop-up.
#include "core/FZFullNameLabel.h"

#include <gtest/gtest.h>

#include "list_widgets_support.h"
#include "ui/CGContext.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"

namespace {

class FullNameTest : public ListWidgetTest {
  protected:
    void SetUp() override {
        ListWidgetTest::SetUp();
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
        holder = std::make_shared<UIView>(CGRectMake(0, 0, 320, 480));
        holder->setBackgroundColor(UIColor::whiteColor());
        window->addSubview(holder);
    }
    void TearDown() override {
        holder.reset();
        UIImage::setImageSearchPath({});
        ListWidgetTest::TearDown();
    }
    std::shared_ptr<FZFullNameLabel> label(CGFloat y) {
        auto l = std::make_shared<FZFullNameLabel>(CGRectMake(20, y, 200, 20));
        l->setFont(UIFont::systemFontOfSize(14));
        holder->addSubview(l);
        l->setFullNameSuperView(holder);
        return l;
    }
    static CGFloat widthOf(const std::string& text) {
        TextStyle style;
        style.font = UIFont::systemFontOfSize(14);
        style.numberOfLines = 1;
        return UITextMeasure(text, 0, style).width;
    }
    // A text between 1.2 and 1.8 times the pop-up's width (224 points).
    static std::string oneAndAHalfLines() {
        std::string text = "第一季";
        while (widthOf(text) < 224 * 1.5) text += "很长的文件名";
        return text + ".mkv";
    }
    size_t popUps() const {
        size_t n = 0;
        for (const auto& v : holder->subviews())
            if (v->subviews().size() == 2 && dynamic_cast<UILabel*>(v->subviews()[1].get())) ++n;
        return n;
    }

    std::shared_ptr<UIView> holder;
};

TEST_F(FullNameTest, TheDetailButtonFollowsTheText) {
    auto l = label(100);
    l->setText("短名.mp4");
    EXPECT_FALSE(l->fullNameBtn());
    for (int i = 0; i < 3; ++i) l->setText(oneAndAHalfLines());
    ASSERT_TRUE(l->fullNameBtn());
    size_t buttons = 0;
    for (const auto& v : holder->subviews()) buttons += v == l->fullNameBtn() ? 1 : 0;
    EXPECT_EQ(buttons, 1u) << "added once";
    EXPECT_EQ(l->fullNameBtn()->frame(), CGRectMake(210, 88, 44, 44)) << "at the right end, centred on the label";
    l->setText("又短了");
    EXPECT_FALSE(l->fullNameBtn());
    EXPECT_EQ(holder->subviews().size(), 1u) << "the button left the holder";
}

TEST_F(FullNameTest, ThePopUpWrapsAtTheMaximumWidthAndPointsAtTheButton) {
    struct Case {
        const char* what;
        CGFloat y;
        float gap;
        CGFloat labelTop;
    };
    const Case cases[] = {{"below the button", 100, 3, 18}, {"above, near the bottom", 440, -3, 12}};
    for (const Case& c : cases) {
        auto l = label(c.y);
        l->setText(oneAndAHalfLines());
        ASSERT_TRUE(driver.tap(l->fullNameBtn())) << c.what;
        auto pop = l->fullNameView();
        ASSERT_TRUE(pop) << c.what;
        EXPECT_EQ(l->iNumberOfLines, 2u) << c.what;
        EXPECT_EQ(pop->frame().size, CGSizeMake(224, 70)) << c.what;
        EXPECT_EQ(l->fShadowGap, c.gap) << c.what;
        auto* text = dynamic_cast<UILabel*>(pop->subviews()[1].get());
        ASSERT_TRUE(text);
        EXPECT_EQ(text->frame(), CGRectMake(10, c.labelTop, 204, 40)) << c.what;
        EXPECT_EQ(text->text(), l->text());
        const CGRect b = l->fullNameBtn()->frame();
        EXPECT_EQ(pop->frame().origin.x + pop->frame().size.width, b.origin.x + b.size.width / 2 + 30) << c.what;
        if (c.gap > 0)
            EXPECT_EQ(pop->frame().origin.y, b.origin.y + b.size.height) << c.what;
        else
            EXPECT_EQ(pop->frame().origin.y + pop->frame().size.height, b.origin.y) << c.what;
        driver.advance(0.3);
        driver.snapshot(std::string("full-name-pop-up ") + c.what);
        l->dismissGesture(nullptr);
        driver.advance(0.3);
        EXPECT_FALSE(l->fullNameView()) << c.what;
        l->removeFromSuperview();
        l->setText("");
    }
}

TEST_F(FullNameTest, ThePopUpGoesAfterFourSecondsOrAtTheNextTap) {
    auto l = label(100);
    l->setText(oneAndAHalfLines());
    ASSERT_TRUE(driver.tap(l->fullNameBtn()));
    driver.advance(3.8);
    EXPECT_TRUE(l->fullNameView()) << "still there before 4 s";
    driver.advance(0.2 + 0.3);
    EXPECT_FALSE(l->fullNameView()) << "gone after 4 s and the fade";
    EXPECT_EQ(popUps(), 0u);
    EXPECT_FALSE(l->gestureView());

    // A tap anywhere closes it and cancels the timer; a later pop-up gets a
    // fresh four seconds.
    ASSERT_TRUE(driver.tap(l->fullNameBtn()));
    driver.advance(1);
    driver.tapAt(CGPointMake(160, 400));
    driver.advance(0.3);
    EXPECT_FALSE(l->fullNameView());
    driver.advance(1);
    ASSERT_TRUE(driver.tap(l->fullNameBtn()));
    driver.advance(3.5);  // 5.5 s after the first opening, 3.5 s into this one
    EXPECT_TRUE(l->fullNameView()) << "the cancelled timer did not close the new pop-up";
    driver.advance(0.8);
    EXPECT_FALSE(l->fullNameView());

    // A second tap on the button within 4 s closes the pop-up; there is never
    // more than one.
    ASSERT_TRUE(driver.tap(l->fullNameBtn()));
    const CGRect b = l->fullNameBtn()->frame();
    driver.tapAt(CGPointMake(b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2));
    EXPECT_LE(popUps(), 1u);
    l->fullNameAction();  // during the fade: closes again, opens nothing
    EXPECT_LE(popUps(), 1u);
    driver.advance(0.4);
    EXPECT_EQ(popUps(), 0u);
    EXPECT_FALSE(l->fullNameView());

    // Without a connected holder the button opens nothing.
    l->setFullNameSuperView(nullptr);
    l->fullNameAction();
    EXPECT_FALSE(l->fullNameView());
}

}  // namespace
