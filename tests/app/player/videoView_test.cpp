// The video view: rect set-up and frames through the glue, the empty record,
// text and picture subtitles, TV-out onto an attached second screen, the
// subtitle style helpers, PNGs of the view, and the render thread drawing
// while the main thread changes the geometry and switches rendering off.
#include "player/videoView.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "player/ES2Renderer.h"
#include "player/video_render.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIHost.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"
#include "video_test_support.h"

using video_test::frames640x360;
using video_test::setOutputFormat;

namespace {

// Drives a video view through the video_render_* glue and reads the outcome back from the view,
// its layer and its renderer. Each test starts from a reset UI with a white key window and a
// 320x480 container; addView hangs the view there and runs pending main-loop work before the test
// goes on. Tests that draw choose the output format first, then set the rectangles, then pass
// frames.
class VideoViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        window = std::make_shared<UIWindow>();
        window->setBackgroundColor(UIColor::whiteColor());
        window->makeKeyAndVisible();
        container = std::make_shared<UIView>(CGRect{{0, 0}, {320, 480}});
        window->addSubview(container);
        driver.runUntilIdle();
    }
    void TearDown() override {
        // The TV-out request is static and also applies to views created later, so one left on by
        // a test would reach the views of the next.
        videoView::setTvoutRequested(false);
        container.reset();
        window.reset();
        UIDriver::reset();
    }
    std::shared_ptr<videoView> addView(CGRect frame) {
        auto v = std::make_shared<videoView>(frame);
        container->addSubview(v);
        driver.runUntilIdle();
        return v;
    }
    // The cast gives null for any other kind of renderer, so tests that read geometry() depend on
    // the view having made an ES2Renderer.
    static std::shared_ptr<ES2Renderer> rendererOf(const videoView& v) {
        return std::dynamic_pointer_cast<ES2Renderer>(v.renderer());
    }

    UIDriver driver;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<UIView> container;
};

// The last two fields are the right and bottom edges; they equal width and height only because the
// origin is zero. A place such as {10, 100, 310, 160} is therefore 300 wide and 60 high.
PW_RECT rect(int w, int h) { return PW_RECT{0, 0, w, h}; }

}  // namespace

TEST_F(VideoViewTest, CreatedWithARendererInModeZero) {
    auto fromFile = std::make_shared<videoView>();
    ASSERT_TRUE(fromFile->renderer());
    EXPECT_EQ(fromFile->get_video_size_mode(), 0);
    EXPECT_EQ(video_render_get_size_mode(fromFile.get()), 0);
    auto fromRect = videoView::initWithPWFrame(PW_RECT{0, 0, 480, 320});
    EXPECT_EQ(fromRect->frame().size.width, 480);
    EXPECT_TRUE(fromRect->renderer());
    EXPECT_TRUE(fromRect->eaglLayer()->isOpaque());
    EXPECT_FALSE(fromRect->isOpaque());
    EXPECT_FALSE(fromRect->eaglLayer()->retainedBacking());
    EXPECT_EQ(fromRect->eaglLayer()->colorFormat(), kEAGLColorFormatRGBA8);
}

// Each call takes a null view and answers 0. That is also the ordinary success value, size mode
// zero and "no second screen", so the answer alone does not tell a caller that the view was
// missing.
TEST_F(VideoViewTest, NullViewGlueDoesNothing) {
    const PW_RECT r = rect(10, 10);
    uint8_t b[4] = {};
    EXPECT_EQ(video_render_set_rect(nullptr, &r, &r, 0), 0);
    EXPECT_EQ(video_render_update_rect(nullptr, &r, &r), 0);
    EXPECT_EQ(video_render_clear(nullptr), 0);
    EXPECT_EQ(video_render_frame(nullptr, b, 4, 1, 1, 1, 1), 0);
    EXPECT_EQ(video_render_refresh(nullptr), 0);
    EXPECT_EQ(video_render_set_size_mode(nullptr, 1), 0);
    EXPECT_EQ(video_render_get_size_mode(nullptr), 0);
    EXPECT_EQ(video_render_detect_tvout(nullptr), 0);
    EXPECT_EQ(video_render_setup_tvout(nullptr, 1), 0);
    EXPECT_EQ(video_render_create_subtitle(nullptr, 0), 0);
    EXPECT_EQ(video_render_destroy_subtitle(nullptr), 0);
    EXPECT_EQ(video_render_set_subtitle_attribute(nullptr, &r, 0, 16, 0xffffffff), 0);
    EXPECT_EQ(video_render_subtitle_image(nullptr, b, 1, 1, &r), 0);
    EXPECT_EQ(video_render_subtitle_text(nullptr, "x", &r), 0);
    EXPECT_EQ(video_render_frame_record(nullptr, nullptr, nullptr), 0);
}

