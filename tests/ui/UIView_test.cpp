// The view tree: geometry and conversions, subview order, tags,
// autoresizing, hit testing, layout passes and the responder chain.
#include <cmath>

#include "ui/CGAffineTransform.h"
#include "ui/UIEvent.h"
#include "ui/UITouch.h"
#include "ui_test_support.h"

namespace {

using Views = std::vector<std::shared_ptr<UIView>>;

// Reads the tags in the order of subviews(), which runs from back to front: index 0 is the bottom
// view.
std::vector<long> tags(const UIView& v) {
    std::vector<long> out;
    for (const auto& s : v.subviews()) out.push_back(s->tag());
    return out;
}

// The tolerance is needed because a rotation leaves rounding errors: the cosine of M_PI / 2 is not
// exactly zero in floating point.
void expectPoint(CGPoint p, CGFloat x, CGFloat y, const std::string& what) {
    EXPECT_NEAR(p.x, x, 1e-9) << what;
    EXPECT_NEAR(p.y, y, 1e-9) << what;
}

TEST_F(UITest, FrameBoundsAndCenterStayConsistent) {
    auto v = view(10, 20, 100, 50);
    EXPECT_EQ(v->bounds(), CGRectMake(0, 0, 100, 50));
    expectPoint(v->center(), 60, 45, "centre");
    // The centre stays at (60,45) while the width goes to 200, so the frame starts at 60 - 100 =
    // -40. The height is unchanged, and so y stays at 45 - 25 = 20.
    v->setBounds(CGRectMake(5, 7, 200, 50));
    EXPECT_EQ(v->frame(), CGRectMake(-40, 20, 200, 50)) << "bounds grow around the centre";
    v->setCenter(CGPointMake(100, 100));
    EXPECT_EQ(v->frame(), CGRectMake(0, 75, 200, 50));
    EXPECT_EQ(v->bounds().origin, CGPointMake(5, 7)) << "the frame leaves the bounds origin alone";
    // The 200x50 bounds become 400x25 around the centre (100,100), which puts the frame's corner
    // at 100 - 200 = -100 and 100 - 12.5 = 87.5. The bounds size itself must not change.
    v->setTransform(CGAffineTransformMakeScale(2, 0.5));
    EXPECT_EQ(v->frame(), CGRectMake(-100, 87.5, 400, 25)) << "the frame is the transformed bounds";
    EXPECT_EQ(v->bounds().size, CGSizeMake(200, 50));
}

// Each row is checked three ways: from the child to the window, back again from that result, and
// to a null view, which stands for the child's window.
TEST_F(UITest, ConvertPointThroughBoundsOriginsAndTransforms) {
    struct Case {
        const char* what;
        CGAffineTransform transform;
        CGPoint boundsOrigin;
        CGPoint inChild;
        CGPoint inWindow;
    };
    // The child (100x50) sits at (50,100) in a parent at (10,20) of the window.
    const Case cases[] = {
        {"plain", CGAffineTransformIdentity, {0, 0}, {0, 0}, {60, 120}},
        {"parent scrolled by its bounds origin", CGAffineTransformIdentity, {0, 30}, {0, 0}, {60, 90}},
        {"child scaled 2x around its centre", CGAffineTransformMakeScale(2, 2), {0, 0}, {0, 0}, {10, 95}},
        {"child turned a quarter clockwise", CGAffineTransformMakeRotation(M_PI / 2), {0, 0}, {0, 0}, {135, 95}},
        {"child moved by its transform", CGAffineTransformMakeTranslation(5, -5), {0, 0}, {10, 10}, {75, 125}},
    };
    for (const Case& c : cases) {
        auto parent = view(10, 20, 300, 300);
        auto child = view(50, 100, 100, 50);
        // Keeping the size leaves the parent's frame where it was, and only its content shifts. An
        // origin of (0,30) moves the child up by 30, from 120 to 90 in the window.
        parent->setBounds(CGRect{c.boundsOrigin, parent->bounds().size});
        // The transform works around the child's centre, (100,125) in the parent. In the quarter
        // turn the corner at (-50,-25) from the centre goes to (25,-50), which is (125,75) in the
        // parent and, with the parent's offset (10,20), (135,95) in the window.
        child->setTransform(c.transform);
        parent->addSubview(child);
        window->addSubview(parent);
        const CGPoint p = child->convertPointToView(c.inChild, window.get());
        expectPoint(p, c.inWindow.x, c.inWindow.y, c.what);
        expectPoint(child->convertPointFromView(p, window.get()), c.inChild.x, c.inChild.y,
                    std::string(c.what) + " (back)");
        expectPoint(child->convertPointToView(c.inChild, nullptr), c.inWindow.x, c.inWindow.y,
                    std::string(c.what) + " (to the window as null)");
        parent->removeFromSuperview();
    }
}

// Two windows have no common superview, so the conversion goes up to the screen through one window
// and down through the other.
TEST_F(UITest, ConvertBetweenWindowsGoesThroughTheScreen) {
    auto other = std::make_shared<UIWindow>(CGRectMake(0, 100, 320, 200));
    other->makeKeyAndVisible();
    auto a = view(10, 10, 20, 20);
    window->addSubview(a);
    auto b = view(5, 5, 20, 20);
    other->addSubview(b);
    // On the screen a's origin is (10,10) and b's is (5,105), its own 5 plus the window's 100. The
    // difference is (5,-95), and the opposite direction gives (-5,95).
    expectPoint(a->convertPointToView(CGPointMake(0, 0), b.get()), 5, -95, "a's origin in b");
    const CGRect r = b->convertRectToView(CGRectMake(0, 0, 20, 20), a.get());
    EXPECT_EQ(r, CGRectMake(-5, 95, 20, 20));
}

TEST_F(UITest, SubviewOrderFollowsEveryInsertAndMove) {
    auto parent = view(0, 0, 100, 100);
    Views v;
    for (long t = 1; t <= 4; ++t) {
        v.push_back(view(0, 0, 10, 10));
        v.back()->setTag(t);
    }
    struct Step {
        const char* what;
        std::function<void()> run;
        std::vector<long> order;
    };
    // The steps share one parent and run in sequence, so each expected order builds on the row
    // before it. The view v[i] has the tag i + 1: v[3] is the one listed as 4.
    const Step steps[] = {
        {"add three",
         [&] {
             for (int i = 0; i < 3; ++i) parent->addSubview(v[i]);
         },
         {1, 2, 3}},
        {"insert at 1", [&] { parent->insertSubview(v[3], 1); }, {1, 4, 2, 3}},
        {"bring 1 to front", [&] { parent->bringSubviewToFront(v[0].get()); }, {4, 2, 3, 1}},
        {"send 3 to back", [&] { parent->sendSubviewToBack(v[2].get()); }, {3, 4, 2, 1}},
        {"adding a subview again brings it to the front", [&] { parent->addSubview(v[1]); }, {3, 4, 1, 2}},
        {"insert an existing subview at 0", [&] { parent->insertSubview(v[3], 0); }, {4, 3, 1, 2}},
        {"insert past the end adds on top", [&] { parent->insertSubview(v[0], 99); }, {4, 3, 2, 1}},
        {"below 3", [&] { parent->insertSubviewBelow(v[0], v[2].get()); }, {4, 1, 3, 2}},
        {"above 3", [&] { parent->insertSubviewAbove(v[3], v[2].get()); }, {1, 3, 4, 2}},
        {"exchange 0 and 3", [&] { parent->exchangeSubviewAtIndex(0, 3); }, {2, 3, 4, 1}},
        {"remove 4", [&] { v[3]->removeFromSuperview(); }, {2, 3, 1}},
    };
    for (const Step& s : steps) {
        s.run();
        EXPECT_EQ(tags(*parent), s.order) << s.what;
    }
    EXPECT_EQ(v[3]->superview(), nullptr);
    auto other = view(0, 0, 10, 10);
    other->addSubview(v[0]);
    EXPECT_EQ(tags(*parent), (std::vector<long>{2, 3})) << "a view moved to another superview leaves this one";
    EXPECT_EQ(v[0]->superview(), other);
    parent->addSubview(parent);
    // This makes other the superview of parent, so the next call would close a loop in which each
    // view contains the other. That call must leave the tree alone, or a walk up the superviews
    // would never end.
    other->addSubview(parent);
    parent->addSubview(other);
    EXPECT_EQ(other->superview(), nullptr) << "no cycles: an ancestor cannot become a subview";
}

// Both a1 and b carry tag 2. The search finishes the subtree of a before it moves on to b, so from
// the root a1 wins although it lies one level deeper.
TEST_F(UITest, ViewWithTagSearchesSelfFirstThenDepthFirst) {
    auto root = view(0, 0, 10, 10);
    root->setTag(7);
    auto a = view(0, 0, 1, 1), a1 = view(0, 0, 1, 1), b = view(0, 0, 1, 1);
    a->setTag(1);
    a1->setTag(2);
    b->setTag(2);
    a->addSubview(a1);
    root->addSubview(a);
    root->addSubview(b);
    struct Case {
        long tag;
        UIView* expected;
    };
    const Case cases[] = {{7, root.get()}, {1, a.get()}, {2, a1.get()}, {3, nullptr}};
    for (const Case& c : cases) EXPECT_EQ(root->viewWithTag(c.tag), c.expected) << "tag " << c.tag;
    EXPECT_EQ(b->viewWithTag(2), b.get());
    EXPECT_EQ(a->viewWithTag(0), nullptr) << "tag 0 matches only views whose tag is 0";
}

// On each axis the change in the parent's size is divided among the flexible parts in proportion
// to their old sizes. Horizontally these are 20 left, 60 width and 120 right, vertically 30 top,
// 40 height and 30 bottom; the parent grows by 100 and 50.
TEST_F(UITest, AutoresizingSharesTheChangeAmongFlexibleParts) {
    struct Case {
        const char* what;
        unsigned mask;
        CGRect expected;  // child at (20,30 60x40) in 200x100 grown to 300x150
    };
    // With flexible height and top, 30 + 40 = 70 points share the 50: the top becomes 30 + 50 * 30
    // / 70 = 51.43 and the height 40 + 50 * 40 / 70 = 68.57. The mask 63 sets all six flags, so
    // everything scales by 1.5.
    const Case cases[] = {
        {"none", UIViewAutoresizingNone, {{20, 30}, {60, 40}}},
        {"flexible width", UIViewAutoresizingFlexibleWidth, {{20, 30}, {160, 40}}},
        {"flexible left margin", UIViewAutoresizingFlexibleLeftMargin, {{120, 30}, {60, 40}}},
        {"flexible right margin", UIViewAutoresizingFlexibleRightMargin, {{20, 30}, {60, 40}}},
        {"flexible height and top",
         UIViewAutoresizingFlexibleHeight | UIViewAutoresizingFlexibleTopMargin,
         {{20, 51.4285714285714}, {60, 68.5714285714286}}},
        {"centred horizontally",
         UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin,
         {{34.2857142857143, 30}, {60, 40}}},
        {"all flexible", 63u, {{30, 45}, {90, 60}}},
    };
    for (const Case& c : cases) {
        auto parent = view(0, 0, 200, 100);
        auto child = view(20, 30, 60, 40);
        child->setAutoresizingMask(c.mask);
        parent->addSubview(child);
        parent->setFrame(CGRectMake(0, 0, 300, 150));
        const CGRect f = child->frame();
        EXPECT_NEAR(f.origin.x, c.expected.origin.x, 1e-6) << c.what;
        EXPECT_NEAR(f.origin.y, c.expected.origin.y, 1e-6) << c.what;
        EXPECT_NEAR(f.size.width, c.expected.size.width, 1e-6) << c.what;
        EXPECT_NEAR(f.size.height, c.expected.size.height, 1e-6) << c.what;
    }
    auto parent = view(0, 0, 200, 100);
    auto child = view(20, 30, 60, 40);
    child->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    parent->setAutoresizesSubviews(false);
    parent->addSubview(child);
    parent->setFrame(CGRectMake(0, 0, 300, 150));
    EXPECT_EQ(child->frame(), CGRectMake(20, 30, 60, 40)) << "autoresizesSubviews off";
}

// The search goes from front to back and enters a view only if it is visible, takes touches and
// contains the point; the deepest such view wins. A skipped view lets the point fall to what lies
// behind it.
TEST_F(UITest, HitTestingTable) {
    struct Case {
        const char* what;
        std::function<void(UIView& parent, UIView& target, UIView& cover)> setup;
        CGPoint point;  // in the window
        const char* expected;
    };
    // parent (0,0 200x200) holds target (50,50 100x100) and, above it, cover
    // (out of the way at 300,300 unless a case moves it).
    const Case cases[] = {
        {"plain", [](UIView&, UIView&, UIView&) {}, {100, 100}, "target"},
        {"hidden", [](UIView&, UIView& t, UIView&) { t.setHidden(true); }, {100, 100}, "parent"},
        {"alpha 0", [](UIView&, UIView& t, UIView&) { t.setAlpha(0); }, {100, 100}, "parent"},
        {"alpha just visible", [](UIView&, UIView& t, UIView&) { t.setAlpha(0.02); }, {100, 100}, "target"},
        {"interaction off",
         [](UIView&, UIView& t, UIView&) { t.setUserInteractionEnabled(false); },
         {100, 100},
         "parent"},
        {"covered", [](UIView&, UIView&, UIView& c) { c.setFrame(CGRectMake(80, 80, 50, 50)); }, {100, 100}, "cover"},
        {"covered by a view taking no touches",
         [](UIView&, UIView&, UIView& c) {
             c.setFrame(CGRectMake(80, 80, 50, 50));
             c.setUserInteractionEnabled(false);
         },
         {100, 100},
         "target"},
        {"max edge is outside", [](UIView&, UIView&, UIView&) {}, {150, 150}, "parent"},
        {"outside the parent, not clipped",
         [](UIView&, UIView& t, UIView&) { t.setFrame(CGRectMake(150, 150, 100, 100)); },
         {220, 220},
         "window"},
        {"outside the parent, clipped",
         [](UIView& p, UIView& t, UIView&) {
             p.setClipsToBounds(true);
             t.setFrame(CGRectMake(150, 150, 100, 100));
         },
         {220, 220},
         "window"},
        {"inside a turned target",
         [](UIView&, UIView& t, UIView&) {
             t.setBounds(CGRectMake(0, 0, 100, 20));
             t.setTransform(CGAffineTransformMakeRotation(M_PI / 2));
         },
         {100, 140},
         "target"},
        {"beside a turned target",
         [](UIView&, UIView& t, UIView&) {
             t.setBounds(CGRectMake(0, 0, 100, 20));
             t.setTransform(CGAffineTransformMakeRotation(M_PI / 2));
         },
         {140, 100},
         "parent"},
    };
    // The target ends just before 150, so (150,150) belongs to the parent. The point (220,220) is
    // inside the moved target but outside the 200x200 parent, whose subviews are then not
    // searched, clipped or not. The turned target covers x from 90 to 110 and y from 50 to 150, so
    // (100,140) is in and (140,100) is out.
    for (const Case& c : cases) {
        auto parent = view(0, 0, 200, 200);
        auto target = view(50, 50, 100, 100);
        auto cover = view(300, 300, 10, 10);
        parent->addSubview(target);
        parent->addSubview(cover);
        window->addSubview(parent);
        c.setup(*parent, *target, *cover);
        UIView* hit = window->hitTest(c.point, nullptr);
        const std::string name = hit == target.get()   ? "target"
                                 : hit == parent.get() ? "parent"
                                 : hit == cover.get()  ? "cover"
                                 : hit == window.get() ? "window"
                                                       : "other";
        EXPECT_EQ(name, c.expected) << c.what;
        parent->removeFromSuperview();
    }
}

// Layout waits until a view is in a window and the run loop makes its pass, whereas the notices of
// entering or leaving a window come at once, from within addSubview and removeFromSuperview. In
// both, a parent comes before its subviews.
TEST_F(UITest, LayoutRunsInTheRunLoopPassParentsFirstAndOnlyInWindows) {
    std::vector<std::string> log;
    auto parent = std::make_shared<LoggingView>(CGRectMake(0, 0, 100, 100), "parent", &log);
    auto child = std::make_shared<LoggingView>(CGRectMake(0, 0, 10, 10), "child", &log);
    parent->addSubview(child);
    driver.runUntilIdle();
    EXPECT_TRUE(log.empty()) << "views outside a window wait";
    window->addSubview(parent);
    EXPECT_EQ(log, (std::vector<std::string>{"parent in window", "child in window"}));
    log.clear();
    driver.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"parent layout", "child layout"}));
    log.clear();
    child->setNeedsLayout();
    child->setNeedsLayout();
    driver.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"child layout"})) << "marks coalesce";
    log.clear();
    // The width goes from 100 to 120, which marks the parent alone, since the child keeps its
    // size. layoutIfNeeded does the work at once, without the run loop.
    parent->setFrame(CGRectMake(0, 0, 120, 100));
    parent->layoutIfNeeded();
    EXPECT_EQ(log, (std::vector<std::string>{"parent layout"})) << "a new size asks for layout; layoutIfNeeded runs it";
    log.clear();
    parent->setFrame(CGRectMake(10, 0, 120, 100));
    driver.runUntilIdle();
    EXPECT_TRUE(log.empty()) << "a move alone needs no layout";
    parent->removeFromSuperview();
    EXPECT_EQ(log, (std::vector<std::string>{"parent out of window", "child out of window"}));
}

