// Images: the nine-part stretch of a 3x3 colour-block image, rounded
// corners and clipping drawn by cairo (pixel checks), named images with a
// cache, PNG/JPEG round trips, GIF frames, image view animation.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui_test_support.h"

namespace {

namespace fs = std::filesystem;

// Nine colours, one 4x4 block each, in reading order.
const uint32_t kBlocks[9] = {0xffff0000, 0xff00ff00, 0xff0000ff, 0xffffff00, 0xff00ffff,
                             0xffff00ff, 0xff800000, 0xff008000, 0xff000080};

// Builds a 12x12 image from the nine colours. Integer division turns a pixel into its block: (5,
// 9) gives row 2 and column 1, so index 2 * 3 + 1 = 7. Other tests rely on this layout to know
// which colour to expect where.
std::shared_ptr<UIImage> blockImage() {
    std::vector<uint8_t> rgba(12 * 12 * 4);
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 12; ++x) {
            const uint32_t c = kBlocks[(y / 4) * 3 + x / 4];
            // Rows are packed without padding, 12 * 4 bytes each, which is the stride handed over
            // below. Pixel (5, 9) starts at byte (9 * 12 + 5) * 4 = 452.
            uint8_t* p = &rgba[(y * 12 + x) * 4];
            // The colours are stored as ARGB numbers while the image wants R, G, B, A bytes, hence
            // the shifts. With alpha at 0xff, premultiplied and plain values are the same.
            p[0] = (c >> 16) & 0xff;
            p[1] = (c >> 8) & 0xff;
            p[2] = c & 0xff;
            p[3] = 0xff;
        }
    }
    return UIImage::imageWithPremultipliedRGBA(rgba.data(), 12, 12, 12 * 4, 1);
}

// Colours are compared as text so that a failure prints readable aarrggbb digits and not a decimal
// number. Eight digits and the terminator fit easily in 16 bytes.
std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Ties a scratch directory to a scope, so files made by a test go away even when a fatal check
// returns early.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ui-image-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The overload taking an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

// Binary mode keeps the bytes unchanged. The stream closes on return, so the file can be read back
// straight after the call.
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(UITest, NinePartStretchOfAThreeByThreeColourBlockImage) {
    struct Case {
        const char* what;
        std::shared_ptr<UIImage> image;
    };
    const Case cases[] = {
        {"resizable, middle tiled", blockImage()->resizableImageWithCapInsets(UIEdgeInsetsMake(4, 4, 4, 4))},
        {"resizable, middle stretched",
         blockImage()->resizableImageWithCapInsets(UIEdgeInsetsMake(4, 4, 4, 4), UIImageResizingModeStretch)},
    };
    for (const Case& c : cases) {
        auto view = std::make_shared<UIImageView>(c.image);
        view->setFrame(CGRectMake(10, 10, 60, 40));
        window->addSubview(view);
        // Drawing the view by its own bounds at scale 1 makes a probe's x and y the view's own
        // points, whatever its place in the window.
        auto shot = UIImage::imageFromView(*view, view->bounds(), 1);
        ASSERT_EQ(shot->pixelWidth(), 60);
        struct Probe {
            int x, y, block;
        };
        // With 4-point caps on a 60x40 view the middle block covers x 4 to 55 and y 4 to 35. So
        // (3, 3) is the last pixel of block 0 and (4, 4) the first of block 4, while (55, 35) and
        // (56, 36) straddle the opposite corner. Each block is one flat colour, so tiling and
        // stretching must give the same answers.
        const Probe probes[] = {
            {1, 1, 0},   {30, 1, 1},  {58, 1, 2},   // top row: corner, stretched edge, corner
            {1, 20, 3},  {30, 20, 4}, {58, 20, 5},  // middle row
            {1, 38, 6},  {30, 38, 7}, {58, 38, 8},  // bottom row
            {3, 3, 0},   {56, 36, 8}, {4, 4, 4},    // corners keep their 4x4 size
            {55, 35, 4}, {5, 10, 4},  {54, 30, 4},
        };
        for (const Probe& p : probes) {
            EXPECT_EQ(hex(shot->pixelARGB(p.x, p.y)), hex(kBlocks[p.block])) << c.what << " at " << p.x << "," << p.y;
        }
        driver.snapshot(std::string("nine-part ") + c.what);
        // Taken out so that the next case's snapshot does not show this view as well.
        view->removeFromSuperview();
    }
    // The old API stretches the one column and row after the caps.
    auto old = blockImage()->stretchableImageWithLeftCapWidth(4, 4);
    EXPECT_EQ(old->leftCapWidth(), 4);
    EXPECT_EQ(old->topCapHeight(), 4);
    // The insets run top, left, bottom, right. The old call leaves one column and one row to
    // stretch, so the far caps are 12 - 4 - 1 = 7.
    EXPECT_EQ(old->capInsets(), UIEdgeInsetsMake(4, 4, 7, 7));
    auto view = std::make_shared<UIImageView>(old);
    view->setFrame(CGRectMake(0, 0, 60, 40));
    auto shot = UIImage::imageFromView(*view, view->bounds(), 1);
    EXPECT_EQ(hex(shot->pixelARGB(30, 20)), hex(kBlocks[4]));
    EXPECT_EQ(hex(shot->pixelARGB(58, 20)), hex(kBlocks[5]));
    // A 7-point right cap starts at x = 53 in a 60-point view. Column 54 therefore shows source
    // column 54 - 48 = 6, still in the middle block, while column 58 above shows source column 10
    // in the right one.
    EXPECT_EQ(hex(shot->pixelARGB(54, 20)), hex(kBlocks[4])) << "the right cap starts inside the middle block";
}