// A 640x360 yuv420p frame reaches the renderer with height 360 and line
// sizes 640, 320, 320; a record below 4 x width draws nothing; the empty
// record redraws only after a first picture.
TEST_F(VideoViewTest, FramesAndTheEmptyRecord) {
    setOutputFormat(VIDEO_PIX_FMT_YUV420P);
    auto v = addView(CGRect{{0, 0}, {320, 180}});
    const PW_RECT dst = rect(320, 180), src = rect(640, 360);
    ASSERT_EQ(video_render_set_rect(v.get(), &dst, &src, 0), 0);
    // The pitch comes from the source width, 4 x 640, and not from the 320 of the destination.
    EXPECT_EQ(v->get_video_buffer_mempitch(), 2560);
    CAEAGLLayer* layer = v->eaglLayer();
    const tagVideoFrameInfo layout{640, 360, {640, 320, 320}};

    const tagVideoFrame empty{nullptr, 0};
    video_render_frame_record(v.get(), &empty, &layout);
    EXPECT_EQ(layer->presentCount(), 0u) << "an empty record before any picture";

    // One byte under the 2560 limit, to test the boundary from just below.
    std::vector<uint8_t> shortFrame(2559, 0);
    const tagVideoFrame tooShort{shortFrame.data(), 2559};
    video_render_frame_record(v.get(), &tooShort, &layout);
    EXPECT_EQ(layer->presentCount(), 0u);

    // A full picture here is 640 x 360 luma bytes plus two chroma planes of 320 x 180: 230400 + 2
    // x 57600 = 345600 bytes.
    const auto& f = frames640x360();
    ASSERT_FALSE(f.yuv420p.empty());
    video_test::ExactBuffer buf(f.yuv420p.data(), f.yuv420p.size());
    const tagVideoFrame picture{buf.bytes, static_cast<int32_t>(buf.size)};
    video_render_frame_record(v.get(), &picture, &layout);
    EXPECT_EQ(layer->presentCount(), 1u);
    EXPECT_EQ(rendererOf(*v)->geometry().pictures_drawn, 1u);

    video_render_frame_record(v.get(), &empty, &layout);
    EXPECT_EQ(layer->presentCount(), 2u) << "the empty record redraws the last picture";
    // The two counters part here: a redraw presents the layer again but does not count as a new
    // picture.
    EXPECT_EQ(rendererOf(*v)->geometry().pictures_drawn, 1u);

    // Drawable: the view's size times the screen's scale.
    EXPECT_EQ(rendererOf(*v)->geometry().backingWidth, 640);
    // The drawable follows the view and not the frame: 180 points at a scale of 2 happen to equal
    // the source height.
    EXPECT_EQ(rendererOf(*v)->geometry().backingHeight, 360);
}

// A picture presented on the render thread reaches the screen in the next
// drawing pass of the main thread, with nothing else changing.
TEST_F(VideoViewTest, PresentedPictureRedrawsTheScreen) {
    setOutputFormat(VIDEO_PIX_FMT_YUV420P);
    auto host = std::make_shared<UINullHost>();
    host->drawsFrames = true;
    UIHost::setCurrent(host);
    auto v = addView(CGRect{{0, 0}, {64, 36}});
    const PW_RECT r = rect(64, 36);
    ASSERT_EQ(video_render_set_rect(v.get(), &r, &r, 0), 0);
    // Presents caused by the set-up itself have to be over before the count is taken, or the exact
    // +1 below would not hold.
    driver.runUntilIdle();
    const uint64_t before = host->presents;
    // 64 x 36 luma bytes and half as many chroma bytes make 3456, well above the 4 x 64 minimum
    // for a record.
    std::vector<uint8_t> frame(64 * 36 * 3 / 2, 200);
    std::thread render(
        [&] { video_render_frame(v.get(), frame.data(), static_cast<int32_t>(frame.size()), 36, 64, 32, 32); });
    // Joined before the main loop runs, so the picture is already presented when the drawing pass
    // begins and one pass is enough.
    render.join();
    driver.runUntilIdle();
    EXPECT_EQ(host->presents, before + 1);
    // The current host is shared by the whole process; it is cleared so that later tests do not
    // draw into this one.
    UIHost::setCurrent(nullptr);
}

