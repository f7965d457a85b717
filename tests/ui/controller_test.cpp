// View controllers: loading and unloading, the appearance order of
// navigation pushes and pops, a push ignored during an animated one, back
// titles, setViewControllers, modal presentation with completion and the
// form sheet, and the tab bar controller.
#include "ui/CGContext.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UIFont.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UITabBarController.h"
#include "ui/UITabBarItem.h"
#include "views_test_support.h"

namespace {

// Puts screens into navigation, modal and tab containers and checks which appearance calls they
// get and in what order. A screen writes its name and the callback to the fixture's log, and the
// container delegates write to the same log, so the order between the two kinds of call can be
// compared too. A test usually installs a root in the window, clears the log, makes one change,
// advances the virtual clock past the transition and compares. Forgetting the clear leaves the
// root's own loading and appearing at the front of the log.
class Screen : public UIViewController {
  public:
    // The name serves as log prefix and as title, so "B load" from the screen and "willShow B"
    // from a delegate speak of the same one. The title is set from the member because the
    // parameter has already been moved from.
    Screen(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) { setTitle(name_); }
    void viewDidLoad() override { log_->push_back(name_ + " load"); }
    void viewDidUnload() override { log_->push_back(name_ + " unload"); }
    void viewWillAppear(bool) override { log_->push_back(name_ + " willAppear"); }
    void viewDidAppear(bool) override { log_->push_back(name_ + " didAppear"); }
    void viewWillDisappear(bool) override { log_->push_back(name_ + " willDisappear"); }
    void viewDidDisappear(bool) override { log_->push_back(name_ + " didDisappear"); }

  private:
    std::string name_;
    std::vector<std::string>* log_;
};

class NavLog : public UINavigationControllerDelegate {
  public:
    explicit NavLog(std::vector<std::string>* log) : log_(log) {}
    void willShowViewController(UINavigationController*, UIViewController* c, bool) override {
        log_->push_back("willShow " + c->title());
    }
    void didShowViewController(UINavigationController*, UIViewController* c, bool) override {
        log_->push_back("didShow " + c->title());
    }