TEST_F(UITest, CornerRadiusBorderAndClippingArePixels) {
    auto round = view(20, 20, 40, 40);
    round->setBackgroundColor(UIColor::redColor());
    // A radius of half the side turns the square into a circle.
    round->layer()->setCornerRadius(20);
    window->addSubview(round);
    // The window is captured, cropped to the view's frame, so the white behind the view shows in
    // the corners that the arc leaves free.
    auto shot = UIImage::imageFromView(*window, CGRectMake(20, 20, 40, 40), 1);
    struct Probe {
        const char* what;
        int x, y;
        uint32_t argb;
    };
    // Distances from the centre at (20, 20) decide the colour. Pixel (4, 4) has its middle about
    // 15.5 * 1.41 = 21.9 away, past the radius, and (8, 8) about 16.3, within it.
    const Probe probes[] = {
        {"outside the arc at the corner", 1, 1, 0xffffffff},
        {"outside the arc near it", 4, 4, 0xffffffff},
        {"inside the arc", 8, 8, 0xffff0000},
        {"centre", 20, 20, 0xffff0000},
        {"edge middle", 20, 1, 0xffff0000},
        {"other corner", 38, 38, 0xffffffff},
    };
    for (const Probe& p : probes) EXPECT_EQ(hex(shot->pixelARGB(p.x, p.y)), hex(p.argb)) << p.what;

    round->layer()->setBorderWidth(4);
    round->layer()->setBorderColor(UIColor::blueColor());
    // The capture is a picture of one moment, so it has to be taken again after the border
    // changes. Row 1 falls in the 4-point border and row 6 is past it.
    shot = UIImage::imageFromView(*window, CGRectMake(20, 20, 40, 40), 1);
    EXPECT_EQ(hex(shot->pixelARGB(20, 1)), "ff0000ff") << "the border is drawn inside the edge";
    EXPECT_EQ(hex(shot->pixelARGB(20, 6)), "ffff0000");

    struct ClipCase {
        bool clips;
        uint32_t outside;
    };
    // The child covers 20 to 60 in the box, which ends at 40. Pixel (50, 50) is in the child but
    // outside the box, so it turns from green to window white with clipping; (30, 30) is in both
    // and stays green.
    for (const ClipCase c : {ClipCase{false, 0xff00ff00}, ClipCase{true, 0xffffffff}}) {
        auto box = view(100, 100, 40, 40);
        box->setBackgroundColor(UIColor::blackColor());
        box->setClipsToBounds(c.clips);
        auto child = view(20, 20, 40, 40);
        child->setBackgroundColor(UIColor::greenColor());
        box->addSubview(child);
        window->addSubview(box);
        // Captures 80x80 points of the window from the box's origin, since the part that matters
        // lies beyond the box's own bounds.
        shot = UIImage::imageFromView(*window, CGRectMake(100, 100, 80, 80), 1);
        EXPECT_EQ(hex(shot->pixelARGB(50, 50)), hex(c.outside)) << "clips " << c.clips;
        EXPECT_EQ(hex(shot->pixelARGB(30, 30)), "ff00ff00") << "clips " << c.clips;
        box->removeFromSuperview();
    }

    auto faded = view(200, 200, 20, 20);
    faded->setBackgroundColor(UIColor::blackColor());
    faded->setAlpha(0.5);
    window->addSubview(faded);
    shot = UIImage::imageFromView(*window, CGRectMake(200, 200, 20, 20), 1);
    // One channel is enough for a grey. Half of white's 255 is 127.5, and the tolerance allows for
    // rounding.
    const uint32_t grey = shot->pixelARGB(10, 10) & 0xff;
    EXPECT_NEAR(static_cast<int>(grey), 128, 2) << "half black over white";
    driver.snapshot("corner-radius-border-clipping");
}