TEST_F(VideoViewTest, SizeModeThroughTheGlue) {
    setOutputFormat(VIDEO_PIX_FMT_YUV420P);
    auto v = addView(CGRect{{0, 0}, {320, 180}});
    const PW_RECT dst = rect(480, 320), src = rect(640, 360);
    ASSERT_EQ(video_render_set_rect(v.get(), &dst, &src, 0), 0);
    EXPECT_EQ(video_render_get_size_mode(v.get()), 0);
    EXPECT_EQ(video_render_set_size_mode(v.get(), 1), 0);
    EXPECT_EQ(video_render_get_size_mode(v.get()), 1);
    // A deferred change is applied at once by the calling (main) thread.
    const PW_RECT dst2 = rect(480, 300);
    EXPECT_EQ(video_render_update_rect(v.get(), &dst2, &src), 0);
    const auto g = rendererOf(*v)->geometry();
    // A flag still set would mean the change was waiting for a later draw. Zero, with the bottom
    // edge gone from 320 to 300, shows it took effect inside the call.
    EXPECT_EQ(g.need_update_rect, 0);
    EXPECT_EQ(g.video_rect.bottom, 300);
}

TEST_F(VideoViewTest, TextSubtitlesOneTwoAndThreeParts) {
    auto v = addView(CGRect{{0, 0}, {320, 180}});
    const PW_RECT where{10, 100, 310, 160};
    // The separator is the two characters backslash and N, not a newline. There are only two
    // labels, so in the third row "c" is not shown. The last row follows a split one to check that
    // the second label goes away again.
    struct Row {
        const char* text;
        const char* first;
        const char* second;  // null: no second label
    } rows[] = {
        {"one line", "one line", nullptr},
        {"first\\Nsecond", "first", "second"},
        {"a\\Nb\\Nc", "a", "b"},
        {"single again", "single again", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(video_render_subtitle_text(v.get(), r.text, nullptr), 0);
        // Comparing addresses is enough, as r refers to the array element itself. Only the first
        // row passes a place; the later ones pass null and still get its height of 60.
        if (r.text == rows[0].text) {
            EXPECT_EQ(video_render_subtitle_text(v.get(), r.text, &where), 0);
        }
        ASSERT_TRUE(v->subtitle_lable);
        EXPECT_EQ(v->subtitle_lable->text(), r.first);
        EXPECT_FALSE(v->subtitle_lable->isHidden());
        if (r.second) {
            ASSERT_TRUE(v->subtitle_next_label);
            EXPECT_EQ(v->subtitle_next_label->text(), r.second);
            const CGRect a = v->subtitle_lable->frame(), b = v->subtitle_next_label->frame();
            // The 60 points are halved between the labels. Rows two and three both split, so the
            // halving has to start from the full height each time: halving the label's current
            // height would give 15 in row three.
            EXPECT_EQ(a.size.height, 30);
            EXPECT_EQ(b.origin.y, a.origin.y + a.size.height);
            EXPECT_EQ(b.size.height, a.size.height);
            EXPECT_EQ(b.origin.x, a.origin.x);
            EXPECT_EQ(b.size.width, a.size.width);
            EXPECT_EQ(v->subtitle_next_label->superview().get(), v.get());
        } else {
            EXPECT_FALSE(v->subtitle_next_label);
            // After a split row the single label has to grow back from 30 to the full 60.
            EXPECT_EQ(v->subtitle_lable->frame().size.height, 60);
        }
    }
    // Null text empties the label but leaves it in place; only the destroy call below removes it.
    EXPECT_EQ(video_render_subtitle_text(v.get(), nullptr, nullptr), 0);
    EXPECT_EQ(v->subtitle_lable->text(), "");
    // On a fresh view type 0 answers 0, as the attributes test shows; here the text calls have
    // already made the label, so creating is refused with -1.
    EXPECT_EQ(video_render_create_subtitle(v.get(), 0), -1);
    EXPECT_EQ(video_render_create_subtitle(v.get(), 7), -1);
    EXPECT_EQ(video_render_destroy_subtitle(v.get()), 0);
    EXPECT_FALSE(v->subtitle_lable);
    // Checks that the labels left the view too, since dropping the members alone would leave them
    // on screen.
    EXPECT_TRUE(v->subviews().empty());
}

TEST_F(VideoViewTest, SubtitleAttributesFontsAndColour) {
    auto v = addView(CGRect{{0, 0}, {320, 180}});
    ASSERT_EQ(video_render_create_subtitle(v.get(), 0), 0);
    EXPECT_EQ(v->subtitle_lable->font()->fontName(), "Arial-BoldItalicMT");
    EXPECT_EQ(v->subtitle_lable->font()->pointSize(), 32);
    const PW_RECT where{0, 120, 320, 170};
    struct Row {
        int32_t effect;
        bool bold, italic;
    } rows[] = {{0, false, false}, {1, true, false}, {2, false, true}, {9, false, true}};
    for (const Row& r : rows) {
        video_render_set_subtitle_attribute(v.get(), &where, r.effect, 18, 0xFF800040);
        auto font = v->subtitle_lable->font();
        EXPECT_EQ(font->pointSize(), 18);
        EXPECT_EQ(font->isBold(), r.bold) << r.effect;
        EXPECT_EQ(font->isItalic(), r.italic) << r.effect;
    }
    EXPECT_EQ(v->subtitle_lable->frame().origin.y, 120);
    const UIColor& c = *v->subtitle_lable->textColor();
    const CGFloat red = c.red(), green = c.green(), blue = c.blue(), alpha = c.alpha();
    // The colour word is RGBA with red in the top byte: 0xFF800040 splits into FF = 255, 80 = 128,
    // 00 = 0 and 40 = 64, each divided by 255.
    EXPECT_NEAR(red, 1.0, 1e-6);
    EXPECT_NEAR(green, 128 / 255.0, 1e-6);
    EXPECT_NEAR(blue, 0, 1e-6);
    EXPECT_NEAR(alpha, 64 / 255.0, 1e-6);
    EXPECT_EQ(v->subtitle_lable->shadowOffset().width, 1);
}

// The library reuses its subtitle picture buffer: the view shows its own copy.
TEST_F(VideoViewTest, PictureSubtitleKeepsItsOwnCopy) {
    auto v = addView(CGRect{{0, 0}, {320, 180}});
    std::vector<uint8_t> pic(8 * 4 * 4);
    // Every pixel is opaque red in RGBA byte order.
    for (size_t i = 0; i < pic.size(); i += 4) {
        pic[i] = 255;
        pic[i + 1] = 0;
        pic[i + 2] = 0;
        pic[i + 3] = 255;
    }
    const PW_RECT where{100, 120, 220, 160};
    ASSERT_EQ(video_render_subtitle_text(v.get(), "hidden by the picture", nullptr), 0);
    ASSERT_EQ(video_render_subtitle_image(v.get(), pic.data(), 8, 4, &where), 0);
    std::fill(pic.begin(), pic.end(), 0);  // the library writes its next picture
    ASSERT_TRUE(v->subtitle_imageview);
    auto image = v->subtitle_imageview->image();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 8);
    // The value reads as ARGB, so opaque red is FF FF 00 00. Swapped red and blue would give
    // 0xFF0000FF, and a view still reading the caller's buffer would see the zeros written above.
    EXPECT_EQ(image->pixelARGB(3, 2), 0xFFFF0000u);
    EXPECT_FALSE(v->subtitle_imageview->isHidden());
    // The text label is hidden rather than removed, so its text survives the picture.
    EXPECT_TRUE(v->subtitle_lable->isHidden());
    EXPECT_EQ(v->subtitle_imageview->frame().origin.x, 100);
    EXPECT_EQ(v->subtitle_imageview->frame().size.height, 40);
    // A null picture takes the image away but keeps the image view, which is why creating a
    // picture subtitle still answers -1 afterwards.
    ASSERT_EQ(video_render_subtitle_image(v.get(), nullptr, 8, 4, nullptr), 0);
    EXPECT_FALSE(v->subtitle_imageview->image());
    EXPECT_EQ(video_render_create_subtitle(v.get(), 1), -1);
}

