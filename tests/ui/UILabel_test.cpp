// Labels: Pango measuring, line breaking and truncation with CJK text,
// alignment, and what they draw (a PNG for a person to look at).
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UILabel.h"
#include "ui_test_support.h"

namespace {

// The columns of the image that hold dark (text) pixels: first and last, -1 if none.
std::pair<int, int> inkColumns(const UIImage& image) {
    int first = -1, last = -1;
    for (int x = 0; x < image.pixelWidth(); ++x) {
        for (int y = 0; y < image.pixelHeight(); ++y) {
            // Looks at the lowest byte, blue, so text counts as ink when it is dark in that
            // channel.
            if ((image.pixelARGB(x, y) & 0xff) < 128) {
                if (first < 0) first = x;
                last = x;
                // One dark pixel settles a column. Columns are visited left to right, so last ends
                // on the rightmost one with ink.
                break;
            }
        }
    }
    return {first, last};
}

TEST_F(UITest, CjkLabelIsMeasuredBrokenIntoLinesAndDrawn) {
    const std::string text = "网络不给力，请稍后再试。下载任务已添加到离线空间";
    auto font = UIFont::systemFontOfSize(17);
    EXPECT_GT(font->lineHeight(), 17);
    EXPECT_LT(font->lineHeight(), 30);
    EXPECT_GT(font->ascender(), 0);
    EXPECT_LT(font->descender(), 0);

    auto one = std::make_shared<UILabel>(CGRectMake(10, 40, 300, 30));
    one->setText(text);
    const CGSize natural = one->sizeThatFits(CGSizeMake(300, 1000));
    // 24 * 17 = 408 points is more than the 300 offered: a label of one line reports the width its
    // text wants, not the width it was given.
    EXPECT_NEAR(natural.width, 24 * 17, 17 * 2) << "24 full-width characters of 17 points";
    EXPECT_NEAR(natural.height, font->lineHeight(), 1);

    auto many = std::make_shared<UILabel>(CGRectMake(10, 80, 150, 200));
    many->setText(text);
    many->setNumberOfLines(0);
    many->setLineBreakMode(NSLineBreakByWordWrapping);
    const CGSize wrapped = many->sizeThatFits(CGSizeMake(150, 1000));
    EXPECT_LE(wrapped.width, 150);
    // 150 / 17 is about 8.8, so eight characters fit on a line and 24 characters need three lines.
    EXPECT_NEAR(wrapped.height / font->lineHeight(), 3, 0.2) << "about 8 characters a line";
    many->setNumberOfLines(2);
    // The text still needs three lines, but the limit of two caps the measured height.
    EXPECT_NEAR(many->sizeThatFits(CGSizeMake(150, 1000)).height / font->lineHeight(), 2, 0.2);
    many->sizeToFit();
    // Fitting changes the size and leaves the top left corner where it was.
    EXPECT_EQ(many->frame().origin, CGPointMake(10, 80));

    // This label mixes scripts, weight and colour for the snapshot; no check below measures it.
    auto title = std::make_shared<UILabel>(CGRectMake(10, 200, 300, 40));
    title->setText("离线下载 Offline 空间");
    title->setFont(UIFont::boldSystemFontOfSize(24));
    title->setTextColor(UIColor::colorWithRGB(0x1a5fb4));
    title->setTextAlignment(NSTextAlignmentCenter);
    title->setBackgroundColor(UIColor::colorWithWhite(0.93, 1));

    // The order matters: many is added after one and so lies in front of it, which is what the
    // lookup by text below expects.
    for (const auto& label : {one, many, title}) window->addSubview(label);
    driver.runUntilIdle();
    EXPECT_EQ(one->accessibilityLabel(), text);
    EXPECT_TRUE(UIDriver::findText(text) == many.get()) << "the frontmost of the two showing it";

    auto shot = UIImage::imageFromView(*one, one->bounds(), 1);
    const auto [first, last] = inkColumns(*shot);
    EXPECT_GE(first, 0) << "text is drawn";
    EXPECT_LE(first, 3) << "left aligned";
    // The text wants about 408 points in a box of 300, so ink must reach nearly to the right edge.
    EXPECT_GE(last, 280) << "one line truncated near the end of the box";
    driver.snapshot("label-cjk");
}

TEST_F(UITest, LabelAlignmentPlacesTheText) {
    // Bounds for the first inked column. Centred text starts near (200 - 34) / 2 = 83 and
    // right-aligned text near 200 - 34 = 166; the ranges leave room for the blank margins in the
    // glyphs.
    struct Case {
        NSTextAlignment alignment;
        int minFirst, maxFirst;
    };
    // "确定" is about 34 points wide in a 200-point label.
    const Case cases[] = {
        {NSTextAlignmentLeft, 0, 3}, {NSTextAlignmentCenter, 75, 90}, {NSTextAlignmentRight, 160, 170}};
    for (const Case& c : cases) {
        auto label = std::make_shared<UILabel>(CGRectMake(0, 0, 200, 30));
        label->setText("确定");
        label->setTextAlignment(c.alignment);
        window->addSubview(label);
        auto shot = UIImage::imageFromView(*label, label->bounds(), 1);
        const int first = inkColumns(*shot).first;
        EXPECT_GE(first, c.minFirst) << "alignment " << c.alignment;
        EXPECT_LE(first, c.maxFirst) << "alignment " << c.alignment;
        label->removeFromSuperview();
    }
    auto label = std::make_shared<UILabel>(CGRectMake(0, 0, 60, 30));
    label->setText("一二三四五六七八九十");
    label->setAdjustsFontSizeToFitWidth(true);
    label->setMinimumFontSize(5);
    // Ten full-width characters in 60 points leave 6 points each, between the minimum of 5 and the
    // 7 tested here. The shrunk size shows in the text style used for drawing, while the font
    // property keeps what was set.
    EXPECT_LT(label->textStyle().font->pointSize(), 7) << "shrunk to fit one line";
    EXPECT_EQ(label->font()->pointSize(), 17) << "the font property stays";
    EXPECT_FALSE(label->isUserInteractionEnabled());
}

}  // namespace
