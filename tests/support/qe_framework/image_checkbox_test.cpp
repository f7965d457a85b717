// Image loading, the empty image and the nine-part stretch (pixels), the
// scroll-to-top helper, the check box and the framework's resource bundle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qe_framework/NSBundle_QE.h"
#include "qe_framework/QECheckBox.h"
#include "qe_framework/UIImage_QEUI.h"
#include "qe_framework/UIScrollView_QEUI.h"
#include "ui/NSBundle.h"
#include "ui/UIImage.h"
#include "ui/UIScrollView.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace fs = std::filesystem;

namespace {

struct Rgb {
    uint8_t r, g, b;
};

// The nine colour blocks of a 3 x 3 image, row by row.
const Rgb kBlocks[9] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {255, 255, 0}, {0, 255, 255},
                        {255, 0, 255}, {128, 64, 32}, {32, 128, 64}, {64, 32, 128}};

// Gives the same 3 x 3 point picture at either scale: 3 x 3 pixels with 12 bytes a row, or 6 x 6
// pixels with 24 bytes a row. Alpha is 255 throughout, so the premultiplied values equal the plain
// colours.
std::shared_ptr<UIImage> nineBlocks(CGFloat scale = 1) {
    std::vector<uint8_t> rgba;
    for (const Rgb& c : kBlocks) rgba.insert(rgba.end(), {c.r, c.g, c.b, 255});
    if (scale == 1) return UIImage::imageWithPremultipliedRGBA(rgba.data(), 3, 3, 12, 1);
    // Each block 2 x 2 pixels at scale 2.
    std::vector<uint8_t> big;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            // Halving the pixel position gives the block position. Pixel x 5, y 2 is column 2 of
            // row 1, so 1 * 3 + 2 = block 5.
            const Rgb& c = kBlocks[(y / 2) * 3 + x / 2];
            big.insert(big.end(), {c.r, c.g, c.b, 255});
        }
    return UIImage::imageWithPremultipliedRGBA(big.data(), 6, 6, 24, 2);
}

