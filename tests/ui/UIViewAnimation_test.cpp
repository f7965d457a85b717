// Animations: the model takes the final values at once, completions and
// did-stop selectors run on the run loop after the time; keyed layer
// animations (fades, key-frame paths) and transactions without actions.
#include "platform/ns_object.h"
#include "ui/CAAnimation.h"
#include "ui/CATransaction.h"
#include "ui_test_support.h"

namespace {

// Records both ways an animation reports back: the selectors called by name for begin and commit
// blocks, and the CAAnimationDelegate calls for layer animations. The "layer" prefix keeps the two
// apart in the log. log_ is a bare pointer, so the vector must outlive any animation that may
// still report.
class AnimationLog : public NSObject, public CAAnimationDelegate {
  public:
    explicit AnimationLog(std::vector<std::string>* log) : log_(log) {}
    const SelectorTable& selectorTable() const override {
        // Built once and chained to the NSObject table. The names must match, colons included, the
        // strings a test passes when it sets the selectors, since that is how the methods are
        // found.
        static const SelectorTable table =
            SelectorTable(&NSObject::selectorTable())
                .method("animationDidStop:finished:context:", &AnimationLog::animationDidStopFinished)
                .method("animationWillStart:context:", &AnimationLog::animationWillStart);
        return table;
    }
    // The selector names three arguments, but the method receives them as one dictionary with the
    // keys animationID, finished and context.
    void animationDidStopFinished(const Value& info) {
        const ValueDictionary* d = info.dictionary();
        log_->push_back("stopped " + d->at("animationID").stringValue() + " " +
                        (d->at("finished").boolValue() ? "finished" : "unfinished") + " " +
                        d->at("context").stringValue());
    }
    void animationWillStart(const Value& info) {
        log_->push_back("will start " + info.dictionary()->at("animationID").stringValue());
    }
    void animationDidStart(CAAnimation*) override { log_->push_back("layer started"); }
    // The flag separates running to the end from being replaced or removed.
    void animationDidStop(CAAnimation*, bool finished) override {
        log_->push_back(finished ? "layer finished" : "layer interrupted");
    }

  private:
    std::vector<std::string>* log_;
};

TEST_F(UITest, TheModelTakesTheFinalValueAndTheCompletionComesAfterTheDuration) {
    auto v = view(0, 0, 100, 100);
    window->addSubview(v);
    std::vector<std::string> log;
    struct Case {
        const char* what;
        double duration, delay;
        bool enabled;
        // A negative notYet means that no waiting time is checked; the completion then just needs
        // a pass of the run loop.
        double notYet, done;  // when the completion must not have run yet, and when it has
    };
    const Case cases[] = {
        {"0.3 s", 0.3, 0, true, 0.29, 0.3},
        {"0.3 s after 0.2 s", 0.3, 0.2, true, 0.49, 0.5},
        {"no time", 0, 0, true, -1, 0},
        {"animations off", 1, 0, false, -1, 0},
    };
    for (const Case& c : cases) {
        // This switch is global to UIView, which is why it is set for each case and put back on
        // after the loop.
        UIView::setAnimationsEnabled(c.enabled);
        // Puts the alpha back to 1, so that reaching 0 below is the work of this case's block and
        // not left over from the last one.
        v->setAlpha(1);
        bool finished = false, ran = false;
        UIView::animateWithDuration(
            c.duration, c.delay, UIViewAnimationOptionCurveEaseOut,
            [&] {
                v->setAlpha(0);
                v->setCenter(CGPointMake(10, 20));
            },
            [&](bool f) {
                ran = true;
                finished = f;
            });
        EXPECT_EQ(v->alpha(), 0) << c.what << ": the model changes at once";
        EXPECT_EQ(v->center(), CGPointMake(10, 20)) << c.what;
        // Holds for the cases with no duration or with animations off as well: their completions
        // are also left to the run loop and not called inside animateWithDuration.
        EXPECT_EQ(UIView::animationsInFlight(), 1u) << c.what;
        if (c.notYet >= 0) {
            driver.advance(c.notYet);
            EXPECT_FALSE(ran) << c.what;
            // Advances just the remainder. For the delayed case that is 0.5 - 0.49 = 0.01 s, which
            // pins the completion to delay plus duration.
            driver.advance(c.done - c.notYet);
        } else {
            driver.runUntilIdle();
        }
        EXPECT_TRUE(ran) << c.what;
        EXPECT_TRUE(finished) << c.what;
        EXPECT_EQ(UIView::animationsInFlight(), 0u) << c.what;
    }
    UIView::setAnimationsEnabled(true);
    bool repeated = false;
    UIView::animateWithDuration(
        0.1, 0, UIViewAnimationOptionRepeat, [] {}, [&](bool) { repeated = true; });
    // Long enough for 50 rounds of 0.1 s.
    driver.advance(5);
    EXPECT_FALSE(repeated) << "a repeating animation never completes";
}

TEST_F(UITest, BeginAndCommitAnimationsCallTheDelegateByName) {
    std::vector<std::string> log;
    auto delegate = std::make_shared<AnimationLog>(&log);
    auto v = view(0, 0, 10, 10);
    // The settings that follow belong to the block opened here, so they have to come between begin
    // and commit. The name and the context come back in the stop message.
    UIView::beginAnimations("slide", Value("ctx"));
    UIView::setAnimationDuration(0.4);
    UIView::setAnimationDelegate(delegate);
    UIView::setAnimationWillStartSelector("animationWillStart:context:");
    UIView::setAnimationDidStopSelector("animationDidStop:finished:context:");
    v->setFrame(CGRectMake(100, 0, 10, 10));
    UIView::commitAnimations();
    EXPECT_EQ(v->frame().origin.x, 100);
    // Handles what is ready without using up the 0.4 s: the start is reported here, while the stop
    // has to wait for the advances below.
    driver.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"will start slide"}));
    driver.advance(0.39);
    EXPECT_EQ(log.size(), 1u);
    // Completes 0.39 + 0.01 = 0.4 s, the set duration, at which point the stop is due.
    driver.advance(0.01);
    EXPECT_EQ(log, (std::vector<std::string>{"will start slide", "stopped slide finished ctx"}));
}

