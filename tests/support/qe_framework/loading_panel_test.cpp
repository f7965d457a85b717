// The loading panel (QEActivityIndicatorView), the loading overlay of views,
// the go-top button and the loading animations, under the virtual clock.
// With NIMBERA_UI_SNAPSHOT_DIR set, the panel is written as PNGs
// (qe-loading-panel-*.png) for a person to look at.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qe_framework/QEActivityIndicatorView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "qe_framework/QEGIFImageView.h"
#include "qe_framework/QEGoTopButton.h"
#include "qe_framework/UIView_QEUI.h"
#include "ui/CGContext.h"
#include "ui/NSBundle.h"
#include "ui/UIActivityIndicatorView.h"
#include "ui/UIButton.h"
#include "ui/UIFont.h"
#include "ui/UILabel.h"
#include "ui/UIScrollView.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

// The suite drives the loading overlay, its panel, the GIF animations and the go-top button inside
// one small screen that SetUp builds anew for each test. A test shows a view on `page`, moves time
// with `driver.advance` and then checks frames, alpha, superview and touch state, so fades and
// time-outs end only when the test lets them. Image names come from the framework configuration,
// which outlives a test: SetUp saves and replaces them, and TearDown puts them back. Expected
// geometry is worked out from the 320 x 460 page and from text measured with the panel's own font
// size.
const std::string kResources = std::string(NIMBERA_SOURCE_DIR) + "/support/qe_framework/resources";

// Target of the page's button. The count shows whether a touch got through to the button or was
// stopped by a frozen page.
struct Taps : NSObject {
    int count = 0;
    void tapped() { ++count; }
};

struct TimeoutLog : QEActivityIndicatorDelegate {
    std::vector<double> timeouts;
    std::vector<bool> stillInView;
    void activityIndicator(QEActivityIndicatorView* indicator, double loadingTimeout) override {
        // The delegate gets the time-out it was armed with, so the log can be compared with the
        // value passed to the show call.
        timeouts.push_back(loadingTimeout);
        // The superview is sampled inside the callback, because the panel may already be detached
        // by the time the test can look.
        stillInView.push_back(indicator->superview() != nullptr);
    }
};

class LoadingPanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        // The bundle path has to be set before anything loads an image, since the names below are
        // looked up in that directory.
        NSBundle::setMainBundlePath(kResources);
        auto config = QEFramework::getConfig();
        // The configuration is shared by the whole process. Without these copies, a test that
        // changes a name, as the GIF test does, would change the images of later tests.
        savedWhite_ = config->imgLoadingAnimateWhite;
        savedGray_ = config->imgLoadingAnimateGray;
        savedGoTop_ = config->imgBtnGoTop;
        config->imgLoadingAnimateWhite = "qe_loading_white";
        config->imgLoadingAnimateGray = "qe_loading_gray";
        config->imgBtnGoTop = "qe_btn_gotop";
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setBackgroundColor(UIColor::whiteColor());
        window->makeKeyAndVisible();
        // The page starts 20 below the window's top, but overlays are placed in its own
        // coordinates, where the centre is (320 / 2, 460 / 2) = (160, 230).
        page = std::make_shared<UIView>(CGRectMake(0, 20, 320, 460));
        page->setBackgroundColor(UIColor::colorWithRGB(0xE8EEF4));
        window->addSubview(page);
        button = std::make_shared<UIButton>(UIButtonTypeRoundedRect, CGRectMake(110, 300, 100, 40));
        button->setTitle("刷新", UIControlStateNormal);
        taps = std::make_shared<Taps>();
        button->addTarget(taps, &Taps::tapped, UIControlEventTouchUpInside);
        page->addSubview(button);
        auto title = std::make_shared<UILabel>(CGRectMake(20, 40, 280, 30));
        title->setText("离线空间 · 12 个文件");
        title->setBackgroundColor(nullptr);
        page->addSubview(title);
        // Settles the work that building the screen has queued, so a test's first `advance`
        // measures only what the test started.
        driver.runUntilIdle();
    }
    void TearDown() override {
        auto config = QEFramework::getConfig();
        config->imgLoadingAnimateWhite = savedWhite_;
        config->imgLoadingAnimateGray = savedGray_;
        config->imgBtnGoTop = savedGoTop_;
        NSBundle::setMainBundlePath("");
        UIDriver::reset();
    }
    // Counts tagged views in the whole subtree, the root included, so a second overlay is found
    // even when it is nested deeper than the page's direct children.
    static int overlays(const UIView& view) {
        int n = view.tag() == kQELoadingViewTag ? 1 : 0;
        for (const auto& sub : view.subviews()) n += overlays(*sub);
        return n;
    }
    // Uses the font size the configuration gives the panel, so expected widths follow the real
    // font metrics instead of fixed numbers.
    static CGFloat measured(const std::string& text) {
        TextStyle style;
        style.font = UIFont::systemFontOfSize(QEFramework::getConfig()->QEVC().fQEActivityIndicatorViewFontSize);
        style.numberOfLines = 1;
        return UITextMeasure(text, 0, style).width;
    }

    // Declared first, so it is built before the views and destroyed after them. TearDown runs
    // while all of these members are still alive.
    UIDriver driver;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<UIView> page;
    std::shared_ptr<UIButton> button;
    std::shared_ptr<Taps> taps;

  private:
    std::string savedWhite_, savedGray_, savedGoTop_;
};

