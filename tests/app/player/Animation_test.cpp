// The bar animator: the hide and show slides (twice hidden moves twice as
// far), the gesture view's scale on completion, the timer held and
// restarted by the slides and by "controlViewAnimation", and one timer at
// most running after a restart.
#include "player/Animation.h"

#include <gtest/gtest.h>

#include "platform/app_environment.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "ui/UIView.h"
#include "ui_testing/UIDriver.h"

namespace {

class HideCounter : public animationViewDelegate {
  public:
    void ViewsHideAnimation() override { ++hides; }
    int hides = 0;
};

class AnimationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        animator->set_animationDelegate(counter);
    }
    void TearDown() override {
        // Released before the driver is reset, so the animator does not live on into the reset
        // state until the members are destroyed.
        animator.reset();
        UIDriver::reset();
    }
    // Reaches the animator only through the default notification centre, with no sender and info
    // as the payload.
    static void judge(const Value& info) {
        NSNotificationCenter::defaultCenter().postNotification(NSNotification(Animation::kNotification, nullptr, info));
    }

    // Environment and driver come before the animator: they exist when make() runs and are still
    // there when the members are destroyed.
    AppEnvironment env;
    UIDriver driver;
    std::shared_ptr<Animation> animator = Animation::make();
    std::shared_ptr<HideCounter> counter = std::make_shared<HideCounter>();
    std::shared_ptr<UIView> control = std::make_shared<UIView>(CGRect{{0, 400}, {320, 80}});
    std::shared_ptr<UIView> title = std::make_shared<UIView>(CGRect{{0, 0}, {320, 44}});
    std::shared_ptr<UIView> volume = std::make_shared<UIView>(CGRect{{280, 100}, {40, 150}});
    std::shared_ptr<UIView> gesture = std::make_shared<UIView>(CGRect{{0, 44}, {320, 356}});
};

TEST_F(AnimationTest, HideTwiceMovesTwiceAsFarAndShowReturns) {
    // Leaves out the last argument; the doubled distances below show that the default is to hide.
    animator->animationWithViews(control.get(), title.get(), volume.get(), gesture.get());
    animator->animationWithViews(control.get(), title.get(), volume.get(), gesture.get(), true);
    // The frames hold their final values before any time passes: 400 + 314 = 714 for the control
    // bar, -144 for the title and 440 for the volume view.
    EXPECT_FLOAT_EQ(control->frame().origin.y, 400 + 2 * 157);
    EXPECT_FLOAT_EQ(title->frame().origin.y, -2 * 72);
    EXPECT_FLOAT_EQ(volume->frame().origin.x, 280 + 2 * 80);
    EXPECT_FLOAT_EQ(gesture->transform().a, 1) << "scaled on completion only";
    driver.advance(0.5);
    // Each hide doubles the scale once its slide completes: 1, 2, 4.
    EXPECT_FLOAT_EQ(gesture->transform().a, 4);
    EXPECT_FLOAT_EQ(gesture->transform().d, 4);
    // One show takes back one hide only: the control bar goes from 714 to 557 and the scale from 4
    // to 2, so a second show would be needed to reach the start.
    animator->animationWithViews(control.get(), title.get(), volume.get(), gesture.get(), false);
    driver.advance(0.5);
    EXPECT_FLOAT_EQ(control->frame().origin.y, 400 + 157);
    EXPECT_FLOAT_EQ(title->frame().origin.y, -72);
    EXPECT_FLOAT_EQ(volume->frame().origin.x, 280 + 80);
    EXPECT_FLOAT_EQ(gesture->transform().a, 2);
}

TEST_F(AnimationTest, TimerHeldByHideAndRestartedByShow) {
    animator->startAnimationTimer();
    // Just past the timer's period of 10 s.
    driver.advance(10.1);
    EXPECT_EQ(counter->hides, 1);
    animator->animationWithViews(control.get(), title.get(), volume.get(), gesture.get(), true);
    // Six periods pass without a hide, so the timer is held, not merely delayed.
    driver.advance(60);
    EXPECT_EQ(counter->hides, 1) << "held";
    EXPECT_TRUE(animator->animationTimer()->isValid()) << "holding never invalidates";
    animator->animationWithViews(control.get(), title.get(), volume.get(), gesture.get(), false);
    // The show starts a full new period: nothing after 9.9 s, one hide by 10.1 s, and the periods
    // missed while held are not made up.
    driver.advance(9.9);
    EXPECT_EQ(counter->hides, 1);
    driver.advance(0.2);
    EXPECT_EQ(counter->hides, 2);
}

TEST_F(AnimationTest, NotificationJudges) {
    animator->startAnimationTimer();
    struct Case {
        const char* what;
        Value info;
        int hidesAfter12s;
    };
    ValueDictionary yes{{"judge", Value("YES")}}, no{{"judge", Value("NO")}}, other{{"judge", Value("maybe")}},
        none{{"other", Value("YES")}};
    judge(Value(yes));
    driver.advance(12);
    EXPECT_EQ(counter->hides, 0) << "YES holds";
    // If one of these restarted the timer, it would fire 10 s later, within the 12 s that follow.
    // The dictionary without "judge" carries "YES" under another key, so the key matters as well
    // as the value.
    judge(Value(other));
    judge(Value(none));
    judge(Value());
    driver.advance(12);
    EXPECT_EQ(counter->hides, 0) << "no judge, or another value, does not touch the timer";
    judge(Value(no));
    driver.advance(10.1);
    EXPECT_EQ(counter->hides, 1) << "NO fires 10 s later";
}

// A restarted timer replaces the previous one, which stops: one hide per period.
TEST_F(AnimationTest, RestartLeavesOneTimer) {
    animator->startAnimationTimer();
    // Keeps the old timer alive after the animator has replaced it, so that its validity can still
    // be asked.
    auto first = animator->animationTimer();
    driver.advance(5);
    animator->startAnimationTimer();
    EXPECT_FALSE(first->isValid());
    // The clock now stands at 14.9 s. The first timer would have fired at 10 s, so a count of zero
    // shows that it stopped; the new one is due at 15 s.
    driver.advance(9.9);
    EXPECT_EQ(counter->hides, 0);
    driver.advance(0.2);
    EXPECT_EQ(counter->hides, 1);
    // The clock reaches 25.1 s, past the second period at 25 s: the timer repeats, and a leftover
    // timer would push the count above 2.
    driver.advance(10);
    EXPECT_EQ(counter->hides, 2);
    std::weak_ptr<NSTimer> timer = animator->animationTimer();
    animator.reset();
    // Three more periods; the fixture holds the counter itself, so it can be read after the
    // animator is gone.
    driver.advance(30);
    EXPECT_EQ(counter->hides, 2) << "released with the animator";
}

}  // namespace