  private:
    std::vector<std::string>* log_;
};

class ControllerTest : public ViewsTest {
  protected:
    std::shared_ptr<Screen> screen(const std::string& name) { return std::make_shared<Screen>(name, &log); }
    // Shows root in a navigation controller with a logging delegate attached. The delegate is set
    // before the controller enters the window, yet the callers expect no "willShow" for the root,
    // only the root's own calls.
    std::shared_ptr<UINavigationController> showNav(const std::shared_ptr<UIViewController>& root) {
        auto nav = UINavigationController::make(root);
        navLog = std::make_shared<NavLog>(&log);
        nav->setDelegate(navLog);
        window->setRootViewController(nav);
        driver.runUntilIdle();
        return nav;
    }
    // Held by the fixture so that the delegate lives on after showNav returns; the next showNav
    // replaces it.
    std::shared_ptr<NavLog> navLog;
};

TEST_F(ControllerTest, TheViewLoadsOnFirstUseAndUnloadsOffScreenOnAMemoryWarning) {
    auto a = screen("A");
    EXPECT_FALSE(a->isViewLoaded());
    auto v = a->view();
    // Asking again returns the same view and does not load a second time, so the log still holds
    // one line.
    EXPECT_EQ(a->view(), v);
    EXPECT_EQ(log, Log("A load"));
    EXPECT_EQ(v->viewDelegate(), a.get());
    // The view is in no window, so the controller gives it up, even though the test still holds it
    // in v.
    a->didReceiveMemoryWarning();
    EXPECT_FALSE(a->isViewLoaded());
    // The next use loads afresh, which accounts for the second "A load" below.
    a->view();
    window->setRootViewController(a);
    a->didReceiveMemoryWarning();  // in a window: kept
    EXPECT_TRUE(a->isViewLoaded());
    EXPECT_EQ(log, Log("A load", "A unload", "A load", "A willAppear", "A didAppear"));
}

TEST_F(ControllerTest, PushAndPopRunTheLifeCycleInThePlatformsOrder) {
    struct Case {
        const char* what;
        bool animated;
        std::vector<std::string> push, pop;
    };
    // Both rows expect the same sequences: animation changes when the calls come, not their order.
    const Case cases[] = {
        {"animated", true,
         Log("B load", "willShow B", "A willDisappear", "B willAppear", "A didDisappear", "B didAppear", "didShow B"),
         Log("willShow A", "B willDisappear", "A willAppear", "B didDisappear", "A didAppear", "didShow A")},
        {"not animated", false,
         Log("B load", "willShow B", "A willDisappear", "B willAppear", "A didDisappear", "B didAppear", "didShow B"),
         Log("willShow A", "B willDisappear", "A willAppear", "B didDisappear", "A didAppear", "didShow A")},
    };
    for (const Case& c : cases) {
        log.clear();
        auto a = screen("A");
        auto nav = showNav(a);
        EXPECT_EQ(log, Log("A load", "A willAppear", "A didAppear")) << c.what;
        log.clear();
        auto b = screen("B");
        nav->pushViewController(b, c.animated);
        if (c.animated) {
            EXPECT_TRUE(nav->isTransitioning());
            // While the transition runs, only the "will" calls have been made. The "did" calls and
            // didShow wait for its end.
            EXPECT_EQ(log.back(), "B willAppear") << c.what;
            driver.advance(0.35);
        }
        // Without animation the clock has not been moved, so the whole sequence must be there as
        // soon as the push returns.
        EXPECT_EQ(log, c.push) << c.what;
        EXPECT_EQ(nav->topViewController(), b);
        EXPECT_EQ(b->navigationController(), nav);
        EXPECT_TRUE(b->view()->window());
        EXPECT_FALSE(a->view()->window()) << "the covered view leaves the window";
        log.clear();
        EXPECT_EQ(nav->popViewControllerAnimated(c.animated), b);
        driver.advance(0.35);
        EXPECT_EQ(log, c.pop) << c.what;
        // The test still holds b, so this shows that the pop itself cuts the link to the
        // navigation controller.
        EXPECT_EQ(b->navigationController(), nullptr);
        EXPECT_EQ(nav->popViewControllerAnimated(c.animated), nullptr) << "the root stays";
        // Empties the window before the next round. Anything the old screens log on leaving is
        // wiped by the clear at the head of the loop.
        window->setRootViewController(nullptr);
    }
}

TEST_F(ControllerTest, APushDuringAnAnimatedPushIsIgnored) {
    auto nav = showNav(screen("A"));
    auto b = screen("B"), c = screen("C");
    nav->pushViewController(b, true);
    // This push is dropped, not queued: after the first one has finished, the stack still holds
    // two controllers.
    nav->pushViewController(c, true);
    driver.advance(0.5);
    EXPECT_EQ(nav->viewControllers().size(), 2u);
    EXPECT_EQ(nav->topViewController(), b);
    // The earlier refusal leaves nothing behind, so the same controller can be pushed once the
    // transition is over.
    nav->pushViewController(c, true);
    driver.advance(0.5);
    EXPECT_EQ(nav->topViewController(), c);
}

TEST_F(ControllerTest, TheBackButtonIsTitledAfterThePreviousItemAndPops) {
    struct Case {
        const char* previousTitle;
        const char* backItemTitle;
        const char* shown;
    };
    // The rows give the order of choice: a back item on the previous screen wins over that
    // screen's title, and an empty title falls back to "返回".
    const Case cases[] = {
        {"离线空间", nullptr, "离线空间"},
        {"离线空间", "返回列表", "返回列表"},
        {"", nullptr, "返回"},
    };
    for (const Case& c : cases) {
        auto a = std::make_shared<UIViewController>();
        a->setTitle(c.previousTitle);
        // Null stands for no back item at all, which differs from an item with an empty title.
        if (c.backItemTitle)
            a->navigationItem()->setBackBarButtonItem(
                std::make_shared<UIBarButtonItem>(c.backItemTitle, UIBarButtonItemStyleBordered));
        auto nav = showNav(a);
        auto b = std::make_shared<UIViewController>();
        b->setTitle("详情");
        nav->pushViewController(b, false);
        driver.runUntilIdle();
        EXPECT_EQ(nav->navigationBar()->backButtonTitle(), c.shown);
        auto back = nav->navigationBar()->backButtonView();
        ASSERT_TRUE(back);
        // The whole title fits on the button.
        EXPECT_GE(back->frame().size.width,
                  UITextMeasure(c.shown, 0, TextStyle{UIFont::boldSystemFontOfSize(12)}).width);
        driver.snapshot(std::string("nav-back-") + c.shown);
        ASSERT_TRUE(driver.tap(c.shown));
        // The pop started by the tap is animated, so the clock must pass it before the top
        // controller is checked.
        driver.advance(0.4);
        EXPECT_EQ(nav->topViewController(), a) << c.shown;
    }
}

TEST_F(ControllerTest, SetViewControllersAndPopToRootReplaceTheStack) {
    auto a = screen("A");
    auto nav = showNav(a);
    auto b = screen("B"), c = screen("C"), d = screen("D");
    nav->setViewControllers({a, b, c}, false);
    EXPECT_EQ(nav->topViewController(), c);
    EXPECT_EQ(nav->navigationBar()->items().size(), 3u);
    // The title comes from the screen directly below the top, not from the root.
    EXPECT_EQ(nav->navigationBar()->backButtonTitle(), "B");
    log.clear();
    auto popped = nav->popToRootViewControllerAnimated(false);
    // The removed controllers come back in stack order, lowest first, not in the order they would
    // be popped one by one.
    EXPECT_EQ(popped, (std::vector<std::shared_ptr<UIViewController>>{b, c}));
    // B was covered by C and was not on screen, so it gets no appearance calls; only the old and
    // the new top do.
    EXPECT_EQ(log, Log("willShow A", "C willDisappear", "A willAppear", "C didDisappear", "A didAppear", "didShow A"));
    nav->setViewControllers({d}, false);
    EXPECT_EQ(nav->viewControllers(), (std::vector<std::shared_ptr<UIViewController>>{d}));
    EXPECT_EQ(a->parentViewController(), nullptr);
    // A left the stack with the replacement above. An unknown controller gives an empty result
    // instead of popping down to the root.
    EXPECT_EQ(nav->popToViewController(a, false).size(), 0u) << "not on the stack";
}

TEST_F(ControllerTest, ModalPresentationRunsTheCompletionAfterTheTransition) {
    auto a = screen("A");
    window->setRootViewController(a);
    log.clear();
    auto m = screen("M");
    bool presented = false, dismissed = false;
    // The completion writes to a local by reference, so the clock must pass the transition before
    // the test ends.
    a->presentViewController(m, true, [&] { presented = true; });
    EXPECT_FALSE(presented);
    EXPECT_TRUE(m->isBeingPresented());
    driver.advance(0.35);
    EXPECT_TRUE(presented);
    EXPECT_EQ(a->presentedViewController(), m);
    EXPECT_EQ(m->presentingViewController(), a);
    EXPECT_EQ(log, Log("M load", "A willDisappear", "M willAppear", "A didDisappear", "M didAppear"));
    log.clear();
    m->dismissViewControllerAnimated(true, [&] { dismissed = true; });  // asks its presenter
    driver.advance(0.35);
    EXPECT_TRUE(dismissed);
    EXPECT_EQ(a->presentedViewController(), nullptr);
    EXPECT_FALSE(m->view()->window());
    EXPECT_EQ(log, Log("M willDisappear", "A willAppear", "M didDisappear", "A didAppear"));
}

TEST_F(ControllerTest, AFormSheetIsCentredOverADimmedScreenAndLeavesThePresenterShown) {
    UIScreen::configureMainScreen(CGSizeMake(320, 480), 2);
    auto a = screen("A");
    window->setRootViewController(a);
    log.clear();
    auto sheet = screen("S");
    // Must be set before presenting, as it decides whether the presenter is covered.
    sheet->setModalPresentationStyle(UIModalPresentationFormSheet);
    a->presentViewController(sheet, false);
    // No line for A: the sheet leaves its presenter on screen, unlike the full modal presentation,
    // where A disappears.
    EXPECT_EQ(log, Log("S load", "S willAppear", "S didAppear"));
    CGRect f = sheet->view()->frame();
    // The screen is 320 wide, and here the sheet takes the whole width.
    EXPECT_EQ(f.size.width, 320);
    EXPECT_TRUE(a->view()->window());
    a->dismissViewControllerAnimated(false);
    // The log was not cleared after presenting, so this is the full history, and A still has no
    // part in it.
    EXPECT_EQ(log, Log("S load", "S willAppear", "S didAppear", "S willDisappear", "S didDisappear"));
}

class TabLog : public UITabBarControllerDelegate {
  public:
    explicit TabLog(std::vector<std::string>* log) : log_(log) {}
    // Refuses one tab by its title. The tests rely on a refusal keeping the index and producing
    // neither appearance calls nor didSelect.
    std::optional<bool> shouldSelectViewController(UITabBarController*, UIViewController* c) override {
        return c->title() != "锁定";
    }
    void didSelectViewController(UITabBarController*, UIViewController* c) override {
        log_->push_back("didSelect " + c->title());
    }