TEST_F(LoadingPanelTest, ShowingTwiceKeepsOneOverlayWithTheSecondText) {
    auto first = qe_showLoadingViewWithText(page.get(), std::string("正在加载"));
    ASSERT_NE(first, nullptr);
    auto second = qe_showLoadingViewWithText(page.get(), std::string("正在删除"));
    // The same object comes back, so pointers kept from the first call stay valid and a single
    // hide is enough for both calls.
    EXPECT_EQ(second, first);
    EXPECT_EQ(overlays(*page), 1);
    EXPECT_EQ(second->text(), std::optional<std::string>("正在删除"));
    EXPECT_EQ(second->textLabel()->text(), "正在删除") << "the panel shows the new text";
    EXPECT_EQ(qe_showLoadingView(nullptr), nullptr);

    qe_hideLoadingView(page.get());
    // Hiding fades the overlay out, and it leaves the page only when the fade ends. Counting
    // straight after the hide call could still find it.
    driver.advance(0.3);
    EXPECT_EQ(overlays(*page), 0);
    qe_hideLoadingView(page.get());  // nothing to hide
    qe_hideLoadingView(nullptr);
}

TEST_F(LoadingPanelTest, OverlayWidthFollowsTheText) {
    const std::string medium = "Loading your files now";
    const std::string longText = "Loading every file of the offline space, which may take a while on a slow network";
    // These checks pin each sample to its branch: at 80 or more, the text plus 20 reaches the
    // minimum width of 100, and the cap is 320 - 40 = 280. If the font changes, the test stops
    // here instead of checking the wrong rule.
    ASSERT_GE(measured(medium), 80);
    ASSERT_LT(measured(medium) + 20, 280);
    ASSERT_GT(measured(longText) + 20, 280);
    const struct {
        const char* what;
        std::optional<std::string> text;
        CGFloat width;
    } rows[] = {
        {"no text", std::nullopt, 100},
        {"empty", std::string(), 100},
        {"short", std::string("加载中"), 100},
        {"measured", medium, measured(medium) + 20},
        {"capped at the shorter side less 40", longText, 280},
    };
    for (const auto& r : rows) {
        auto overlay = qe_showLoadingViewWithText(page.get(), r.text);
        ASSERT_NE(overlay, nullptr) << r.what;
        EXPECT_EQ(overlay->frame().size, CGSizeMake(r.width, 100)) << r.what;
        // The overlay stays centred whatever its width: 100 wide puts its left edge at 110, 280
        // wide at 20.
        EXPECT_EQ(overlay->center(), CGPointMake(160, 230)) << r.what;
        EXPECT_EQ(overlay->backgroundAlpha(), 0.5f);
        // With the configured GIF present the overlay carries an animated image view. The cast
        // would give null for the platform spinner.
        auto gif = std::dynamic_pointer_cast<QEGIFImageView>(overlay->loadingView());
        ASSERT_NE(gif, nullptr) << r.what;
        EXPECT_EQ(gif->frame().size, CGSizeMake(42, 42));
        // Showing on a page that still has an overlay would reuse it, so each row removes its own
        // to make the next one start fresh.
        overlay->removeFromSuperview();
    }
}

