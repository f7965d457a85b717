// Windows: levels, visibility and the key window with its notifications;
// screens; the passes that lay out and draw.
#include <gtest/gtest-spi.h>

#include "platform/notification_center.h"
#include "ui/UIHost.h"
#include "ui/UIKeyInput.h"
#include "ui_test_support.h"

namespace {

// Records the four window notifications as pairs of window and short name, in the order they are
// posted. The callbacks keep the raw pointer to the vector, so the vector must outlive this
// object: declare the log first, then the observer.
class WindowLog {
  public:
    explicit WindowLog(std::vector<std::pair<const UIWindow*, std::string>>* entries) {
        auto& center = NSNotificationCenter::defaultCenter();
        for (const char* name : {UIWindowDidBecomeVisibleNotification, UIWindowDidBecomeHiddenNotification,
                                 UIWindowDidBecomeKeyNotification, UIWindowDidResignKeyNotification}) {
            center.addObserver(
                this,
                [entries](const NSNotification& n) {
                    std::string short_name = n.name();
                    // For example, UIWindowDidBecomeKeyNotification has 32 characters: dropping 8
                    // at the front and 12 at the back leaves the 12 of DidBecomeKey.
                    short_name = short_name.substr(8, short_name.size() - 8 - 12);  // "UIWindow…Notification"
                    entries->emplace_back(static_cast<const UIWindow*>(n.object()), short_name);
                },
                name);
        }
    }
    ~WindowLog() { NSNotificationCenter::defaultCenter().removeObserver(this); }
};

TEST_F(UITest, WindowLevelsOrderTheScreenAndTheKeyStatePassesBack) {
    std::vector<std::pair<const UIWindow*, std::string>> log;
    WindowLog observer(&log);
    auto alert = std::make_shared<UIWindow>();
    alert->setWindowLevel(UIWindowLevelAlert);
    auto status = std::make_shared<UIWindow>();
    status->setWindowLevel(UIWindowLevelStatusBar);
    auto second = std::make_shared<UIWindow>();
    EXPECT_TRUE(alert->isHidden()) << "windows start hidden";

    // The alert window becomes visible first, then the old key window resigns, and only then does
    // the new one become key. The other two are shown with setHidden and so leave the key state
    // alone.
    alert->makeKeyAndVisible();
    status->setHidden(false);
    second->setHidden(false);
    using Row = std::pair<const UIWindow*, std::string>;
    EXPECT_EQ(log, (std::vector<Row>{{alert.get(), "DidBecomeVisible"},
                                     {window.get(), "DidResignKey"},
                                     {alert.get(), "DidBecomeKey"},
                                     {status.get(), "DidBecomeVisible"},
                                     {second.get(), "DidBecomeVisible"}}));
    EXPECT_EQ(UIScreen::mainScreen()->windows(),
              (std::vector<std::shared_ptr<UIWindow>>{window, second, status, alert}))
        << "back to front: by level, the last shown on top of its level";
    EXPECT_TRUE(alert->isKeyWindow());
    EXPECT_EQ(UIWindow::keyWindow(), alert.get());
    EXPECT_TRUE(driver.tapAt(CGPointMake(10, 10)));

    log.clear();
    // second is visible too but was never key, so the state goes back to window. The alert window
    // reports that it is hidden before it reports the loss of the key state.
    alert->setHidden(true);
    EXPECT_EQ(log,
              (std::vector<Row>{
                  {alert.get(), "DidBecomeHidden"}, {alert.get(), "DidResignKey"}, {window.get(), "DidBecomeKey"}}))
        << "the window that was key before takes it back";
    EXPECT_EQ(UIWindow::keyWindow(), window.get());

    log.clear();
    second->makeKeyWindow();
    second->makeKeyWindow();
    EXPECT_EQ(log, (std::vector<Row>{{window.get(), "DidResignKey"}, {second.get(), "DidBecomeKey"}})) << "once only";
    status->setWindowLevel(UIWindowLevelNormal - 1);
    EXPECT_EQ(UIScreen::mainScreen()->windows().front(), status) << "a new level reorders the screen";
}

TEST_F(UITest, AVisibleWindowIsHeldByItsScreenUntilHidden) {
    std::weak_ptr<UIWindow> weak;
    {
        auto w = std::make_shared<UIWindow>();
        w->setHidden(false);
        weak = w;
    }
    // The local pointer is gone here, so only the screen keeps the window alive. This is an ASSERT
    // because the next line dereferences the locked pointer.
    ASSERT_FALSE(weak.expired());
    // The temporary from lock() keeps the window alive while setHidden makes the screen let go. It
    // is destroyed at the end of the statement, and the window with it.
    weak.lock()->setHidden(true);
    EXPECT_TRUE(weak.expired());
}

TEST_F(UITest, ScreensAndAnExternalScreen) {
    auto main = UIScreen::mainScreen();
    EXPECT_EQ(main->bounds(), CGRectMake(0, 0, 320, 480));
    EXPECT_EQ(main->scale(), 2);
    UIScreen::configureMainScreen(CGSizeMake(320, 568), 2);
    EXPECT_EQ(UIScreen::mainScreen()->bounds().size.height, 568);
    std::vector<std::string> seen;
    // The address of seen serves as the key for both registrations. The callbacks refer to that
    // local vector, so they have to be removed before the test returns.
    NSNotificationCenter::defaultCenter().addObserver(
        &seen, [&](const NSNotification& n) { seen.push_back(n.name()); }, UIScreenDidConnectNotification);
    NSNotificationCenter::defaultCenter().addObserver(
        &seen, [&](const NSNotification& n) { seen.push_back(n.name()); }, UIScreenDidDisconnectNotification);
    auto tv = UIScreen::attachExternalScreen();
    EXPECT_EQ(tv->bounds(), CGRectMake(0, 0, 1280, 720));
    EXPECT_EQ(UIScreen::screens().size(), 2u);
    auto host = std::make_shared<UINullHost>();
    host->drawsFrames = true;
    UIHost::setCurrent(host);
    auto big = std::make_shared<UIWindow>(tv->bounds());
    big->setScreen(tv);
    big->setHidden(false);
    driver.runUntilIdle();
    EXPECT_EQ(tv->windows().size(), 1u);
    EXPECT_GE(tv->drawCount(), 1u) << "the external screen is drawn too";
    UIHost::setCurrent(nullptr);
    big->setHidden(true);
    UIScreen::detachExternalScreen(tv);
    EXPECT_EQ(UIScreen::screens().size(), 1u);
    EXPECT_EQ(seen, (std::vector<std::string>{UIScreenDidConnectNotification, UIScreenDidDisconnectNotification}));
    NSNotificationCenter::defaultCenter().removeObserver(&seen);
}

TEST_F(UITest, APassDrawsOnlyWhenSomethingChangedAndPresentsToTheHost) {
    auto host = std::make_shared<UINullHost>();
    host->drawsFrames = true;
    UIHost::setCurrent(host);
    class Counting : public UIView {
      public:
        using UIView::UIView;
        void drawRect(CGRect) override { ++draws; }
        int draws = 0;
    };
    auto v = std::make_shared<Counting>(CGRectMake(0, 0, 10, 10));
    window->addSubview(v);
    driver.runUntilIdle();
    EXPECT_EQ(v->draws, 1);
    EXPECT_FALSE(v->needsDisplay());
    // Taken as the baseline once the first pass is done. Neither another idle run nor advancing
    // the driver by a second may raise it; a single setNeedsDisplay then adds exactly one frame
    // and one drawRect call.
    const uint64_t frames = UIScreen::mainScreen()->drawCount();
    EXPECT_GE(host->presents, 1u);
    driver.runUntilIdle();
    driver.advance(1.0);
    EXPECT_EQ(UIScreen::mainScreen()->drawCount(), frames) << "nothing changed, nothing drawn";
    v->setNeedsDisplay();
    EXPECT_TRUE(v->needsDisplay());
    driver.runUntilIdle();
    EXPECT_EQ(v->draws, 2);
    EXPECT_EQ(UIScreen::mainScreen()->drawCount(), frames + 1);
    std::optional<double> next = RunLoop::main().nextFireTime();
    EXPECT_FALSE(next.has_value()) << "an idle screen asks for no pass";
    UIHost::setCurrent(nullptr);
}

// Each row breaks one condition for a tap, expects the driver to report it, and then restores the
// scene, since the rows share the button, the cover and the window.
TEST_F(UITest, DriverTapFailsWhenAPersonCouldNotTap) {
    auto button = view(100, 100, 80, 40);
    window->addSubview(button);
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::function<void()> undo;
        const char* message;
    };
    auto cover = view(90, 90, 200, 200);
    const Case cases[] = {
        {"hidden", [&] { button->setHidden(true); }, [&] { button->setHidden(false); }, "is hidden"},
        {"off screen", [&] { button->setFrame(CGRectMake(400, 100, 80, 40)); },
         [&] { button->setFrame(CGRectMake(100, 100, 80, 40)); }, "is off screen"},
        {"covered", [&] { window->addSubview(cover); }, [&] { cover->removeFromSuperview(); },
         "is covered at its centre"},
        {"not in a window", [&] { button->removeFromSuperview(); }, [&] { window->addSubview(button); },
         "is not in a window"},
        {"in a hidden window", [&] { window->setHidden(true); }, [&] { window->makeKeyAndVisible(); }, "hidden window"},
        {"in a view that takes no touches",
         [&] {
             cover->setFrame(CGRectMake(0, 0, 320, 480));
             cover->setUserInteractionEnabled(false);
             window->addSubview(cover);
             // The button moves into a cover that takes no touches itself, so hit testing does not
             // reach the button although nothing lies over it.
             cover->addSubview(button);
         },
         [&] {
             // The button goes back first: removing the cover while it still held the button would
             // take both out of the window.
             window->addSubview(button);
             cover->removeFromSuperview();
             cover->setUserInteractionEnabled(true);
         },
         "that takes no touches"},
    };
    for (const Case& c : cases) {
        c.setup();
        SCOPED_TRACE(c.what);
        // Passes only if the tap causes exactly one non-fatal failure whose message contains the
        // given text, so a tap that succeeds fails the test.
        EXPECT_NONFATAL_FAILURE(driver.tap(button), c.message);
        c.undo();
    }
    EXPECT_NONFATAL_FAILURE(driver.tap("Nowhere"), "no visible view shows \"Nowhere\"");
    button->setAccessibilityLabel("OK");
    EXPECT_EQ(UIDriver::findText("OK"), button.get());
    EXPECT_TRUE(driver.tap("OK"));
}

}  // namespace

