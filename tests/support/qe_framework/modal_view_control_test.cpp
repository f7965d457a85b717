// The modal view control: presentations numbered from 1, the back button's
// dismissal, custom dismissal that waits for the presented screen, dismissal
// of everything; and the two navigation factories it uses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/app_environment.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "qe_framework/QEModalViewControl.h"
#include "qe_framework/QENavigationBar.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UIViewController.h"
#include "ui/UIWindow.h"
#include "ui/NSBundle.h"
#include "ui_testing/UIDriver.h"

namespace {

// A presented screen that dismisses itself when its callback comes.
class SelfDismissing : public UIViewController {
  public:
    // Makes `onBack` reachable under the name "onBack:", which is how the tests pass the callback
    // to the presentation call. Names not found here are left to the base class table. The table
    // is static, so it is built once and shared by all instances.
    const SelectorTable& selectorTable() const override {
        static const SelectorTable table =
            SelectorTable(&UIViewController::selectorTable()).method("onBack:", &SelfDismissing::onBack);
        return table;
    }
    void onBack(const Value&) {
        ++callbacks;
        // With the flag off the screen only counts the call and stays up, which lets a test
        // dismiss it later in a separate step.
        if (dismissAtOnce) QECommonKits::dismissModalViewController(self.lock());
    }
    int callbacks = 0;
    bool dismissAtOnce = false;
    // Weak, because an owning pointer to itself would keep the screen alive for good. A test must
    // set it after `make_shared`, or `lock` gives null and the dismissal has no screen to work on.
    std::weak_ptr<UIViewController> self;
};

class ModalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        NSBundle::setMainBundlePath(std::string(NIMBERA_SOURCE_DIR) + "/support/qe_framework/resources");
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        root = std::make_shared<UIViewController>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        auto framework = QEFramework::getObj();
        // The window is handed over with its root screen already in place, since presentations
        // without a parent go to that root.
        framework->setWindow(window);
        framework->initPropertyOfType(3);
        // `vc` is a copy, so the changed sizes take effect only once `setQEVC` writes them back.
        tagSQEValueConfig vc = framework->config()->QEVC();
        vc.fNaviBtnDefHeight = 30;
        vc.fNaviBackBtnLeftCap = 15;
        vc.fNaviBackBtnMaxWidth = 80;
        framework->config()->setQEVC(vc);
        driver.runUntilIdle();
    }
    void TearDown() override {
        UIDriver::reset();
        // Clears what the framework keeps between tests. Presentation numbers would otherwise
        // carry on, and the test that expects "1" would depend on the order of the tests.
        resetAppEnvironment();
        NSBundle::setMainBundlePath("");
    }
    // Declared first, so the environment exists before the window and the screens and is destroyed
    // after them.
    AppEnvironment env;
    UIDriver driver;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<UIViewController> root;
};

TEST_F(ModalTest, FactoriesMakeTheControllerAndTheBackButton) {
    auto nav = QENavigationBar::createControllerForMe();
    ASSERT_NE(nav, nullptr);
    // The cast tells the two bars apart: it gives null for a controller that was not made by the
    // factory.
    EXPECT_NE(std::dynamic_pointer_cast<QENavigationBar>(nav->navigationBar()), nullptr);
    auto plain = std::make_shared<UINavigationController>();
    EXPECT_EQ(std::dynamic_pointer_cast<QENavigationBar>(plain->navigationBar()), nullptr)
        << "other navigation controllers keep the platform's bar";

    auto control = std::make_shared<QEModalViewControl>();
    EXPECT_EQ(QENavigationBar::createBackButtonForMe("", control, &QEModalViewControl::onModalNaviBackBtnPressed),
              nullptr);
    auto item = QENavigationBar::createBackButtonForMe("返回", control, &QEModalViewControl::onModalNaviBackBtnPressed);
    ASSERT_NE(item, nullptr);
    auto button = std::dynamic_pointer_cast<UIButton>(item->customView());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->titleForState(UIControlStateNormal), "返回");
    EXPECT_EQ(button->frame().origin, CGPointMake(0, 0));
    EXPECT_EQ(button->frame().size.height, 30);
    // The cap set in SetUp is 15, and 15 * 4 / 5 = 12. Being wider than 12 shows that the title's
    // own width was added.
    EXPECT_GT(button->frame().size.width, 12) << "the title's width plus 4/5 of the cap";
    EXPECT_LE(button->frame().size.width, 80);
    auto longItem = QENavigationBar::createBackButtonForMe("一个非常非常长的返回标题", control,
                                                           &QEModalViewControl::onModalNaviBackBtnPressed);
    EXPECT_EQ(longItem->customView()->frame().size.width, 80) << "never wider than the maximum";
}

