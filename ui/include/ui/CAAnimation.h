// Layer animations, added to a layer under a key. The model never changes
// by them: they only run for their duration on the main run loop (the
// desktop renderer may show them); then the delegate hears that they
// stopped (finished), and they leave the layer unless removedOnCompletion is
// off. Removing one early (or adding another under its key) stops it
// unfinished. The animation holds its delegate, as on the platform.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"
#include "ui/CGGeometry.h"

class CAAnimation;

class CAAnimationDelegate {
  public:
    virtual ~CAAnimationDelegate() = default;
    virtual void animationDidStart(CAAnimation*) {}
    virtual void animationDidStop(CAAnimation*, bool /*finished*/) {}
};

extern const char* const kCAFillModeRemoved;
extern const char* const kCAFillModeForwards;
extern const char* const kCATransitionFade;
extern const char* const kCATransitionMoveIn;
extern const char* const kCATransitionPush;
extern const char* const kCATransitionReveal;
extern const char* const kCATransitionFromRight;
extern const char* const kCATransitionFromLeft;
extern const char* const kCATransitionFromTop;
extern const char* const kCATransitionFromBottom;
extern const char* const kCAAnimationLinear;
extern const char* const kCAAnimationPaced;

class CAAnimation : public NSObject {
  public:
    static std::shared_ptr<CAAnimation> animation() { return std::make_shared<CAAnimation>(); }

    // 0 means the default of 0.25 s.
    double duration = 0;
    double beginTime = 0;  // delay after adding, in seconds
    float repeatCount = 0;
    bool autoreverses = false;
    bool removedOnCompletion = true;
    std::string fillMode = kCAFillModeRemoved;
    std::shared_ptr<CAAnimationDelegate> delegate;

    // The whole time it runs: duration (or 0.25) x repeats x 2 when it autoreverses.
    double activeDuration() const;
};

class CAPropertyAnimation : public CAAnimation {
  public:
    std::string keyPath;
};

class CABasicAnimation : public CAPropertyAnimation {
  public:
    static std::shared_ptr<CABasicAnimation> animationWithKeyPath(std::string keyPath);
    Value fromValue, toValue, byValue;
};

// A key-frame animation: values at key times, or (for "position") a path of
// points followed at an even pace.
class CAKeyframeAnimation : public CAPropertyAnimation {
  public:
    static std::shared_ptr<CAKeyframeAnimation> animationWithKeyPath(std::string keyPath);
    std::vector<Value> values;
    std::vector<CGPoint> path;
    std::vector<double> keyTimes;
    std::string calculationMode = kCAAnimationLinear;

    // Where the path puts the layer at a fraction (0..1) of the animation.
    CGPoint pointAtFraction(double fraction) const;
};

// A transition of a layer's whole content ("fade", "push" ...).
class CATransition : public CAAnimation {
  public:
    static std::shared_ptr<CATransition> animation() { return std::make_shared<CATransition>(); }
    std::string type = kCATransitionFade;
    std::string subtype;
};