TEST_F(LoadingPanelTest, OverlayOnAScrollViewSitsInTheVisibleArea) {
    auto scroll = std::make_shared<UIScrollView>(CGRectMake(0, 0, 320, 400));
    scroll->setContentSize(CGSizeMake(320, 3000));
    page->addSubview(scroll);
    scroll->setContentOffset(CGPointMake(0, 1000));
    auto overlay = qe_showLoadingView(scroll.get());
    ASSERT_NE(overlay, nullptr);
    // The visible area runs from y 1000 to 1400, so its centre is 1200 and a 100 high overlay
    // starts at 1150. Across, (320 - 100) / 2 = 110. Ignoring the offset would put it at y 150,
    // out of sight.
    EXPECT_EQ(overlay->frame(), CGRectMake(110, 1150, 100, 100));
}

TEST_F(LoadingPanelTest, FrozenPanelBlocksTapsUntilItStops) {
    // Tapping once before the overlay appears proves that the button works, so the unchanged count
    // further down can only come from the freeze.
    ASSERT_TRUE(driver.tap(button));
    EXPECT_EQ(taps->count, 1);
    auto overlay = qe_showLoadingViewWithText(page.get(), std::string("请稍候"));
    driver.advance(0.3);
    EXPECT_TRUE(overlay->frozen());
    // The freeze works by switching off interaction on the superview, which covers everything
    // inside the page and not just the area under the panel.
    EXPECT_FALSE(page->isUserInteractionEnabled());
    CGPoint centre{};
    EXPECT_NE(UIDriver::whyNotTappable(button.get(), &centre), "");
    // `driver.tap` is meant for views that can be tapped, so a raw touch at the button's centre is
    // sent instead, as a finger would do.
    driver.tapAt(centre);
    EXPECT_EQ(taps->count, 1) << "the tap reached nothing";

    overlay->stop();
    EXPECT_TRUE(page->isUserInteractionEnabled()) << "touches come back before the fade-out";
    driver.advance(0.3);
    EXPECT_EQ(overlay->superview(), nullptr);
    // The fade lowers alpha, and it must be back at 1 after removal, or the same panel would be
    // invisible when shown again.
    EXPECT_EQ(overlay->alpha(), 1);
    ASSERT_TRUE(driver.tap(button));
    EXPECT_EQ(taps->count, 2);
}

// The timeline is 1.9 s with the panel still up, 2.1 s with the 2.0 s time-out fired, 2.4 s with
// the fade finished, and then 10 s more to show that the timer does not repeat.
TEST_F(LoadingPanelTest, TimeOutRemovesThePanelThenTellsTheDelegateOnce) {
    auto log = std::make_shared<TimeoutLog>();
    auto overlay = qe_showLoadingViewWithTarget(page.get(), log, 2.0, std::string("连接中"));
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->timeoutPending());
    driver.advance(1.9);
    EXPECT_NE(overlay->superview(), nullptr);
    EXPECT_TRUE(log->timeouts.empty());
    driver.advance(0.2);
    EXPECT_EQ(log->timeouts, std::vector<double>{2.0});
    // Touches are already back at 2.1 s, without waiting for the fade that the next step runs out.
    EXPECT_TRUE(page->isUserInteractionEnabled());
    driver.advance(0.3);
    EXPECT_EQ(overlay->superview(), nullptr);
    driver.advance(10);
    EXPECT_EQ(log->timeouts.size(), 1u);

    // Without a delegate only the panel goes away.
    auto quiet = qe_showLoadingViewWithTarget(page.get(), nullptr, 1.0);
    // 1.4 s covers the 1.0 s time-out and the 0.3 s that the other tests allow for the fade, with
    // a little to spare.
    driver.advance(1.4);
    EXPECT_EQ(quiet->superview(), nullptr);
}