namespace {

// A minimal text input: what the keyboard sends, with a veto on digits.
class Field : public UIView, public UIKeyInput {
  public:
    using UIView::UIView;
    bool canBecomeFirstResponder() const override { return true; }
    bool hasText() const override { return !text.empty(); }
    void insertText(const std::string& t) override {
        // The veto looks at texts of one character, so "a1" sent in one piece would go in whole.
        // This is what lets the test tell whether the driver sends characters singly.
        if (t.size() == 1 && t[0] >= '0' && t[0] <= '9') return;
        text += t;
    }
    // An emoji of four bytes loses its three continuation bytes (binary 10xxxxxx) in the loop and
    // its lead byte in the line after it. For ASCII the loop removes nothing, and on an empty text
    // both checks stop before back() is called.
    void deleteBackward() override {
        // Drops the last UTF-8 character.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xc0) == 0x80) text.pop_back();
        if (!text.empty()) text.pop_back();
    }
    std::string text;
};

TEST_F(UITest, DriverTypesIntoTheFirstResponderOneCharacterAtATime) {
    auto field = std::make_shared<Field>(CGRectMake(0, 0, 100, 30));
    window->addSubview(field);
    EXPECT_NONFATAL_FAILURE(driver.type("abc"), "no text input is first responder");
    ASSERT_TRUE(field->becomeFirstResponder());
    // The digit is dropped by the field and the backspace goes to deleteBackward, which removes
    // the whole emoji. The newline is inserted like other text.
    EXPECT_TRUE(driver.type("a1b中文😀\bc\n"));
    EXPECT_EQ(field->text, "ab中文c\n") << "each character went through insertText, the digit was vetoed";
}

}  // namespace