// Builds the opaque value in the layout that pixelARGB returns; {128, 64, 32} becomes 0xFF804020.
uint32_t argb(const Rgb& c) { return 0xFF000000u | (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b; }

// Every pixel of the rectangle holds the colour.
void expectFilled(const UIImage& image, CGRect r, uint32_t colour, const std::string& what) {
    // Counts mismatches so that only the first three are reported; a wholly wrong rectangle would
    // otherwise flood the output. The right and bottom edges are exclusive, and an empty rectangle
    // checks nothing.
    int wrong = 0;
    for (int y = int(r.origin.y); y < int(r.origin.y + r.size.height); ++y)
        for (int x = int(r.origin.x); x < int(r.origin.x + r.size.width); ++x)
            if (image.pixelARGB(x, y) != colour && wrong++ < 3)
                ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << std::hex << image.pixelARGB(x, y)
                              << " not " << colour;
}

// Insets are in points: at scale 2 an inset of 1 covers two source pixels, still exactly one
// block. Each part is therefore cut from a single colour, and its target must hold that colour
// exactly, with no mixing at the borders.
TEST(UIImageQEUI, NinePartStretchPutsEveryBlockIntoItsRectangle) {
    for (CGFloat scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        auto out = qe_stretchToImageWithCapInsets(nineBlocks(scale), UIEdgeInsets{1, 1, 1, 1}, CGSizeMake(30, 20));
        ASSERT_NE(out, nullptr);
        // The result has scale 1 even for a source at scale 2, so 30 x 20 points come out as 30 x
        // 20 pixels.
        EXPECT_EQ(out->scale(), 1);
        EXPECT_EQ(out->pixelWidth(), 30);
        EXPECT_EQ(out->pixelHeight(), 20);
        // Listed row by row in the order of kBlocks, so index i pairs block and target. The
        // corners keep their size of 1 x 1; the middle takes the rest, 30 - 1 - 1 = 28 wide and 20
        // - 1 - 1 = 18 high.
        const CGRect targets[9] = {
            CGRectMake(0, 0, 1, 1),  CGRectMake(1, 0, 28, 1),  CGRectMake(29, 0, 1, 1),
            CGRectMake(0, 1, 1, 18), CGRectMake(1, 1, 28, 18), CGRectMake(29, 1, 1, 18),
            CGRectMake(0, 19, 1, 1), CGRectMake(1, 19, 28, 1), CGRectMake(29, 19, 1, 1),
        };
        for (int i = 0; i < 9; ++i) expectFilled(*out, targets[i], argb(kBlocks[i]), "block " + std::to_string(i));
    }
}

TEST(UIImageQEUI, NoInsetsScaleTheWholeImage) {
    auto out = qe_stretchToImageWithCapInsets(nineBlocks(), UIEdgeInsets{}, CGSizeMake(30, 20));
    ASSERT_NE(out, nullptr);
    // The four corner pixels must be exact. Only the middle, checked further down, is allowed a
    // tolerance.
    EXPECT_EQ(out->pixelARGB(0, 0), argb(kBlocks[0]));
    EXPECT_EQ(out->pixelARGB(29, 0), argb(kBlocks[2]));
    EXPECT_EQ(out->pixelARGB(0, 19), argb(kBlocks[6]));
    EXPECT_EQ(out->pixelARGB(29, 19), argb(kBlocks[8]));
    // The middle of the centre block, where smoothing leaves its colour nearly pure.
    const uint32_t mid = out->pixelARGB(15, 10);
    const Rgb c = kBlocks[4];
    // The middle pixel is taken apart into red, green and blue, since smoothing may shift each of
    // them by a different amount.
    EXPECT_NEAR(int((mid >> 16) & 0xFF), c.r, 40);
    EXPECT_NEAR(int((mid >> 8) & 0xFF), c.g, 40);
    EXPECT_NEAR(int(mid & 0xFF), c.b, 40);
}

// The insets are top 1, left 1, bottom 1, right 2. Left and right use up all 3 source columns, so
// the right corners are two pixels wide and hold source columns 1 and 2. In the result they fill x
// 28 and 29, which is why the two pixels at the top right have different colours.
TEST(UIImageQEUI, InsetsThatLeaveNoMiddleDrawOnlyTheCorners) {
    // L + R = width: edges and centre have no width.
    auto out = qe_stretchToImageWithCapInsets(nineBlocks(), UIEdgeInsets{1, 1, 1, 2}, CGSizeMake(30, 20));
    ASSERT_NE(out, nullptr);
    expectFilled(*out, CGRectMake(0, 0, 1, 1), argb(kBlocks[0]), "top-left");
    expectFilled(*out, CGRectMake(28, 0, 1, 1), argb(kBlocks[1]), "top-right, left column");
    expectFilled(*out, CGRectMake(29, 0, 1, 1), argb(kBlocks[2]), "top-right, right column");
    expectFilled(*out, CGRectMake(0, 19, 1, 1), argb(kBlocks[6]), "bottom-left");
    expectFilled(*out, CGRectMake(29, 19, 1, 1), argb(kBlocks[8]), "bottom-right");
    // The gap between the corners is 30 - 1 - 2 = 27 wide. With no source column left to fill it,
    // it stays fully transparent, which reads as 0.
    expectFilled(*out, CGRectMake(1, 0, 27, 1), 0, "no top edge");
    expectFilled(*out, CGRectMake(1, 1, 27, 18), 0, "no centre");
    expectFilled(*out, CGRectMake(1, 19, 27, 1), 0, "no bottom edge");
    // Vertically 3 - 1 - 1 = 1 source row remains, so the left edge has something to draw and is
    // stretched over the 18 rows between the corners.
    expectFilled(*out, CGRectMake(0, 1, 1, 18), argb(kBlocks[3]), "the left edge has width");

    EXPECT_EQ(qe_stretchToImageWithCapInsets(nullptr, UIEdgeInsets{}, CGSizeMake(3, 3)), nullptr);
    // A target with a zero side gives null instead of an empty image, so callers have to check the
    // result.
    EXPECT_EQ(qe_stretchToImageWithCapInsets(nineBlocks(), UIEdgeInsets{}, CGSizeMake(0, 3)), nullptr);
    EXPECT_NE(qe_stretchToImageWithCapInsets(nineBlocks(), UIEdgeInsets{5, 5, 5, 5}, CGSizeMake(4, 4)), nullptr)
        << "insets larger than the image draw what lies inside it";
}

TEST(UIImageQEUI, EmptyImageIsTransparentAtScaleOne) {
    auto img = qe_createEmptyImageOfSize(CGSizeMake(3.2, 2));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->scale(), 1);
    // A fractional size is rounded up to whole pixels: 3.2 becomes 4.
    EXPECT_EQ(img->pixelWidth(), 4);
    EXPECT_EQ(img->pixelHeight(), 2);
    expectFilled(*img, CGRectMake(0, 0, 4, 2), 0, "empty");
    EXPECT_EQ(qe_createEmptyImageOfSize(CGSizeMake(0, 5)), nullptr);
}