TEST_F(LoadingPanelTest, TimeOutZeroOrBelowArmsNothing) {
    // Zero is the boundary and -3 a value below it. Neither may fire at once or later, which is
    // why a full minute passes before the checks.
    for (double timeout : {0.0, -3.0}) {
        auto log = std::make_shared<TimeoutLog>();
        auto overlay = qe_showLoadingViewWithTarget(page.get(), log, timeout);
        EXPECT_FALSE(overlay->timeoutPending()) << timeout;
        driver.advance(60);
        EXPECT_NE(overlay->superview(), nullptr) << timeout;
        EXPECT_TRUE(log->timeouts.empty());
        // The overlay has to be gone before the next value is tried, or the second show would get
        // the first one back.
        qe_hideLoadingView(page.get());
        driver.advance(0.3);
    }
}

TEST_F(LoadingPanelTest, IndicatorLaysOutSpinnerAndText) {
    struct Row {
        const char* what;
        long style;
        std::optional<std::string> text;
        UIActivityIndicatorViewStyle spinner;
    };
    // Style 1 is the dark plate and takes the white spinner, style 0 the light plate with the gray
    // one. Both rows also show that missing and empty text lay out alike.
    const Row rows[] = {
        {"dark, no text", 1, std::nullopt, UIActivityIndicatorViewStyleWhite},
        {"light, empty text", 0, std::string(), UIActivityIndicatorViewStyleGray},
    };
    for (const Row& r : rows) {
        auto panel = std::make_shared<QEActivityIndicatorView>();
        EXPECT_EQ(panel->backgroundRadius(), 10);
        EXPECT_EQ(panel->backgroundAlpha(), 0.5f);
        EXPECT_TRUE(panel->transitionEnabled());
        panel->setFrame(CGRectMake(0, 0, 120, 100));
        panel->setStyle(r.style);
        panel->setText(r.text);
        page->addSubview(panel);
        panel->start();
        auto spinner = std::dynamic_pointer_cast<UIActivityIndicatorView>(panel->loadingView());
        ASSERT_NE(spinner, nullptr) << r.what;
        EXPECT_EQ(spinner->activityIndicatorViewStyle(), r.spinner) << r.what;
        EXPECT_TRUE(spinner->isAnimating()) << r.what;
        // With no text to make room for, the spinner sits at the middle of the 120 x 100 panel.
        EXPECT_EQ(spinner->center(), CGPointMake(60, 50)) << r.what;
        driver.advance(0.3);
        EXPECT_EQ(panel->alpha(), 1);
        // Switched off only now, so the start above still ran its transition. The removal can then
        // be checked without moving the clock.
        panel->setTransitionEnabled(false);
        panel->stop();
        EXPECT_EQ(panel->superview(), nullptr) << "removed at once without transitions";
    }

    // A text wider than the shorter screen side less 60 gets x 5 and W - 20.
    const std::string wide = "A line of text that is much wider than the screen allows for one line";
    // The limit is 320 - 60 = 260. The check makes sure the sample is really past it, so the wide
    // layout is the one being tested.
    ASSERT_GT(measured(wide) + 60, 320);
    auto panel = std::make_shared<QEActivityIndicatorView>();
    panel->setFrame(CGRectMake(0, 0, 200, 100));
    panel->setText(wide);
    auto spinner = std::make_shared<UIView>(CGRectMake(0, 0, 30, 30));
    // Set after the text, so the frames read below come from a layout that knows both the spinner
    // and the label.
    panel->setLoadingView(spinner);
    const CGFloat th = panel->textLabel()->frame().size.height;
    // The label ends 12 above the panel's bottom and the spinner moves up by half the text height.
    // With a text height of 16, for example, the label starts at y 72 and the spinner's centre is
    // at y 42.
    EXPECT_EQ(panel->textLabel()->frame(), CGRectMake(5, 100 - th - 12, 180, th));
    EXPECT_EQ(spinner->center(), CGPointMake(100, 50 - th / 2));
    panel->setText(std::string("短"));
    // The same spinner is handed in again so that the panel is laid out with the short text before
    // the label is read. A short text gets the full width of 200 from x 0.
    panel->setLoadingView(spinner);
    EXPECT_EQ(panel->textLabel()->frame().origin.x, 0);
    EXPECT_EQ(panel->textLabel()->frame().size.width, 200);

    // Frozen before it has a superview only stores the flag.
    auto early = std::make_shared<QEActivityIndicatorView>();
    early->setFrozen(true);
    page->addSubview(early);
    EXPECT_TRUE(page->isUserInteractionEnabled());
    // The early freeze left the page enabled, so interaction is switched off by hand. Otherwise
    // the check after `stop` would pass even if `stop` did nothing.
    page->setUserInteractionEnabled(false);
    early->stop();
    EXPECT_TRUE(page->isUserInteractionEnabled()) << "stop re-enables the superview it has by then";
}