TEST_F(UITest, SizeToFitTakesSizeThatFits) {
    class Fixed : public UIView {
      public:
        using UIView::UIView;
        CGSize sizeThatFits(CGSize) const override { return CGSizeMake(33, 44); }
    };
    auto v = std::make_shared<Fixed>(CGRectMake(5, 6, 1, 1));
    v->sizeToFit();
    EXPECT_EQ(v->frame(), CGRectMake(5, 6, 33, 44));
    auto plain = view(1, 2, 3, 4);
    plain->sizeToFit();
    EXPECT_EQ(plain->frame(), CGRectMake(1, 2, 3, 4)) << "a plain view fits its own size";
}

// The plain inner view is hit but does not handle the touches, so they go to its next responder,
// the superview, and stop there because outer handles them. For a view directly in the window, the
// next responder is the window.
TEST_F(UITest, TouchesGoUpTheResponderChainUntilSomeoneHandlesThem) {
    std::vector<std::string> log;
    auto outer = std::make_shared<LoggingView>(CGRectMake(0, 0, 200, 200), "outer", &log);
    auto inner = view(50, 50, 100, 100);  // a plain view passes touches on
    outer->addSubview(inner);
    window->addSubview(outer);
    driver.runUntilIdle();
    log.clear();
    EXPECT_TRUE(driver.tap(inner));
    EXPECT_EQ(log, (std::vector<std::string>{"outer began", "outer ended"}));
    EXPECT_EQ(inner->nextResponder(), outer.get());
    EXPECT_EQ(outer->nextResponder(), window.get());
}

