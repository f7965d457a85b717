// Image and label helpers: the thumbnail rule by table (with the colours of
// the cut parts), saving in the background with the completion on the main
// thread, the label's truncation test and copy, and the four-inch screen test.
#include "core/UIImage_QEUI_FZ.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/test_util.h"
#include "core/QECommonKits_FZ.h"
#include "core/UILabel_FZ.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "ui/UIFont.h"
#include "ui/UIScreen.h"

namespace {

// An image of w x h points whose top half is red and bottom half blue (or
// left red and right blue).
std::shared_ptr<UIImage> twoColourImage(int w, int h, bool vertical) {
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool first = vertical ? y < h / 2 : x < w / 2;
            uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = first ? 255 : 0;
            p[1] = 0;
            p[2] = first ? 0 : 255;
            p[3] = 255;
        }
    return UIImage::imageWithPremultipliedRGBA(rgba.data(), w, h, w * 4, 1);
}

bool isRed(uint32_t argb) { return ((argb >> 16) & 0xFF) > 200 && (argb & 0xFF) < 50; }
bool isBlue(uint32_t argb) { return ((argb >> 16) & 0xFF) < 50 && (argb & 0xFF) > 200; }

TEST(ThumbnailTest, SizesByTheRule) {
    struct Row {
        int w, h;        // image
        double tw, th;   // target
        bool same;       // the image itself
        bool resizable;  // the image made resizable
        double ow, oh;   // result size otherwise
    };
    const Row rows[] = {
        {100, 100, 100, 100, true, false, 0, 0},       {104, 96, 100, 100, true, false, 0, 0},
        {20, 20, 100, 100, false, true, 0, 0},         {60, 60, 100, 100, false, false, 100, 100},
        {200, 200, 100, 100, false, false, 100, 100},  {300, 150, 100, 100, false, false, 100, 50},
        {150, 300, 100, 100, false, false, 50, 100},   {1000, 100, 100, 100, false, false, 100, 100},
        {100, 1000, 100, 100, false, false, 100, 100}, {80, 200, 100, 100, false, false, 100, 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
        auto image = twoColourImage(row.w, row.h, true);
        auto thumb = UIImage_QEUI_FZ::thumbnailOfImage(image, CGSize{row.tw, row.th});
        ASSERT_TRUE(thumb);
        if (row.same) {
            EXPECT_EQ(thumb, image);
            continue;
        }
        if (row.resizable) {
            EXPECT_TRUE(thumb->hasCaps());
            EXPECT_EQ(thumb->capInsets().top, -row.th);
            EXPECT_EQ(thumb->capInsets().left, -row.tw);
            EXPECT_EQ(thumb->capInsets().bottom, row.th);
            EXPECT_EQ(thumb->capInsets().right, row.tw);
            continue;
        }
        EXPECT_EQ(thumb->size().width, row.ow);
        EXPECT_EQ(thumb->size().height, row.oh);
    }
    EXPECT_EQ(UIImage_QEUI_FZ::thumbnailOfImage(nullptr, CGSize{10, 10}), nullptr);
}

TEST(ThumbnailTest, TallAndWideImagesKeepTheirFirstPart) {
    // A very tall image keeps its top part: red over blue becomes all red.
    auto tall = UIImage_QEUI_FZ::thumbnailOfImage(twoColourImage(100, 1000, true), CGSize{100, 100});
    ASSERT_TRUE(tall);
    EXPECT_TRUE(isRed(tall->pixelARGB(50, 5)));
    EXPECT_TRUE(isRed(tall->pixelARGB(50, 95)));
    // A very wide image keeps its left part.
    auto wide = UIImage_QEUI_FZ::thumbnailOfImage(twoColourImage(1000, 100, false), CGSize{100, 100});
    ASSERT_TRUE(wide);
    EXPECT_TRUE(isRed(wide->pixelARGB(95, 50)));
    // A square one is scaled whole: both halves stay.
    auto square = UIImage_QEUI_FZ::thumbnailOfImage(twoColourImage(400, 400, true), CGSize{100, 100});
    ASSERT_TRUE(square);
    EXPECT_TRUE(isRed(square->pixelARGB(50, 10)));
    EXPECT_TRUE(isBlue(square->pixelARGB(50, 90)));
    // A wide one that is not extreme: the middle is cut, both halves scaled.
    auto middle = UIImage_QEUI_FZ::thumbnailOfImage(twoColourImage(300, 200, false), CGSize{100, 100});
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->size().width, 100);
    EXPECT_EQ(middle->size().height, 67);
    EXPECT_TRUE(isRed(middle->pixelARGB(10, 30)));
    EXPECT_TRUE(isBlue(middle->pixelARGB(90, 30)));
}