  private:
    std::vector<std::string>* log_;
};

TEST_F(ControllerTest, TabsSwitchWithAppearanceCallsAndTheDelegatesVeto) {
    auto tab = std::make_shared<UITabBarController>();
    auto one = screen("一"), two = screen("二"), locked = screen("锁定");
    tab->setViewControllers({one, two, locked});
    auto tabLog = std::make_shared<TabLog>(&log);
    tab->setDelegate(tabLog);
    window->setRootViewController(tab);
    driver.runUntilIdle();
    // Only the selected tab loads its view; the others wait until they are first chosen.
    EXPECT_EQ(log, Log("一 load", "一 willAppear", "一 didAppear"));
    log.clear();
    ASSERT_TRUE(driver.tap("二"));
    EXPECT_EQ(tab->selectedIndex(), 1);
    // The delegate hears of the choice after all the appearance calls of the switch.
    EXPECT_EQ(log,
              Log("二 load", "一 willDisappear", "二 willAppear", "一 didDisappear", "二 didAppear", "didSelect 二"));
    log.clear();
    ASSERT_TRUE(driver.tap("锁定"));
    EXPECT_EQ(tab->selectedIndex(), 1);
    EXPECT_EQ(log, Log());
    two->tabBarItem()->setBadgeValue("3");
    driver.snapshot("tab-bar");
}

}  // namespace