// TV-out onto a 1280x720 screen attached as a display would be, and back.
TEST_F(VideoViewTest, TvOutOnASecondScreenAndBack) {
    setOutputFormat(VIDEO_PIX_FMT_YUV420P);
    auto sibling = std::make_shared<UIView>(CGRect{{0, 0}, {10, 10}});
    auto v = addView(CGRect{{0, 0}, {320, 180}});
    // Added after the video view, which therefore starts at index 0. Without a sibling the test
    // could not show that the view comes back at index 1, above it.
    container->addSubview(sibling);
    // This destination, not the view's 320x180 frame, is what the zoom factors are worked out
    // from, so it has to be set before TV-out starts.
    const PW_RECT dst = rect(480, 320), src = rect(640, 360);
    ASSERT_EQ(video_render_set_rect(v.get(), &dst, &src, 0), 0);
    ASSERT_EQ(video_render_subtitle_text(v.get(), "tv", nullptr), 0);
    video_render_set_subtitle_attribute(v.get(), nullptr, 0, 16, 0xFFFFFFFF);
    EXPECT_EQ(v->subtitle_lable->font()->pointSize(), 16);

    // Attached before the detect call, which answers 1 only because a second screen now exists.
    auto screen = UIScreen::attachExternalScreen(CGSize{1280, 720});
    EXPECT_EQ(video_render_detect_tvout(v.get()), 1);
    EXPECT_EQ(video_render_setup_tvout(v.get(), 1), 0);
    driver.runUntilIdle();
    EXPECT_EQ(v->is_tvout_running, 1);
    ASSERT_TRUE(v->tv_window);
    EXPECT_EQ(v->tv_window->screen(), screen);
    EXPECT_EQ(v->superview(), v->tv_window);
    EXPECT_EQ(v->frame().size.width, 1280);
    EXPECT_FLOAT_EQ(v->wzoom, 1280.f / 480.f);
    EXPECT_FLOAT_EQ(v->hzoom, 720.f / 320.f);
    // Fonts scale with the vertical factor: 16 x 720 / 320 = 36.
    EXPECT_FLOAT_EQ(v->subtitle_lable->font()->pointSize(), 36);
    auto g = rendererOf(*v)->geometry();
    EXPECT_EQ(g.video_rect.right, 1280);
    EXPECT_EQ(g.video_rect.bottom, 720);
    EXPECT_EQ(g.backingWidth, 1280);  // the external screen's scale is 1
    // Subtitle frames are scaled to the window.
    const PW_RECT where{0, 100, 240, 140};
    // The place is given in the coordinates of the 480x320 destination: the width becomes 240 x
    // 1280 / 480 = 640 and the top 100 x 720 / 320 = 225.
    video_render_set_subtitle_attribute(v.get(), &where, 0, 16, 0xFFFFFFFF);
    EXPECT_FLOAT_EQ(v->subtitle_lable->frame().size.width, 640);
    EXPECT_FLOAT_EQ(v->subtitle_lable->frame().origin.y, 225);
    // A rect set-up while TV-out runs draws for the external screen: the
    // renderer already has that destination and answers "unchanged".
    const PW_RECT dst2 = rect(470, 320);
    // The answer 1 does not mean the rectangle is lost: its width of 470 is what the renderer is
    // given once TV-out ends.
    EXPECT_EQ(video_render_set_rect(v.get(), &dst2, &src, 0), 1);
    EXPECT_EQ(rendererOf(*v)->geometry().video_rect.right, 1280);

    EXPECT_EQ(video_render_setup_tvout(v.get(), 0), 0);
    driver.runUntilIdle();
    EXPECT_EQ(v->is_tvout_running, 0);
    EXPECT_FALSE(v->tv_window);
    EXPECT_EQ(v->superview(), container);
    EXPECT_EQ(container->subviews().size(), 2u);
    EXPECT_EQ(container->subviews()[1], v) << "back at index 1";
    // The view comes back at 320x480, the size of its container, and not at the 320x180 it was
    // added with.
    EXPECT_EQ(v->frame().size.width, 320);
    EXPECT_EQ(v->frame().size.height, 480);
    EXPECT_FLOAT_EQ(v->wzoom, 1.f);
    g = rendererOf(*v)->geometry();
    // 470 comes from the set-up made while TV-out was running; the 480 from before TV-out would
    // mean that call had been forgotten.
    EXPECT_EQ(g.video_rect.right, 470);
    // Attached screens are shared state that the detect call looks at, and the next test counts on
    // having just one.
    UIScreen::detachExternalScreen(screen);
}