TEST_F(UITest, KeyedLayerAnimationsStopFinishedOrInterrupted) {
    std::vector<std::string> log;
    auto delegate = std::make_shared<AnimationLog>(&log);
    auto v = view(0, 0, 10, 10);
    window->addSubview(v);
    auto fade = CATransition::animation();
    fade->duration = 0.3;
    fade->delegate = delegate;
    v->layer()->addAnimation(fade, "fade");
    EXPECT_EQ(v->layer()->animationForKey("fade"), fade);
    driver.advance(0.3);
    EXPECT_EQ(log, (std::vector<std::string>{"layer started", "layer finished"}));
    EXPECT_EQ(v->layer()->animationForKey("fade"), nullptr) << "removed on completion";

    log.clear();
    auto first = CATransition::animation();
    first->delegate = delegate;
    auto second = CATransition::animation();
    second->delegate = delegate;
    v->layer()->addAnimation(first, "fade");
    // No run-loop pass lies between the two adds, so the first is stopped before it could report a
    // start. The interruption is logged at once, inside the add.
    v->layer()->addAnimation(second, "fade");
    EXPECT_EQ(log, (std::vector<std::string>{"layer interrupted"})) << "the same key replaces the first";
    v->layer()->removeAnimationForKey("fade");
    // A full second passes to show that the removed animation sends neither a late start nor a
    // finish.
    driver.advance(1);
    EXPECT_EQ(log, (std::vector<std::string>{"layer interrupted", "layer interrupted"}))
        << "removal stops it unfinished and it never starts";

    log.clear();
    auto path = CAKeyframeAnimation::animationWithKeyPath("position");
    // Two legs of 100 points each. A fraction of 0.25 is 50 points along the first leg, 0.75 is
    // 150 points and so halfway down the second, and 2 is held at the last point.
    path->path = {{0, 0}, {100, 0}, {100, 100}};
    path->duration = 1;
    // The animation stays under its key after it has finished, until the layer is told to remove
    // it.
    path->removedOnCompletion = false;
    path->delegate = delegate;
    EXPECT_EQ(path->pointAtFraction(0.25), CGPointMake(50, 0));
    EXPECT_EQ(path->pointAtFraction(0.75), CGPointMake(100, 50));
    EXPECT_EQ(path->pointAtFraction(2), CGPointMake(100, 100));
    const CGPoint before = v->center();
    v->layer()->addAnimation(path, "move");
    driver.advance(1);
    EXPECT_EQ(log, (std::vector<std::string>{"layer started", "layer finished"}));
    EXPECT_EQ(v->center(), before) << "layer animations leave the model alone";
    EXPECT_EQ(v->layer()->animationKeys(), (std::vector<std::string>{"move"})) << "kept: not removed on completion";
    v->layer()->removeAllAnimations();
    EXPECT_TRUE(v->layer()->animationKeys().empty());
    // Still the two entries from the run itself: removing an animation that has finished sends no
    // second stop.
    EXPECT_EQ(log.size(), 2u) << "a finished animation does not stop again";
}

TEST_F(UITest, TransactionCompletionWaitsForItsAnimations) {
    std::vector<std::string> log;
    auto v = view(0, 0, 10, 10);
    CATransaction::begin();
    // The setting lasts for the open transaction; after the commit the query reports false again.
    CATransaction::setDisableActions(true);
    EXPECT_TRUE(CATransaction::disableActions());
    CATransaction::setCompletionBlock([&] { log.push_back("no actions done"); });
    // With actions disabled this change starts no animation, so the completion has nothing to wait
    // for.
    v->layer()->setCornerRadius(3);
    CATransaction::commit();
    EXPECT_FALSE(CATransaction::disableActions());
    driver.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"no actions done"})) << "nothing to wait for: a later pass";

    log.clear();
    CATransaction::begin();
    // Set before the animations are added. Both the layer fade and the view animation start before
    // the commit, and the block runs once the longer one is over.
    CATransaction::setCompletionBlock([&] { log.push_back("done"); });
    auto fade = CATransition::animation();
    fade->duration = 0.5;
    v->layer()->addAnimation(fade, "fade");
    UIView::animateWithDuration(
        0.2, [] {}, [&](bool) { log.push_back("view done"); });
    CATransaction::commit();
    // At 0.49 s the 0.2 s view animation has reported but the 0.5 s fade is still running, so
    // "done" must be absent until the last 0.01 s.
    driver.advance(0.49);
    EXPECT_EQ(log, (std::vector<std::string>{"view done"}));
    driver.advance(0.01);
    EXPECT_EQ(log, (std::vector<std::string>{"view done", "done"}));
}

}  // namespace