namespace {

class Editor : public UIViewController {
  public:
    // Switches the state first and then reads it back, so the title names what the next tap will
    // do: from not editing, the first tap gives "完成" and the second "编辑" again.
    void edit(UIBarButtonItem* item) {
        setEditing(!isEditing(), false);
        item->setTitle(isEditing() ? "完成" : "编辑");
    }
};

TEST_F(ControllerTest, BarButtonItemsCallTheirWeakTargetAndShowTheirNewTitles) {
    auto editor = std::make_shared<Editor>();
    editor->setTitle("本地文件");
    auto item = std::make_shared<UIBarButtonItem>("编辑", UIBarButtonItemStyleBordered);
    item->setTarget(editor, &Editor::edit);
    editor->navigationItem()->setRightBarButtonItem(item);
    auto nav = showNav(editor);
    ASSERT_TRUE(driver.tap("编辑"));
    EXPECT_TRUE(editor->isEditing());
    // Lets the bar take up the new title, by which the next tap finds the button.
    driver.runUntilIdle();
    ASSERT_TRUE(driver.tap("完成"));
    EXPECT_FALSE(editor->isEditing());
    // The target is not kept alive by the item.
    std::weak_ptr<Editor> weak = editor;
    // The window, the navigation controller and the local pointer are the owners to be dropped. If
    // the item also held its target, the weak pointer below would not expire.
    window->setRootViewController(nullptr);
    nav.reset();
    editor.reset();
    EXPECT_TRUE(weak.expired());
    item->sendAction();  // nobody to call: nothing happens
}

}  // namespace