TEST_F(VideoViewTest, TvOutWithOneScreenMovesNothing) {
    auto v = addView(CGRect{{0, 0}, {320, 180}});
    EXPECT_EQ(video_render_detect_tvout(v.get()), 0);
    // Answers 0 although nothing moved, so success has to be read from is_tvout_running and not
    // from the result.
    EXPECT_EQ(v->setup_TVout(1), 0);
    EXPECT_EQ(v->update_TVout(), 0);
    EXPECT_EQ(v->is_tvout_running, 0);
    EXPECT_FALSE(v->tv_window);
    EXPECT_EQ(v->superview(), container);
    EXPECT_FLOAT_EQ(v->wzoom, 1.f);
    // The request stays and applies to a view made once a screen is there.
    auto screen = UIScreen::attachExternalScreen(CGSize{1280, 720});
    auto later = std::make_shared<videoView>(CGRect{{0, 0}, {320, 180}});
    // The flag is already set by construction, before the view has a parent. Adding it to the
    // container then sends it on to the TV window, and org_SuperView remembers the container for
    // the way back.
    EXPECT_EQ(later->is_tvout_running, 1);
    container->addSubview(later);  // as the player screen places it
    ASSERT_TRUE(later->tv_window);
    EXPECT_EQ(later->superview(), later->tv_window);
    EXPECT_EQ(later->org_SuperView, container);
    EXPECT_EQ(later->frame().size.width, 1280);
    later->setup_TVout(0);
    EXPECT_EQ(later->is_tvout_running, 0);
    EXPECT_EQ(later->superview(), container);
    // The first view never moved, so switching it off has nothing to undo. Both views are off the
    // external screen before it is detached.
    EXPECT_EQ(v->setup_TVout(0), 0);
    UIScreen::detachExternalScreen(screen);
}