TEST_F(UITest, NamedImagesComeFromTheSearchPathAndAreCached) {
    TempDir dir;
    auto red = UIImage::imageWithColor(1, 0, 0, 1, CGSizeMake(4, 2));
    writeBytes(dir.path + "/plain.png", UIImagePNGRepresentation(red));
    writeBytes(dir.path + "/sharp@2x.png", UIImagePNGRepresentation(red));
    // A directory that does not exist comes first, so finding the images also shows that the
    // search goes on to the next entry.
    UIImage::setImageSearchPath({"/nonexistent", dir.path});
    auto plain = UIImage::imageNamed("plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->size(), CGSizeMake(4, 2));
    // Pointers are compared: the cache has to hand back the same object, not an equal one.
    EXPECT_EQ(UIImage::imageNamed("plain"), plain) << "cached";
    EXPECT_EQ(UIImage::imageNamed("plain.png"), UIImage::imageNamed("plain.png"));
    auto sharp = UIImage::imageNamed("sharp");
    ASSERT_NE(sharp, nullptr);
    EXPECT_EQ(sharp->scale(), 2);
    EXPECT_EQ(sharp->size(), CGSizeMake(2, 1));
    EXPECT_EQ(UIImage::imageNamed("missing"), nullptr);
    EXPECT_EQ(UIImage::imageNamed(""), nullptr);
    UIImage::clearImageCache();
    // plain is still held here, so a freshly read image cannot land at its old address and make
    // this comparison misleading.
    EXPECT_NE(UIImage::imageNamed("plain"), plain) << "a cleared cache reads again";
    // The search path is static and would outlast the test, whose directory is about to be
    // deleted.
    UIImage::setImageSearchPath({});
}

TEST_F(UITest, PngAndJpegRoundTripsAndBadBytes) {
    auto image = blockImage();
    auto png = UIImage::imageWithData(UIImagePNGRepresentation(image));
    ASSERT_NE(png, nullptr);
    for (int i = 0; i < 9; ++i) {
        // Takes one pixel just inside each block. For i = 5 that is x = 2 * 4 + 1 = 9 and y = 1 *
        // 4 + 1 = 5. PNG is lossless, so the colours must match exactly.
        EXPECT_EQ(hex(png->pixelARGB((i % 3) * 4 + 1, (i / 3) * 4 + 1)), hex(kBlocks[i])) << "block " << i;
    }
    const std::vector<uint8_t> jpeg = UIImageJPEGRepresentation(image, 0.9);
    ASSERT_GT(jpeg.size(), 2u);
    // ff d8 is the marker that opens a JPEG stream.
    EXPECT_EQ(jpeg[0], 0xff);
    EXPECT_EQ(jpeg[1], 0xd8);
    auto back = UIImage::imageWithData(jpeg);
    ASSERT_NE(back, nullptr);
    // JPEG is lossy, so the size is compared and the pixels are not.
    EXPECT_EQ(back->size(), image->size());
    auto half = UIImage::imageWithColor(0, 0, 1, 0.5, CGSizeMake(2, 2));
    auto halfBack = UIImage::imageWithData(UIImagePNGRepresentation(half));
    EXPECT_NEAR(static_cast<int>(halfBack->pixelARGB(0, 0) >> 24), 128, 1) << "alpha survives PNG";
    // Empty input, a PNG signature cut off after four bytes, and 100 bytes that form no image.
    // Each must give null.
    const std::vector<std::vector<uint8_t>> bad = {{}, {0x89, 'P', 'N', 'G'}, std::vector<uint8_t>(100, 0x42)};
    for (const auto& bytes : bad) EXPECT_EQ(UIImage::imageWithData(bytes), nullptr);
    EXPECT_EQ(UIImage::animatedImageWithGIFData({'G', 'I', 'F'}), nullptr);
    EXPECT_TRUE(UIImagePNGRepresentation(std::shared_ptr<UIImage>()).empty());
    EXPECT_EQ(UIImage::imageWithContentsOfFile("/nonexistent/x.png"), nullptr);
}

// Needs an ffmpeg program on the path, since the GIF is made on the spot rather than kept with the
// tests.
TEST_F(UITest, AnimatedGifFramesFromFfmpeg) {
    TempDir dir;
    const std::string gif = dir.path + "/spin.gif";
    const std::string cmd =
        "ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=8x8:r=10:d=0.2 -f lavfi -i "
        "color=c=lime:s=8x8:r=10:d=0.2 -f lavfi -i color=c=blue:s=8x8:r=10:d=0.2 "
        "-filter_complex '[0][1][2]concat=n=3:v=1' -loop 0 " +
        gif;
    // Three colours of 0.2 s at 10 frames a second make two frames each, joined into six. The
    // check is fatal because without the file the rest has nothing to decode.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(gif, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = UIImage::animatedImageWithGIFData(bytes);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->images().size(), 6u) << "two frames of each colour, 0.1 s each";
    // GIF stores its delays in hundredths of a second, and the tolerance leaves room for about one
    // such step in the total.
    EXPECT_NEAR(image->duration(), 0.6, 0.011);
    EXPECT_EQ(image->size(), CGSizeMake(8, 8));
    // One frame per colour, despite the name: frames 0 and 1 are red, 2 and 3 green, 4 and 5 blue,
    // so 0, 2 and 5 give one of each.
    const uint32_t reds[3] = {image->images()[0]->pixelARGB(4, 4), image->images()[2]->pixelARGB(4, 4),
                              image->images()[5]->pixelARGB(4, 4)};
    // The GIF palette shifts colours a little: each frame's own channel leads.
    for (int i = 0; i < 3; ++i) {
        // Channel i sits at bit 16, 8 or 0 of the ARGB number. For the green frame, i = 1, the
        // shift is 8, and that byte must beat red and blue by more than 80.
        const int shift = 16 - 8 * i;
        for (int other = 0; other < 3; ++other) {
            if (other == i) continue;
            EXPECT_GT((reds[i] >> shift) & 0xff, ((reds[i] >> (16 - 8 * other)) & 0xff) + 80) << "frame " << i;
        }
    }
}

TEST_F(UITest, ImageViewAnimatesOnTheRunLoopAndStopsAfterItsRepeats) {
    std::vector<std::shared_ptr<UIImage>> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(UIImage::imageWithColor(i == 0, i == 1, i == 2, 1, CGSizeMake(2, 2)));
    auto view = std::make_shared<UIImageView>(CGRectMake(0, 0, 10, 10));
    auto still = UIImage::imageWithColor(0, 0, 0, 1, CGSizeMake(2, 2));
    view->setImage(still);
    view->setAnimationImages(frames);
    // The duration is for the whole run, so three frames get 0.1 s each.
    view->setAnimationDuration(0.3);
    view->setAnimationRepeatCount(1);
    window->addSubview(view);
    view->startAnimating();
    std::vector<int> seen;
    // Tells which picture is showing by comparing pointers: 0 to 2 for a frame, 9 for the still
    // image, and -1 for neither, which would make the comparison below fail.
    auto index = [&] {
        for (int i = 0; i < 3; ++i) {
            if (view->displayedImage() == frames[i]) return i;
        }
        return view->displayedImage() == still ? 9 : -1;
    };
    seen.push_back(index());
    for (int i = 0; i < 4; ++i) {
        driver.advance(0.1);
        seen.push_back(index());
    }
    // The samples fall at 0, 0.1, 0.2, 0.3 and 0.4 s. At 0.3 s the single run is over and the
    // still image is back.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 9, 9}));
    EXPECT_FALSE(view->isAnimating());
    view->setAnimationRepeatCount(0);
    view->startAnimating();
    // Over 33 runs of 0.3 s, ending away from a frame boundary.
    driver.advance(10.05);
    EXPECT_TRUE(view->isAnimating()) << "0 repeats: until stopped";
    view->stopAnimating();
    EXPECT_EQ(view->displayedImage(), still);
    EXPECT_FALSE(view->isUserInteractionEnabled());
    EXPECT_EQ(std::make_shared<UIImageView>(still)->frame(), CGRectMake(0, 0, 2, 2));
}

}  // namespace