TEST(ImageWriteTest, CompletesOnMainWithReadablePng) {
    AppEnvironment env;
    RunLoop::main().setMainThread();
    test_util::TempDir dir;
    const std::string path = dir.file("thumb.png");
    auto image = twoColourImage(30, 20, true);
    int completions = 0;
    bool written = false;
    bool onMain = false;
    UIImage_QEUI_FZ::writeToPath(image, path, [&](bool done, bool ok) {
        EXPECT_TRUE(done);
        written = ok;
        onMain = RunLoop::main().isMainThread();
        ++completions;
    });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return completions == 1; }, 60));
    EXPECT_TRUE(written);
    EXPECT_TRUE(onMain);
    const auto bytes = test_util::read_file(path);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
    auto back = UIImage::imageWithContentsOfFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size().width, 30);
    EXPECT_EQ(back->size().height, 20);
    EXPECT_TRUE(isRed(back->pixelARGB(5, 2)));

    // A folder that does not exist: the completion says the write failed.
    UIImage_QEUI_FZ::writeToPath(image, dir.file("missing/x.png"), [&](bool, bool ok) {
        written = ok;
        ++completions;
    });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return completions == 2; }, 60));
    EXPECT_FALSE(written);
}

TEST(ImageColourTest, FilledImage) {
    auto image = UIImage_QEUI_FZ::imageWithColor(*UIColor::colorWithRed(1, 0, 0, 1), CGSize{4, 3});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size().width, 4);
    EXPECT_EQ(image->size().height, 3);
    EXPECT_TRUE(isRed(image->pixelARGB(3, 2)));
}

TEST(LabelFZTest, ShrinkAndClone) {
    AppEnvironment env;
    UILabel label(CGRect{{0, 0}, {40, 20}});
    label.setFont(UIFont::systemFontOfSize(14));
    label.setText("a rather long file name that cannot fit.mkv");
    EXPECT_TRUE(UILabel_FZ::fz_shrink(label));
    label.setFrame(CGRect{{0, 0}, {2000, 20}});
    EXPECT_FALSE(UILabel_FZ::fz_shrink(label));
    label.setTag(7);
    label.setNumberOfLines(2);
    label.setTextAlignment(NSTextAlignmentCenter);
    auto copy = UILabel_FZ::fz_clone(label);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), &label);
    EXPECT_EQ(copy->text(), label.text());
    EXPECT_EQ(copy->font(), label.font());
    EXPECT_EQ(copy->tag(), 7);
    EXPECT_EQ(copy->numberOfLines(), 2);
    EXPECT_EQ(copy->textAlignment(), NSTextAlignmentCenter);
    EXPECT_EQ(copy->frame().size.width, 2000);
}

TEST(ScreenKitTest, FourInchScreen) {
    AppEnvironment env;
    UIScreen::configureMainScreen(CGSize{320, 568}, 2);
    EXPECT_TRUE(QECommonKits_FZ::fourInchScreen());
    UIScreen::configureMainScreen(CGSize{320, 480}, 2);
    EXPECT_FALSE(QECommonKits_FZ::fourInchScreen());
}

}  // namespace