TEST(VideoSubtitleStyle, ColoursFontNamesAndScreenSize) {
    // The words are RGBA with alpha last, so 0x0000FFFF is opaque blue. Indexes run from 0 to 6;
    // one past either end gives white.
    const uint32_t colours[] = {0x010101FF, 0xFFFFFFFF, 0x7F7F7FFF, 0xFF0000FF, 0xFFFF00FF, 0x0000FFFF, 0x00FF00FF};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(video_subtitle_color(i), colours[i]) << i;
    EXPECT_EQ(video_subtitle_color(7), 0xFFFFFFFFu);
    EXPECT_EQ(video_subtitle_color(-1), 0xFFFFFFFFu);

    // The expected names are asked of UIFont at run time, so the test holds whichever fonts the
    // platform picks. Styles other than 1 and 2 give the system font.
    struct Row {
        int32_t style;
        std::string name;
    } rows[] = {
        {1, UIFont::boldSystemFontOfSize(10)->fontName()},
        {2, UIFont::italicSystemFontOfSize(10)->fontName()},
        {3, UIFont::systemFontOfSize(10)->fontName()},
        {0, UIFont::systemFontOfSize(10)->fontName()},
    };
    for (const Row& r : rows) {
        char buf[256];
        video_subtitle_font_name(r.style, buf, sizeof buf);
        EXPECT_EQ(std::string(buf), r.name);
    }
    // A short buffer is cut and terminated, never overrun.
    char small[6 + 4];
    // The array is four bytes longer than the size passed on. With size 6 the call may write five
    // characters and the terminator, so index 6 is the first guard byte and has to stay 'x'.
    std::memset(small, 'x', sizeof small);
    video_subtitle_font_name(1, small, 6);
    EXPECT_EQ(std::string(small), rows[0].name.substr(0, 5));
    EXPECT_EQ(small[6], 'x');
    // No result is checked: getting past the call with a null buffer is the test.
    video_subtitle_font_name(1, nullptr, 6);

    // This test has no fixture, so it resets the UI itself before reading the main screen.
    UIDriver::reset();
    // Seeded with an impossible size, so a call that wrote nothing could not pass.
    PW_SIZE size{-1, -1};
    video_screen_size(&size);
    const CGRect app = UIScreen::mainScreen()->applicationFrame();
    EXPECT_EQ(size.x, static_cast<int32_t>(app.size.width));
    EXPECT_EQ(size.y, static_cast<int32_t>(app.size.height));
    video_screen_size(nullptr);
}