TEST_F(LoadingPanelTest, LoadingAnimationsPlayTheGifTwiceAsFast) {
    // Both factories are run through the same checks, since the white and the gray file have to
    // agree in frame count and speed.
    for (auto make : {&QECommonKits::createWhiteLoadingAniImageView, &QECommonKits::createGrayLoadingAniImageView}) {
        std::shared_ptr<QEGIFImageView> gif = make();
        ASSERT_NE(gif, nullptr);
        ASSERT_TRUE(gif->hasFrames());
        EXPECT_EQ(gif->speedRate(), 2.0);
        EXPECT_EQ(gif->animationImages().size(), 12u);
        EXPECT_GT(gif->fileDuration(), 0);
        // A speed rate of 2 halves the time for one round: a file lasting 1.2 s would play in 0.6
        // s.
        EXPECT_DOUBLE_EQ(gif->animationDuration(), gif->fileDuration() / 2);
        EXPECT_TRUE(gif->isAnimating());
        window->addSubview(gif);
        auto before = gif->displayedImage();
        // A quarter of a round, or 3 of the 12 frames, is far enough to reach another image and
        // too short to come back to the first.
        driver.advance(gif->animationDuration() / 12 * 3);
        EXPECT_NE(gif->displayedImage(), before) << "the frames move on the run loop's clock";
        gif->removeFromSuperview();
    }
    // An unknown name still gives a view, only without frames. Callers therefore have to ask
    // `hasFrames` and not test for null, as the overlay's fallback shows.
    QEFramework::getConfig()->imgLoadingAnimateWhite = "missing";
    auto none = QECommonKits::createWhiteLoadingAniImageView();
    ASSERT_NE(none, nullptr);
    EXPECT_FALSE(none->hasFrames());
    auto overlay = qe_showLoadingView(page.get());
    EXPECT_NE(std::dynamic_pointer_cast<UIActivityIndicatorView>(overlay->loadingView()), nullptr)
        << "without the animation the platform spinner stands in";
    QEFramework::getConfig()->imgLoadingAnimateWhite = "";
    auto first = QECommonKits::createWhiteLoadingAniImageView();
    EXPECT_EQ(first->gifPath(), kResources + "/qe_loading_gray.gif") << "no name: the bundle's first GIF";
}

