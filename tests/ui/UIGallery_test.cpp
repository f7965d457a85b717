// A screen of the core widgets for a person to look at (gallery-core.png):
// labels in Chinese, buttons, a switch, a slider, a spinner, a nine-part
// image, rounded and shadowed views. Asserts only that the driver can
// reach what it shows.
#include "ui/UIActivityIndicatorView.h"
#include "ui/UIButton.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UISlider.h"
#include "ui/UISwitch.h"
#include "ui_test_support.h"

namespace {

// Fills the fixture's window from a title bar at the top to a spinner near the bottom, lets some
// time pass, then finds two buttons by their text and taps one of them and the switch. The picture
// is taken after those taps and before the spinner stops, so it shows the switch off and the
// spinner still visible. Subviews are placed in their parent's coordinates.
TEST_F(UITest, CoreWidgetGallery) {
    window->setBackgroundColor(UIColor::colorWithRGB(0xf2f2f2));
    auto title = std::make_shared<UILabel>(CGRectMake(0, 20, 320, 44));
    title->setText("云下载 · 设置");
    title->setFont(UIFont::boldSystemFontOfSize(20));
    title->setTextAlignment(NSTextAlignmentCenter);
    title->setTextColor(UIColor::whiteColor());
    title->setBackgroundColor(UIColor::colorWithRGB(0x2a6fdb));
    window->addSubview(title);

    auto row = view(10, 80, 300, 44);
    row->setBackgroundColor(UIColor::whiteColor());
    row->layer()->setCornerRadius(8);
    row->layer()->setBorderWidth(1);
    row->layer()->setBorderColor(UIColor::colorWithWhite(0.8, 1));
    auto rowLabel = std::make_shared<UILabel>(CGRectMake(12, 0, 180, 44));
    rowLabel->setText("仅在 Wi-Fi 下下载");
    rowLabel->setBackgroundColor(nullptr);
    row->addSubview(rowLabel);
    // Relative to the row, so it sits at x 222, y 88 in the window. The zero size is fine because
    // a switch sets its own.
    auto sw = std::make_shared<UISwitch>(CGRectMake(212, 8, 0, 0));
    sw->setOn(true);
    row->addSubview(sw);
    window->addSubview(row);

    auto slider = std::make_shared<UISlider>(CGRectMake(20, 140, 280, 23));
    slider->setValue(0.35f);
    window->addSubview(slider);

    auto button = UIButton::buttonWithType(UIButtonTypeRoundedRect);
    button->setFrame(CGRectMake(20, 180, 135, 44));
    button->setTitle("开始下载", UIControlStateNormal);
    window->addSubview(button);

    std::vector<uint8_t> rgba(12 * 12 * 4);
    for (int i = 0; i < 144; ++i) {
        // i % 12 is the column and i / 12 the row. The border is 4 pixels wide around a 4 by 4
        // centre: i = 51 is row 4, column 3, still border; i = 52 is the first centre pixel.
        const bool edge = (i % 12) < 4 || (i % 12) >= 8 || (i / 12) < 4 || (i / 12) >= 8;
        rgba[i * 4 + 0] = edge ? 0x22 : 0x44;
        rgba[i * 4 + 1] = edge ? 0x88 : 0xbb;
        rgba[i * 4 + 2] = edge ? 0x22 : 0x44;
        // Fully opaque, so the premultiplied colours equal the plain ones.
        rgba[i * 4 + 3] = 0xff;
    }
    // The stride of 48 is 12 pixels of 4 bytes. The caps match the 4-pixel border, so the corners
    // keep their size while the middle stretches.
    auto skin = UIImage::imageWithPremultipliedRGBA(rgba.data(), 12, 12, 48)
                    ->resizableImageWithCapInsets(UIEdgeInsetsMake(4, 4, 4, 4));
    auto green = std::make_shared<UIButton>(CGRectMake(165, 180, 135, 44));
    green->setBackgroundImage(skin, UIControlStateNormal);
    green->setTitle("删除任务", UIControlStateNormal);
    window->addSubview(green);

    auto card = view(20, 250, 280, 120);
    card->setBackgroundColor(UIColor::whiteColor());
    card->layer()->setCornerRadius(12);
    card->layer()->setShadowOpacity(0.4f);
    card->layer()->setShadowOffset(CGSizeMake(0, 3));
    card->layer()->setShadowRadius(4);
    auto body = std::make_shared<UILabel>(CGRectMake(16, 10, 248, 100));
    body->setText("离线空间已满。请删除不需要的任务，或者升级会员以获得更多空间。");
    // Zero means no line limit, so the text wraps within the label's 248 points.
    body->setNumberOfLines(0);
    body->setBackgroundColor(nullptr);
    body->setTextColor(UIColor::darkGrayColor());
    card->addSubview(body);
    window->addSubview(card);

    auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleGray);
    spinner->setCenter(CGPointMake(160, 400));
    window->addSubview(spinner);
    spinner->startAnimating();
    driver.advance(0.2);

    // The lookup must return the button itself, not the label inside it that draws the text.
    EXPECT_EQ(UIDriver::findText("开始下载"), button.get());
    EXPECT_EQ(UIDriver::findText("删除任务"), green.get());
    EXPECT_TRUE(driver.tap("删除任务"));
    EXPECT_TRUE(driver.tap(sw));
    EXPECT_FALSE(sw->isOn());
    driver.snapshot("gallery-core");
    // Kept until after the snapshot, as a stopped spinner hides by default.
    spinner->stopAnimating();
}

}  // namespace