// PNGs for a person to look at (NIMBERA_UI_SNAPSHOT_DIR): the test pattern
// with two subtitle labels, and with a picture subtitle.
TEST_F(VideoViewTest, SnapshotsWithOverlays) {
    setOutputFormat(VIDEO_PIX_FMT_YUV420P);
    auto v = addView(CGRect{{0, 0}, {320, 180}});
    const PW_RECT dst = rect(320, 180), src = rect(640, 360);
    ASSERT_EQ(video_render_set_rect(v.get(), &dst, &src, 0), 0);
    const auto& f = frames640x360();
    ASSERT_FALSE(f.yuv420p.empty());
    // Height comes before width in this call, followed by the two chroma line sizes.
    video_render_frame(v.get(), f.yuv420p.data(), static_cast<int32_t>(f.yuv420p.size()), 360, 640, 320, 320);
    // As the bridge does: the style (with the place) first, then the text.
    const PW_RECT where{10, 110, 310, 170};
    video_render_create_subtitle(v.get(), 0);
    // Effect 1 is bold and colour 4 is opaque yellow. The text call below passes no place, so the
    // labels use the one given here.
    video_render_set_subtitle_attribute(v.get(), &where, 1, 18, video_subtitle_color(4));
    video_render_subtitle_text(v.get(), "第一行字幕\\NSecond line", nullptr);
    driver.runUntilIdle();
    // The view draws the picture read back from GL under its labels.
    auto shot = UIImage::imageFromView(*v, v->bounds());
    ASSERT_TRUE(shot);
    // The sample lies mid-width and a quarter of the way down, at 45 of 180 points, clear of the
    // labels that start at 110.
    const uint32_t px = shot->pixelARGB(shot->pixelWidth() / 2, shot->pixelHeight() / 4);
    EXPECT_NE(px & 0xFFFFFF, 0xFFFFFFu) << "the picture, not the window's white";
    driver.snapshot("video_view_two_labels");

    // A picture subtitle: an opaque yellow band with a half-transparent
    // black one beside it (premultiplied RGBA).
    video_render_destroy_subtitle(v.get());
    // 120x30 pixels match the 120x30 points of picWhere, so the bands keep their proportions.
    std::vector<uint8_t> pic(120 * 30 * 4);
    for (size_t i = 0; i < pic.size(); i += 4) {
        // i / 4 is the pixel number and the remainder by 120 its column: columns 0 to 59 are
        // yellow, 60 to 119 black.
        const bool left = (i / 4) % 120 < 60;
        pic[i] = left ? 255 : 0;
        pic[i + 1] = left ? 255 : 0;
        pic[i + 2] = 0;
        pic[i + 3] = left ? 255 : 128;
    }
    const PW_RECT picWhere{100, 130, 220, 160};
    video_render_subtitle_image(v.get(), pic.data(), 120, 30, &picWhere);
    driver.snapshot("video_view_picture_subtitle");
}