TEST_F(ModalTest, PresentationsAreNumberedFromOneAndTheBackButtonDismisses) {
    auto control = QEFramework::getObj()->modalViewControl();
    auto screen = std::make_shared<UIViewController>();
    screen->navigationItem()->setTitle("设置");
    // No callback, no custom dismissal and no parent, so the back button is expected to dismiss by
    // itself.
    auto nav = QECommonKits::presentModalViewController(screen, "", false, nullptr, false);
    ASSERT_NE(nav, nullptr);
    driver.runUntilIdle();
    EXPECT_EQ(root->presentedViewController(), nav) << "the window's root screen is the parent";
    EXPECT_EQ(nav->viewControllers().front(), screen);
    EXPECT_TRUE(control->hasPresentation("1"));
    // The lookup takes the screen itself, not the navigation controller wrapped around it, and
    // gives the parent that presented it.
    EXPECT_EQ(QECommonKits::getParentViewControllerOfCKModal(screen), root);
    driver.snapshot("qe-modal");

    auto back = std::dynamic_pointer_cast<UIButton>(screen->navigationItem()->leftBarButtonItem()->customView());
    ASSERT_NE(back, nullptr);
    // The tag carries the presentation number, the same one that `hasPresentation` takes as text.
    EXPECT_EQ(back->tag(), 1);
    ASSERT_TRUE(driver.tap("返回")) << "a person taps back";
    // Half a second covers the dismissal animation, after which the record has to be gone as well
    // as the screen.
    driver.advance(0.5);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(control->presentationCount(), 0u);
    EXPECT_EQ(QECommonKits::getParentViewControllerOfCKModal(screen), nullptr);

    auto second = std::make_shared<UIViewController>();
    QECommonKits::presentModalViewControllerNoAnimated(second, "", false, root, false);
    // The first presentation is over and the count is back to 0, yet the next number is 2. A late
    // event for number 1 can therefore not hit the new screen.
    EXPECT_TRUE(control->hasPresentation("2")) << "numbers are not reused";
    QECommonKits::dismissModalViewControllerNoAnimated(second);
    // Checked without moving the clock, since the variant without animation takes effect at once.
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(ModalTest, CustomDismissalWaitsForThePresentedScreen) {
    auto screen = std::make_shared<SelfDismissing>();
    screen->self = screen;
    // The callback name together with true for custom dismissal hands the decision to the screen:
    // back only calls `onBack`.
    auto nav = QECommonKits::presentModalViewController(screen, "onBack:", true, root, false);
    driver.runUntilIdle();
    auto back = std::dynamic_pointer_cast<UIButton>(screen->navigationItem()->leftBarButtonItem()->customView());
    // The action is sent straight to the button, so this test depends on neither its position nor
    // its title.
    back->sendActionsForControlEvents(UIControlEventTouchUpInside);
    driver.advance(0.5);
    EXPECT_EQ(screen->callbacks, 1);
    EXPECT_EQ(root->presentedViewController(), nav) << "back alone does not dismiss";
    // This second step ends the presentation, and it must not call back again: the count checked
    // below is still 1.
    QECommonKits::dismissModalViewController(screen);
    driver.advance(0.5);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    QECommonKits::dismissModalViewController(screen);  // nothing recorded, nobody remembered: nothing
    EXPECT_EQ(screen->callbacks, 1);

    // A screen that dismisses itself from its callback.
    auto quick = std::make_shared<SelfDismissing>();
    quick->self = quick;
    // Here the dismissal starts while the back button's action is still running, so the control
    // has to cope with being called again from inside its own callback.
    quick->dismissAtOnce = true;
    QECommonKits::presentModalViewController(quick, "onBack:", true, root, false);
    auto quickBack = std::dynamic_pointer_cast<UIButton>(quick->navigationItem()->leftBarButtonItem()->customView());
    quickBack->sendActionsForControlEvents(UIControlEventTouchUpInside);
    driver.advance(0.5);
    // Exactly one callback shows that the dismissal from inside it did not set off another.
    EXPECT_EQ(quick->callbacks, 1);
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(ModalTest, DismissAllEndsEveryPresentation) {
    auto control = QEFramework::getObj()->modalViewControl();
    QECommonKits::dismissAllModalViewControllerAnimated(true);  // none recorded: nothing
    auto first = std::make_shared<UIViewController>();
    auto firstNav = QECommonKits::presentModalViewController(first, "", true, root, false);
    auto second = std::make_shared<UIViewController>();
    // Presented from the first navigation controller, so the two are stacked and not side by side
    // on the root.
    QECommonKits::presentModalViewController(second, "", false, firstNav, false);
    driver.runUntilIdle();
    EXPECT_EQ(control->presentationCount(), 2u);
    // The first presentation asked for custom dismissal, yet it ends too: dismissing everything
    // does not wait for a screen's consent.
    QECommonKits::dismissAllModalViewControllerAnimated(false);
    driver.advance(0.5);
    EXPECT_EQ(control->presentationCount(), 0u);
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(ModalTest, WithTheServiceOffNothingIsPresented) {
    // With the framework object and the environment reset, presenting gives null and leaves the
    // root alone, so callers have to check the result before using it.
    QEFramework::getObj().reset();
    resetAppEnvironment();
    auto screen = std::make_shared<UIViewController>();
    EXPECT_EQ(QECommonKits::presentModalViewController(screen, "", false, root, false), nullptr);
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

}  // namespace