TEST_F(LoadingPanelTest, GoTopButtonShowsBelowTheTopAndScrollsBack) {
    auto scroll = std::make_shared<UIScrollView>(CGRectMake(0, 0, 320, 400));
    scroll->setContentSize(CGSizeMake(320, 3000));
    page->addSubview(scroll);
    auto goTop = std::make_shared<QEGoTopButton>(CGRectMake(260, 340, 40, 40));
    page->addSubview(goTop);
    EXPECT_TRUE(goTop->isHidden());
    EXPECT_EQ(goTop->alpha(), 0.5);
    EXPECT_NE(goTop->imageForState(UIControlStateNormal), nullptr) << "the skin's image";

    const struct {
        CGFloat offset;
        bool hidden;
    } rows[] = {{0, true}, {-5, true}, {1, false}, {800, false}};
    for (const auto& r : rows) {
        scroll->setContentOffset(CGPointMake(0, r.offset));
        // Setting the scroller has to bring the button up to date at once, without waiting for the
        // next scroll event. The callback must then reach the same answer.
        goTop->setScroller(scroll);
        EXPECT_EQ(goTop->isHidden(), r.hidden) << r.offset;
        goTop->scrollViewDidScroll(scroll.get());
        EXPECT_EQ(goTop->isHidden(), r.hidden) << r.offset;
    }
    // The last row left the button visible at offset 800. The other scroll view is at offset 0, so
    // obeying it would hide the button and fail the check.
    auto other = std::make_shared<UIScrollView>(CGRectMake(0, 0, 10, 10));
    goTop->scrollViewDidScroll(other.get());
    EXPECT_FALSE(goTop->isHidden()) << "another scroll view is ignored";

    ASSERT_TRUE(driver.tap(goTop));
    // Gives the scroll from 800 back to the top time to finish before the offset is read.
    driver.advance(0.4);
    EXPECT_EQ(scroll->contentOffset(), CGPointMake(0, 0));

    auto lone = std::make_shared<QEGoTopButton>(CGRectMake(10, 340, 40, 40));
    page->addSubview(lone);
    // A new button starts hidden, and a hidden view cannot be tapped, so it is shown by hand to
    // get the tap through.
    lone->setHidden(false);
    ASSERT_TRUE(driver.tap(lone)) << "a tap without a scroller does nothing";
}

TEST_F(LoadingPanelTest, SnapshotsOfThePanel) {
    struct Shot {
        const char* name;
        long style;
        std::optional<std::string> text;
    };
    const Shot shots[] = {
        {"qe-loading-panel-dark-text", 1, std::string("正在加载离线空间…")},
        {"qe-loading-panel-dark", 1, std::nullopt},
        {"qe-loading-panel-light-text", 0, std::string("Loading files")},
    };
    for (const Shot& s : shots) {
        // The light plate is meant for dark pages.
        page->setBackgroundColor(UIColor::colorWithRGB(s.style == 1 ? 0xE8EEF4 : 0x2A3440));
        auto overlay = qe_showLoadingViewWithText(page.get(), s.text);
        // The style is set after showing, so the loading view chosen for the overlay stays as it
        // was. The light shot therefore swaps in the gray animation itself.
        overlay->setStyle(s.style);
        if (s.style != 1) overlay->setLoadingView(QECommonKits::createGrayLoadingAniImageView());
        overlay->loadingView()->setFrame(CGRectMake(0, 0, 42, 42));
        // Setting the same view again makes the panel place it anew after its frame was reset to
        // the origin.
        overlay->setLoadingView(overlay->loadingView());
        overlay->setNeedsDisplay();
        // Lets the fade-in end, since a snapshot taken earlier would show a half transparent
        // panel.
        driver.advance(0.3);
        EXPECT_EQ(overlay->alpha(), 1);
        driver.snapshot(s.name);
        // Without the transition `stop` removes the panel at once, so the next shot gets a new
        // overlay instead of this restyled one.
        overlay->setTransitionEnabled(false);
        overlay->stop();
        driver.runUntilIdle();
    }
}

}  // namespace