// Gives each test its own folder with a main bundle and a separate image search folder, so that a
// test can decide by which route an image is found.
class TempBundles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must be a writable array: mkdtemp replaces the X characters in place, and the finished
        // name is read from it afterwards.
        char pattern[] = "/tmp/qe-bundle-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ + "/main");
        fs::create_directories(root_ + "/search");
        NSBundle::setMainBundlePath(root_ + "/main");
        UIImage::setImageSearchPath({root_ + "/search"});
        // Without this, a named image cached by an earlier test could be returned in place of the
        // file written here.
        UIImage::clearImageCache();
    }
    void TearDown() override {
        // The bundle path, the search path and the image cache are shared by the whole process, so
        // they are reset for the tests that follow.
        NSBundle::setMainBundlePath("");
        UIImage::setImageSearchPath({});
        UIImage::clearImageCache();
        std::error_code ec;
        // This form reports through the error code and does not throw, so a failed clean-up does
        // not fail the test.
        fs::remove_all(root_, ec);
    }
    // The tests tell the files apart by size, so all of them share one colour.
    static void writePng(const std::string& path, int w, int h) {
        auto img = UIImage::imageWithColor(1, 0, 0, 1, CGSizeMake(w, h));
        const std::vector<uint8_t> bytes = UIImagePNGRepresentation(img);
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before the next call reads it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    std::string root_;
};

TEST_F(TempBundles, ImageNamedReadsTheBundleFileEveryTimeElseTheCachedLookup) {
    writePng(root_ + "/main/dot.png", 2, 2);
    auto first = qe_imageNamed("dot");
    ASSERT_NE(first, nullptr);
    // The same name with another size: if the second call returned a kept image, it would still
    // measure 2 x 2.
    writePng(root_ + "/main/dot.png", 5, 3);
    auto second = qe_imageNamed("dot");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(second->size(), CGSizeMake(5, 3)) << "read from the file again";

    // This file is only in the search folder, so the bundle lookup misses and the cached lookup
    // answers. That is why the same object comes back here, while "dot" gave a new one per call.
    writePng(root_ + "/search/other.png", 4, 4);
    auto cached = qe_imageNamed("other");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(qe_imageNamed("other"), cached) << "the named-image cache";
    EXPECT_EQ(qe_imageNamed("dot.png"), nullptr) << "a name with its extension is no bundle PNG";
    EXPECT_EQ(qe_imageNamed("missing"), nullptr);
    EXPECT_EQ(qe_imageNamed(""), nullptr);
    // The path would lead to main/dot.png, which exists, and still gives null: a name cannot step
    // out of the folder.
    EXPECT_EQ(qe_imageNamed("../main/dot"), nullptr);
}

TEST_F(TempBundles, MainBundleResourcesAndInformation) {
    auto main = NSBundle::mainBundle();
    EXPECT_EQ(main->bundlePath(), root_ + "/main");
    std::ofstream(root_ + "/main/b.gif") << "x";
    std::ofstream(root_ + "/main/a.gif") << "x";
    // b.gif was written first, so the first is taken by name and not by age.
    EXPECT_EQ(main->pathForResource("", "gif"), root_ + "/main/a.gif") << "the first of the type";
    EXPECT_EQ(main->pathForResource("b", "gif"), root_ + "/main/b.gif");
    // With an empty type the name has to be the full file name, extension included.
    EXPECT_EQ(main->pathForResource("b.gif", ""), root_ + "/main/b.gif");
    EXPECT_EQ(main->pathForResource("c", "gif"), std::nullopt);
    EXPECT_EQ(main->URLForResource("a", "gif"), "file://" + root_ + "/main/a.gif");
    EXPECT_TRUE(main->objectForInfoDictionaryKey("CFBundleVersion").isNil());
    std::ofstream(root_ + "/main/Info.json") << R"({"CFBundleVersion": "2.1.3"})";
    // The earlier request found no Info.json. That the value appears now shows that a missing file
    // is not remembered.
    EXPECT_EQ(main->objectForInfoDictionaryKey("CFBundleVersion"), Value("2.1.3"));
    // Opening the stream again replaces the content. The unreadable text gives nil and not the
    // earlier 2.1.3, so the file is read anew on request.
    std::ofstream(root_ + "/main/Info.json") << "{ not json";
    EXPECT_TRUE(main->objectForInfoDictionaryKey("CFBundleVersion").isNil());
    // The path exists but is a file and not a folder, so no bundle is made from it.
    EXPECT_EQ(NSBundle::bundleWithPath(root_ + "/main/a.gif"), nullptr);
}