// The render thread draws at 60 frames a second while the main thread sets a
// new rectangle and switches rendering off (waiting, as the player library
// does, until the render thread is idle) ten thousand times. The render
// thread never waits for the main thread, so this ends; a watchdog fails the
// test if no round completes for 60 seconds.
TEST_F(VideoViewTest, RenderThreadNeverWaitsForMainThreadE2E) {
    setOutputFormat(VIDEO_PIX_FMT_YUV420P);
    auto v = addView(CGRect{{0, 0}, {64, 36}});
    const int w = 64, h = 36;
    const PW_RECT src = rect(w, h);
    // Rounds alternate between two sizes, so from the second round on each update is a real
    // change.
    const PW_RECT dsts[2] = {rect(96, 64), rect(64, 48)};
    ASSERT_EQ(video_render_set_rect(v.get(), &dsts[0], &src, 0), 0);
    std::vector<uint8_t> frame(w * h * 3 / 2, 120);

    std::mutex m;
    std::condition_variable cv;
    // All three flags are read and written only under m. The condition variable serves both
    // directions: the end of a draw for the main thread, and the stop for the render thread.
    bool renderingOn = true, drawing = false, stop = false;
    std::atomic<uint64_t> rounds{0}, framesDrawn{0};

    std::thread render([&] {
        using clock = std::chrono::steady_clock;
        auto next = clock::now();
        std::unique_lock<std::mutex> lock(m);
        while (!stop) {
            if (renderingOn) {
                // Set before the lock is released, so the main thread cannot take the renderer for
                // idle while a draw is starting. The draw itself runs without the lock, which lets
                // rectangle changes overlap it.
                drawing = true;
                lock.unlock();
                video_render_frame(v.get(), frame.data(), static_cast<int32_t>(frame.size()), h, w, w / 2, w / 2);
                framesDrawn.fetch_add(1);
                lock.lock();
                drawing = false;
                cv.notify_all();
            }
            // The next time is counted from the schedule and not from now, so a slow frame does
            // not shift the ones after it. 16667 microseconds is about a sixtieth of a second.
            next += std::chrono::microseconds(16667);
            // Waiting gives up the mutex, so the main thread can change the flags between frames;
            // only stop ends the wait early.
            cv.wait_until(lock, next, [&] { return stop; });
        }
    });
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        uint64_t last = 0;
        auto lastChange = std::chrono::steady_clock::now();
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const uint64_t now = rounds.load();
            if (now != last) {
                last = now;
                lastChange = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastChange > std::chrono::seconds(60)) {
                std::fprintf(stderr, "deadlock: no round for 60 s after %llu rounds\n",
                             static_cast<unsigned long long>(now));
                // Aborts the process because a stuck main thread would never return to report an
                // ordinary test failure.
                std::abort();
            }
        }
    });

    for (int i = 0; i < 10000; ++i) {
        // Called without the lock and with rendering still on, so it may land in the middle of a
        // draw.
        video_render_update_rect(v.get(), &dsts[i % 2], &src);
        {
            std::unique_lock<std::mutex> lock(m);
            // Switched off before the wait: once drawing is seen false, no new draw can start
            // until the flag is set again, so the size mode below changes with the renderer idle.
            renderingOn = false;
            cv.wait(lock, [&] { return !drawing; });
        }
        // Every third round, with modes alternating: round 0 sets 0, round 3 sets 1, round 6 sets
        // 0.
        if (i % 3 == 0) video_render_set_size_mode(v.get(), i % 2);
        {
            std::lock_guard<std::mutex> lock(m);
            // No notification is needed, as the render thread looks at the flag again at its next
            // frame time.
            renderingOn = true;
        }
        rounds.fetch_add(1);
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
        cv.notify_all();
    }
    render.join();
    // Set only after the join, so the watchdog also catches a render thread that fails to end.
    done = true;
    watchdog.join();
    EXPECT_EQ(rounds.load(), 10000u);
    // Guards against a pass in which the render thread never drew and nothing was really tested.
    EXPECT_GT(framesDrawn.load(), 0u);
    // The last round, 9999, is odd and so leaves dsts[1] in force, with a right edge of 64.
    EXPECT_EQ(rendererOf(*v)->geometry().video_rect.right, dsts[1].right);
}
