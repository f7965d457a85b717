// The skinned controls and bar items: the same look from code and from an
// interface file's builder, the bar items' geometry, pictures, title style
// and action.
#include <gtest/gtest.h>

#include "nimberaSupport/GrayButton.h"
#include "nimberaSupport/InputImageView.h"
#include "nimberaSupport/UIBarButtonItem_FZ.h"
#include "platform/app_environment.h"
#include "ui/NSBundle.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UILabel.h"
#include "ui_testing/UIDriver.h"

namespace {

// Counts the calls of the action the bar items are given, so a test can tell one firing from none
// or from two.
class Target : public NSObject {
  public:
    void fire() { ++fired; }
    int fired = 0;
};

class SkinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        UIImage::setImageSearchPath({std::string(NIMBERA_SOURCE_DIR) + "/support/nimberaSupport/resources"});
    }
    // The nib builder and the image search path are set through static calls and would outlive
    // this fixture, so they are cleared here. Otherwise a later test could load this test's
    // builder under the same name.
    void TearDown() override {
        NSBundle::registerNib("SkinTest", nullptr);
        UIImage::setImageSearchPath({});
        UIDriver::reset();
        resetAppEnvironment();
    }
    AppEnvironment env;
};

// The null check comes first because the lines after it use the pointer. A failed ASSERT in a
// helper returns only from the helper, so the calling test goes on with its other checks. The
// channels get a tolerance because 68 / 255.0 has no exact value, while an opaque alpha of 1 is
// exact.
void expectGrey(const std::shared_ptr<UIColor>& c, double v) {
    ASSERT_NE(c, nullptr);
    EXPECT_NEAR(c->red(), v, 1e-6);
    EXPECT_NEAR(c->green(), v, 1e-6);
    EXPECT_NEAR(c->blue(), v, 1e-6);
    EXPECT_EQ(c->alpha(), 1.0);
}

TEST_F(SkinTest, GrayButtonFromAnInterfaceFileLooksLikeOneFromCode) {
    // The order of the returned objects matters: the test reads the button from loaded[0] and the
    // input view from loaded[1].
    NSBundle::registerNib("SkinTest", [](const std::shared_ptr<NSObject>&) {
        auto b = std::make_shared<GrayButton>();
        // Here the button is made without a frame and gets it afterwards, while inCode gets its
        // frame in the constructor. Both ways have to end with the same skin.
        b->setFrame(CGRectMake(0, 0, 100, 40));
        auto i = std::make_shared<InputImageView>();
        return std::vector<std::shared_ptr<NSObject>>{b, i};
    });
    auto loaded = NSBundle::mainBundle()->loadNibNamed("SkinTest", nullptr);
    ASSERT_EQ(loaded.size(), 2u);
    auto fromFile = std::dynamic_pointer_cast<GrayButton>(loaded[0]);
    auto inCode = std::make_shared<GrayButton>(CGRectMake(0, 0, 100, 40));
    for (const auto& b : {fromFile, inCode}) {
        ASSERT_NE(b, nullptr);
        for (unsigned state : {UIControlStateNormal, UIControlStateHighlighted}) {
            expectGrey(b->titleColorForState(state), 68 / 255.0);
            auto picture = b->backgroundImageForState(state);
            ASSERT_NE(picture, nullptr) << state;
            EXPECT_EQ(picture->leftCapWidth(), 30);
            EXPECT_EQ(picture->topCapHeight(), 23);
        }
        // This compares the image objects and not their pixels: each state must have a picture of
        // its own.
        EXPECT_NE(b->backgroundImageForState(UIControlStateNormal),
                  b->backgroundImageForState(UIControlStateHighlighted));
    }
    for (const auto& v : {std::dynamic_pointer_cast<InputImageView>(loaded[1]),
                          std::make_shared<InputImageView>(CGRectMake(0, 0, 50, 50))}) {
        ASSERT_NE(v, nullptr);
        ASSERT_NE(v->image(), nullptr);
        const UIEdgeInsets caps = v->image()->capInsets();
        EXPECT_EQ(caps.top, 10);
        EXPECT_EQ(caps.left, 10);
        EXPECT_EQ(caps.bottom, 10);
        EXPECT_EQ(caps.right, 10);
    }
}

TEST_F(SkinTest, BarItemsGeometryPicturesAndAction) {
    auto target = std::make_shared<Target>();
    struct Case {
        const char* what;
        std::shared_ptr<UIBarButtonItem> item;
        CGRect button, container;
        const char* title;
    };
    // A button's frame is relative to its container, so x = -5 moves the first two buttons five
    // points past the container's left edge, while the "left" item starts at 0.
    const Case cases[] = {
        {"back", UIBarButtonItem_FZ::backItemWithTarget(target, &Target::fire), CGRectMake(-5, 0, 44, 45),
         CGRectMake(0, 0, 44, 45), ""},
        {"titled", UIBarButtonItem_FZ::itemWithTitle("编辑", target, &Target::fire), CGRectMake(-5, 1, 52, 31),
         CGRectMake(0, 0, 52, 31), "编辑"},
        {"left", UIBarButtonItem_FZ::leftItemWithTitle("关闭", target, &Target::fire), CGRectMake(0, 0, 52, 31),
         CGRectMake(0, 0, 52, 31), "关闭"},
    };
    // One target serves all the cases, so this total runs on through the loop: 1 after "back", 2
    // after "titled", 3 after "left".
    int fired = 0;
    for (const Case& c : cases) {
        auto container = c.item->customView();
        ASSERT_NE(container, nullptr) << c.what;
        EXPECT_EQ(container->frame(), c.container) << c.what;
        ASSERT_EQ(container->subviews().size(), 1u);
        auto button = std::dynamic_pointer_cast<UIButton>(container->subviews()[0]);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->buttonType(), UIButtonTypeCustom);
        EXPECT_EQ(button->frame(), c.button) << c.what;
        EXPECT_NE(button->backgroundImageForState(UIControlStateNormal), nullptr) << c.what;
        EXPECT_NE(button->backgroundImageForState(UIControlStateHighlighted), nullptr) << c.what;
        EXPECT_EQ(button->titleForState(UIControlStateNormal), c.title);
        // The back item has an empty title, so font and colour are checked for the titled ones
        // only.
        if (*c.title != '\0') {
            EXPECT_EQ(button->titleLabel()->font()->pointSize(), 12);
            expectGrey(button->titleColorForState(UIControlStateNormal), 94 / 255.0);
        }
        button->sendActionsForControlEvents(UIControlEventTouchUpInside);
        EXPECT_EQ(target->fired, ++fired) << c.what;
    }
}

}  // namespace