TEST_F(UITest, OneFirstResponderAndOnlyInAWindow) {
    class Field : public UIView {
      public:
        using UIView::UIView;
        bool canBecomeFirstResponder() const override { return true; }
        bool canResignFirstResponder() const override { return resign; }
        bool resign = true;
    };
    auto a = std::make_shared<Field>(CGRectMake(0, 0, 10, 10));
    auto b = std::make_shared<Field>(CGRectMake(0, 0, 10, 10));
    EXPECT_FALSE(a->becomeFirstResponder()) << "not in a window";
    window->addSubview(a);
    window->addSubview(b);
    EXPECT_TRUE(a->becomeFirstResponder());
    EXPECT_TRUE(a->isFirstResponder());
    // A new first responder needs the current one to resign first. While a refuses, b gets false;
    // once a agrees, the same call on b succeeds and a loses the state.
    a->resign = false;
    EXPECT_FALSE(b->becomeFirstResponder()) << "the current one refuses to resign";
    a->resign = true;
    EXPECT_TRUE(b->becomeFirstResponder());
    EXPECT_FALSE(a->isFirstResponder());
    // b is first responder at this point, so taking it out of the window has to clear the shared
    // current responder as well.
    b->removeFromSuperview();
    EXPECT_EQ(UIResponder::currentFirstResponder(), nullptr) << "leaving the window resigns";
    EXPECT_FALSE(view(0, 0, 1, 1)->becomeFirstResponder()) << "a plain view cannot";
}

}  // namespace