namespace {

TEST_F(UITest, MaskShadowAndTransformAreDrawn) {
    auto masked = view(20, 20, 40, 40);
    masked->setBackgroundColor(UIColor::redColor());
    auto mask = CALayer::layer();
    // The mask is in the masked layer's own points and covers its left half, so x 20 to 40 of the
    // window stays red. It is the mask's opacity that counts, not its colour.
    mask->setFrame(CGRectMake(0, 0, 20, 40));
    mask->setBackgroundColor(UIColor::blackColor());
    masked->layer()->setMask(mask);
    window->addSubview(masked);

    auto shadowed = view(100, 20, 40, 40);
    shadowed->setBackgroundColor(UIColor::whiteColor());
    shadowed->layer()->setShadowColor(UIColor::blackColor());
    shadowed->layer()->setShadowOpacity(1);
    // Moved 10 points down, the shadow spans y 30 to 70 against the view's 20 to 60. Row 66 is
    // thus in the shadow alone, and row 75 lies beyond what a radius of 2 spreads.
    shadowed->layer()->setShadowOffset(CGSizeMake(0, 10));
    shadowed->layer()->setShadowRadius(2);
    window->addSubview(shadowed);

    auto turned = view(200, 20, 40, 10);
    turned->setBackgroundColor(UIColor::blueColor());
    // The view turns about its centre, so it now covers x 215 to 225 and y 5 to 45. That puts
    // (220, 40) inside and (205, 25), which it covered before turning, outside.
    turned->setTransform(CGAffineTransformMakeRotation(M_PI / 2));  // now 10 wide, 40 tall around (220, 25)
    window->addSubview(turned);

    // Capturing the whole window at scale 1 lets the probes below use window points directly.
    auto shot = UIImage::imageFromView(*window, window->bounds(), 1);
    EXPECT_EQ(hex(shot->pixelARGB(30, 40)), "ffff0000") << "inside the mask";
    EXPECT_EQ(hex(shot->pixelARGB(50, 40)), "ffffffff") << "cut by the mask";
    EXPECT_EQ(hex(shot->pixelARGB(120, 40)), "ffffffff") << "the view over its shadow";
    EXPECT_LT(shot->pixelARGB(120, 66) & 0xff, 64u) << "the shadow below the view";
    EXPECT_EQ(hex(shot->pixelARGB(120, 75)), "ffffffff") << "no shadow past offset and radius";
    EXPECT_EQ(hex(shot->pixelARGB(220, 40)), "ff0000ff") << "turned: tall now";
    EXPECT_EQ(hex(shot->pixelARGB(205, 25)), "ffffffff") << "turned: no longer wide";
}

}  // namespace