TEST(NSBundleQE, ResourceBundleIsFoundOnceAndKept) {
    // The only test that asks for it, so that the first call sees this main bundle.
    NSBundle::setMainBundlePath(std::string(NIMBERA_SOURCE_DIR) + "/support/qe_framework/resources");
    auto bundle = qe_getResBundle();
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->bundlePath(),
              std::string(NIMBERA_SOURCE_DIR) + "/support/qe_framework/resources/QEResources.bundle");
    EXPECT_TRUE(bundle->pathForResource("qe_check_on", "png"));
    NSBundle::setMainBundlePath("/nonexistent");
    EXPECT_EQ(qe_getResBundle(), bundle) << "looked up once";
    // Puts back the empty path, as the fixture above does, because the setting would otherwise
    // carry over to later tests.
    NSBundle::setMainBundlePath("");
}

class KitsPhoneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->makeKeyAndVisible();
    }
    void TearDown() override { UIDriver::reset(); }
    UIDriver driver;
    std::shared_ptr<UIWindow> window;
};

TEST_F(KitsPhoneTest, ScrollToTop) {
    auto scroll = std::make_shared<UIScrollView>(CGRectMake(0, 0, 320, 400));
    scroll->setContentSize(CGSizeMake(320, 2000));
    window->addSubview(scroll);
    // The content is 2000 high in a view of 400, so the offset can go up to 1600 and 500 is an
    // ordinary scrolled position.
    scroll->setContentOffset(CGPointMake(0, 500));
    qe_scrollToTopAnimated(*scroll, false);
    EXPECT_EQ(scroll->contentOffset(), CGPointMake(0, 0));

    scroll->setContentOffset(CGPointMake(0, 500));
    qe_scrollToTopAnimated(*scroll, true);
    // The animation only moves on when the driver's clock does; half a second is enough for it to
    // reach the top.
    driver.advance(0.5);
    EXPECT_EQ(scroll->contentOffset(), CGPointMake(0, 0));

    // With a top inset of 30 the content could rest at -30. The helper's top is offset 0, so it
    // does not scroll up into the inset.
    scroll->setContentInset(UIEdgeInsets{30, 0, 0, 0});
    qe_scrollToTopAnimated(*scroll, false);
    EXPECT_EQ(scroll->contentOffset(), CGPointMake(0, 0)) << "already at the top: nothing changes";
    EXPECT_EQ(scroll->contentInset().top, 30);
}

TEST_F(KitsPhoneTest, CheckBoxFlipsOnEveryTapAndShowsItsSet) {
    std::vector<std::shared_ptr<UIImage>> imgs;
    // Dividing by 6.0 keeps the fraction; an integer division would make all the shades 0. The
    // checks below compare the image objects, not their colours.
    for (int i = 0; i < 6; ++i) imgs.push_back(UIImage::imageWithColor(i / 6.0, 0, 0, 1, CGSizeMake(20, 20)));
    auto box = std::make_shared<QECheckBox>(CGRectMake(100, 100, 40, 40));
    window->addSubview(box);
    // The first three images are the unchecked set and the last three the checked set, each in the
    // order normal, highlighted, disabled.
    box->initImages(imgs[0], imgs[1], imgs[2], imgs[3], imgs[4], imgs[5]);
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(box->imageForState(UIControlStateNormal), imgs[0]);
    EXPECT_EQ(box->imageForState(UIControlStateHighlighted), imgs[1]);
    EXPECT_EQ(box->imageForState(UIControlStateDisabled), imgs[2]);
    ASSERT_TRUE(driver.tap(box));
    EXPECT_TRUE(box->isChecked());
    // A tap replaces the images of all three states together, so the highlighted and disabled
    // looks match the new value too.
    EXPECT_EQ(box->imageForState(UIControlStateNormal), imgs[3]);
    EXPECT_EQ(box->imageForState(UIControlStateHighlighted), imgs[4]);
    EXPECT_EQ(box->imageForState(UIControlStateDisabled), imgs[5]);
    ASSERT_TRUE(driver.tap(box));
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(box->imageForState(UIControlStateNormal), imgs[0]);
    box->setIsChecked(false);
    EXPECT_EQ(box->imageForState(UIControlStateNormal), imgs[0]) << "the same state sets the same images";

    // Placed at 10 to 50, clear of the first box at 100 to 140, so that the tap reaches this one.
    auto bare = std::make_shared<QECheckBox>(CGRectMake(10, 10, 40, 40));
    window->addSubview(bare);
    // Images are optional: the checked state has to flip even when there is nothing to show for
    // it.
    bare->initImages(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(driver.tap(bare));
    EXPECT_TRUE(bare->isChecked());
    EXPECT_EQ(bare->imageForState(UIControlStateNormal), nullptr);
}

}  // namespace
