// View geometry (UIView(x)) and integers in arrays (NSArray(Integer)).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qe_framework/NSArray_Integer.h"
#include "qe_framework/UIView_x.h"
#include "ui/NSBundle.h"
#include "ui/UILabel.h"
#include "ui/UIView.h"

namespace {

using namespace UIView_x;

// Checks free functions that read and change a view's frame and subviews, and others that treat a
// value array as a list of integers. The geometry tests build views from plain numbers through
// viewAt and need no window or driver. The nib test registers builders in NSBundle, which is
// shared, and removes them again before it ends.
std::shared_ptr<UIView> viewAt(CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
    return std::make_shared<UIView>(CGRectMake(x, y, w, h));
}

TEST(UIViewX, EdgesAndSetters) {
    // One change and the frame it must leave, starting from (10, 20, 100, 50). setRight and
    // setBottom move the view without resizing it: right 200 gives x = 200 - 100 = 100, and bottom
    // 100 gives y = 100 - 50 = 50.
    struct Row {
        const char* what;
        std::function<void(UIView&)> change;
        CGRect frame;
    };
    const Row rows[] = {
        {"nothing", [](UIView&) {}, CGRectMake(10, 20, 100, 50)},
        {"setLeft 5", [](UIView& v) { setLeft(v, 5); }, CGRectMake(5, 20, 100, 50)},
        {"setTop 7", [](UIView& v) { setTop(v, 7); }, CGRectMake(10, 7, 100, 50)},
        {"setRight 200", [](UIView& v) { setRight(v, 200); }, CGRectMake(100, 20, 100, 50)},
        {"setBottom 100", [](UIView& v) { setBottom(v, 100); }, CGRectMake(10, 50, 100, 50)},
        {"setPosition", [](UIView& v) { setPosition(v, CGPointMake(1, 2)); }, CGRectMake(1, 2, 100, 50)},
        {"offset", [](UIView& v) { offset(v, CGPointMake(-10, 5)); }, CGRectMake(0, 25, 100, 50)},
        {"setWidth", [](UIView& v) { setWidth(v, 30); }, CGRectMake(10, 20, 30, 50)},
        {"setHeight", [](UIView& v) { setHeight(v, 40); }, CGRectMake(10, 20, 100, 40)},
        {"setSize", [](UIView& v) { setSize(v, CGSizeMake(3, 4)); }, CGRectMake(10, 20, 3, 4)},
    };
    for (const Row& r : rows) {
        auto v = viewAt(10, 20, 100, 50);
        r.change(*v);
        EXPECT_EQ(v->frame(), r.frame) << r.what;
        EXPECT_EQ(left(*v), r.frame.origin.x) << r.what;
        EXPECT_EQ(top(*v), r.frame.origin.y) << r.what;
        EXPECT_EQ(width(*v), r.frame.size.width) << r.what;
        EXPECT_EQ(height(*v), r.frame.size.height) << r.what;
        EXPECT_EQ(right(*v), r.frame.origin.x + r.frame.size.width) << r.what;
        EXPECT_EQ(bottom(*v), r.frame.origin.y + r.frame.size.height) << r.what;
        EXPECT_EQ(size(*v), r.frame.size) << r.what;
    }
    auto v = viewAt(10, 20, 100, 50);
    EXPECT_EQ(right(*v), 110);
    EXPECT_EQ(bottom(*v), 70);
}

TEST(UIViewX, BoundsCenterLeavesTheBoundsOriginOut) {
    auto v = viewAt(30, 30, 100, 50);
    v->setBounds(CGRectMake(5, 5, 100, 50));
    // Half the size, 100 / 2 and 50 / 2; adding the bounds origin would give (55, 30).
    EXPECT_EQ(boundsCenter(*v), CGPointMake(50, 25));
}

TEST(UIViewX, SubviewsByIndexClearingAndCentring) {
    auto row = viewAt(0, 0, 200, 40);
    const CGFloat widths[] = {20, 30, 50};
    std::vector<std::shared_ptr<UIView>> subs;
    for (CGFloat w : widths) {
        subs.push_back(viewAt(7, 3, w, 10));
        row->addSubview(subs.back());
    }
    // The widths add up to 100 in a 200 wide row, so packing starts at 50 and the centres are 50 +
    // 10, 70 + 15 and 100 + 25. The old x of 7 and y of 3 play no part.
    layoutSubviewsInCenter(*row);
    EXPECT_EQ(subs[0]->center(), CGPointMake(60, 20));
    EXPECT_EQ(subs[1]->center(), CGPointMake(85, 20));
    EXPECT_EQ(subs[2]->center(), CGPointMake(125, 20));

    EXPECT_EQ(viewAtIndex(*row, 1), subs[1]);
    EXPECT_EQ(viewAtIndex(*row, -1), nullptr);
    EXPECT_EQ(viewAtIndex(*row, 3), nullptr);
    EXPECT_EQ(indexOfView(*row, subs[2].get()), 2);
    auto stranger = viewAt(0, 0, 1, 1);
    EXPECT_EQ(indexOfView(*row, stranger.get()), UIView_x::NSNotFound);

    clearSubviews(*row);
    EXPECT_TRUE(row->subviews().empty());
    EXPECT_EQ(subs[0]->superview(), nullptr);
}

TEST(UIViewX, ViewWithNibAnswersTheFirstTopLevelViewOfItsBuilder) {
    auto owner = std::make_shared<NSObject>();
    const NSObject* seenOwner = nullptr;
    // The builder holds references to locals of this test, so the registration must not outlive
    // it; registering a null builder below removes it.
    NSBundle::registerNib("QETestPanel", [&](const std::shared_ptr<NSObject>& o) {
        seenOwner = o.get();
        auto label = std::make_shared<UILabel>(CGRectMake(0, 0, 10, 10));
        return std::vector<std::shared_ptr<NSObject>>{label, std::make_shared<UIView>()};
    });
    NSBundle::registerNib("QETestNotAView", [](const std::shared_ptr<NSObject>&) {
        return std::vector<std::shared_ptr<NSObject>>{std::make_shared<NSObject>()};
    });
    auto view = viewWithNib("QETestPanel", owner);
    ASSERT_NE(view, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<UILabel>(view), nullptr);
    EXPECT_EQ(seenOwner, owner.get());
    EXPECT_EQ(viewWithNib("QETestNotAView", owner), nullptr);
    EXPECT_EQ(viewWithNib("QETestMissing", owner), nullptr);
    NSBundle::registerNib("QETestPanel", nullptr);
    NSBundle::registerNib("QETestNotAView", nullptr);
    EXPECT_EQ(viewWithNib("QETestPanel", owner), nullptr);
}

TEST(NSArrayInteger, NumbersInArrays) {
    using namespace NSArray_Integer;
    using namespace NSMutableArray_Integer;
    ValueArray a;
    addInt(a, 3);
    addInt(a, 5);
    addInt(a, 3);
    a.push_back(Value("3"));  // a text is no number
    EXPECT_EQ(intAtIndex(a, 1), 5);
    EXPECT_TRUE(containsInt(a, 3));
    EXPECT_FALSE(containsInt(a, 7));
    EXPECT_EQ(indexOfInt(a, 5), 1);
    // Qualified because UIView_x, opened for the whole file, has an NSNotFound too.
    EXPECT_EQ(indexOfInt(a, 7), NSArray_Integer::NSNotFound);
    // Takes out both 3s and leaves the text: [3, 5, 3, "3"] becomes [5, "3"].
    removeInt(a, 3);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(intAtIndex(a, 0), 5);
    EXPECT_EQ(a[1], Value("3"));
    // The value comes before the index, and the text at 1 is overwritten, which gives [5, 9].
    replaceInt(a, 9, 1);
    EXPECT_EQ(intAtIndex(a, 1), 9);
    // Index 2 equals the size, and it must not append.
    replaceInt(a, 9, 2);  // no such index
    replaceInt(a, 9, -1);
    EXPECT_EQ(a.size(), 2u);
    // An index out of range is answered with 0, so a result of 0 does not prove that a 0 is
    // stored.
    EXPECT_EQ(intAtIndex(a, 5), 0);
}

}  // namespace
