// A view: a rectangle in its superview with subviews drawn over it, in the
// platform's semantics.
//
// Geometry: frame is derived from center, bounds size and transform (the
// transform turns and scales around the centre); the bounds origin shifts
// the subviews. Setting a new size autoresizes the subviews by their masks
// and asks for layout.
// Order: subviews() runs back to front; the last subview is drawn on top and
// hit first. Clipping is off by default.
// Passes: setNeedsLayout and setNeedsDisplay mark the view and ask the main
// run loop for a pass; at its end the UI lays out what is marked in every
// window (layoutSubviews, parents before children) and then draws the
// screens. layoutIfNeeded lays out at once.
// Ownership: views are held by std::shared_ptr (std::make_shared<UIView>(frame));
// a view holds its subviews, a subview points back without holding.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/value.h"
#include "ui/CALayer.h"
#include "ui/CGAffineTransform.h"
#include "ui/CGGeometry.h"
#include "ui/UIColor.h"
#include "ui/UIResponder.h"

class UIWindow;
class UIGestureRecognizer;
class CGContext;

enum UIViewAutoresizing : unsigned {
    UIViewAutoresizingNone = 0,
    UIViewAutoresizingFlexibleLeftMargin = 1 << 0,
    UIViewAutoresizingFlexibleWidth = 1 << 1,
    UIViewAutoresizingFlexibleRightMargin = 1 << 2,
    UIViewAutoresizingFlexibleTopMargin = 1 << 3,
    UIViewAutoresizingFlexibleHeight = 1 << 4,
    UIViewAutoresizingFlexibleBottomMargin = 1 << 5,
};

enum UIViewContentMode {
    UIViewContentModeScaleToFill,
    UIViewContentModeScaleAspectFit,
    UIViewContentModeScaleAspectFill,
    UIViewContentModeRedraw,
    UIViewContentModeCenter,
    UIViewContentModeTop,
    UIViewContentModeBottom,
    UIViewContentModeLeft,
    UIViewContentModeRight,
    UIViewContentModeTopLeft,
    UIViewContentModeTopRight,
    UIViewContentModeBottomLeft,
    UIViewContentModeBottomRight,
};

enum UIViewAnimationOptions : unsigned {
    UIViewAnimationOptionLayoutSubviews = 1u << 0,
    UIViewAnimationOptionAllowUserInteraction = 1u << 1,
    UIViewAnimationOptionBeginFromCurrentState = 1u << 2,
    UIViewAnimationOptionRepeat = 1u << 3,
    UIViewAnimationOptionAutoreverse = 1u << 4,
    UIViewAnimationOptionCurveEaseInOut = 0u << 16,
    UIViewAnimationOptionCurveEaseIn = 1u << 16,
    UIViewAnimationOptionCurveEaseOut = 2u << 16,
    UIViewAnimationOptionCurveLinear = 3u << 16,
    UIViewAnimationOptionTransitionNone = 0u << 20,
    UIViewAnimationOptionTransitionFlipFromLeft = 1u << 20,
    UIViewAnimationOptionTransitionFlipFromRight = 2u << 20,
    UIViewAnimationOptionTransitionCurlUp = 3u << 20,
    UIViewAnimationOptionTransitionCurlDown = 4u << 20,
    UIViewAnimationOptionTransitionCrossDissolve = 5u << 20,
};

enum UIViewAnimationCurve {
    UIViewAnimationCurveEaseInOut,
    UIViewAnimationCurveEaseIn,
    UIViewAnimationCurveEaseOut,
    UIViewAnimationCurveLinear,
};

class UIView : public UIResponder {
  public:
    UIView();
    explicit UIView(CGRect frame);
    ~UIView() override;

    // This view as a shared pointer (the view must be held by one).
    std::shared_ptr<UIView> sharedView();
    std::shared_ptr<const UIView> sharedView() const;

    // Geometry.
    CGRect frame() const;
    virtual void setFrame(CGRect frame);
    CGRect bounds() const { return bounds_; }
    virtual void setBounds(CGRect bounds);
    CGPoint center() const { return center_; }
    virtual void setCenter(CGPoint center);
    CGAffineTransform transform() const { return transform_; }
    virtual void setTransform(const CGAffineTransform& t);

    // Hierarchy.
    std::shared_ptr<UIView> superview() const;
    UIView* superviewPtr() const { return superview_; }
    const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
    // The window at the root of the view's tree (null when not in one).
    UIWindow* window() const;
    // Adds on top; a view that has another superview moves here; adding a
    // view that is already a subview brings it to the front.
    void addSubview(const std::shared_ptr<UIView>& view);
    // index past the end adds on top.
    void insertSubview(const std::shared_ptr<UIView>& view, long index);
    void insertSubviewBelow(const std::shared_ptr<UIView>& view, const UIView* sibling);
    void insertSubviewAbove(const std::shared_ptr<UIView>& view, const UIView* sibling);
    void bringSubviewToFront(const UIView* view);
    void sendSubviewToBack(const UIView* view);
    void exchangeSubviewAtIndex(long index1, long index2);
    void removeFromSuperview();
    bool isDescendantOfView(const UIView* view) const;
    // This view when its tag matches, else the first match depth first.
    UIView* viewWithTag(long tag) const;

    virtual void willMoveToSuperview(UIView* /*newSuperview*/) {}
    virtual void didMoveToSuperview() {}
    virtual void willMoveToWindow(UIWindow* /*newWindow*/) {}
    virtual void didMoveToWindow() {}
    virtual void didAddSubview(UIView* /*subview*/) {}
    virtual void willRemoveSubview(UIView* /*subview*/) {}

    // Appearance and interaction.
    long tag() const { return tag_; }
    void setTag(long tag) { tag_ = tag; }
    CGFloat alpha() const { return alpha_; }
    virtual void setAlpha(CGFloat alpha);
    bool isHidden() const { return hidden_; }
    virtual void setHidden(bool hidden);
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool opaque) { opaque_ = opaque; }
    std::shared_ptr<UIColor> backgroundColor() const { return backgroundColor_; }
    virtual void setBackgroundColor(std::shared_ptr<UIColor> color);
    bool clipsToBounds() const { return clipsToBounds_; }
    void setClipsToBounds(bool on);
    UIViewContentMode contentMode() const { return contentMode_; }
    void setContentMode(UIViewContentMode mode);
    bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
    virtual void setUserInteractionEnabled(bool on) { userInteractionEnabled_ = on; }
    bool isMultipleTouchEnabled() const { return multipleTouchEnabled_; }
    void setMultipleTouchEnabled(bool on) { multipleTouchEnabled_ = on; }
    bool isExclusiveTouch() const { return exclusiveTouch_; }
    void setExclusiveTouch(bool on) { exclusiveTouch_ = on; }
    CALayer* layer() { return &layer_; }
    const CALayer* layer() const { return &layer_; }

    // Layout.
    unsigned autoresizingMask() const { return autoresizingMask_; }
    void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }
    bool autoresizesSubviews() const { return autoresizesSubviews_; }
    void setAutoresizesSubviews(bool on) { autoresizesSubviews_ = on; }
    virtual void layoutSubviews() {}
    void setNeedsLayout();
    bool needsLayout() const { return needsLayout_; }
    // Lays out this view, then its subviews, where marked.
    void layoutIfNeeded();
    // The default answers the current bounds size.
    virtual CGSize sizeThatFits(CGSize size) const;
    void sizeToFit();

    // Drawing: drawRect draws the view's own content on the current context
    // (UIGraphicsGetCurrentContext) in bounds coordinates, over its
    // background colour and under its subviews.
    virtual void drawRect(CGRect rect);
    void setNeedsDisplay();
    void setNeedsDisplayInRect(CGRect rect);
    bool needsDisplay() const { return needsDisplay_; }

    // Converting between views (null: the window's coordinates; between
    // windows through the screen).
    CGPoint convertPointToView(CGPoint point, const UIView* view) const;
    CGPoint convertPointFromView(CGPoint point, const UIView* view) const;
    CGRect convertRectToView(CGRect rect, const UIView* view) const;
    CGRect convertRectFromView(CGRect rect, const UIView* view) const;
    // The platform's spellings.
    CGPoint convertPoint(CGPoint point, const UIView* toView) const { return convertPointToView(point, toView); }
    CGRect convertRect(CGRect rect, const UIView* toView) const { return convertRectToView(rect, toView); }

    // Hit testing, in this view's coordinates: null when the view is hidden,
    // does not take touches, is (nearly) transparent or the point is not
    // inside; else the frontmost subview that answers, or this view.
    virtual UIView* hitTest(CGPoint point, UIEvent* event);
    virtual bool pointInside(CGPoint point, UIEvent* event) const;

    // Gesture recognisers see touches on this view and its subviews first.
    void addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer);
    void removeGestureRecognizer(const UIGestureRecognizer* recognizer);
    const std::vector<std::shared_ptr<UIGestureRecognizer>>& gestureRecognizers() const { return recognizers_; }
    // Asked of the view a touch hit when a recogniser of one of its ancestors
    // is about to begin; false makes that recogniser fail.
    virtual bool gestureRecognizerShouldBegin(UIGestureRecognizer* /*recognizer*/) { return true; }

    // Responder chain: the managing controller when set, else the superview.
    UIResponder* nextResponder() const override;
    bool becomeFirstResponder() override;
    // The controller that manages this view (set by the controller).
    void setViewDelegate(UIResponder* controller) { viewDelegate_ = controller; }
    UIResponder* viewDelegate() const { return viewDelegate_; }
    // Resigns the first responder inside this view's tree.
    bool endEditing(bool force);

    // The text a person reads on the view (a label's text, a button's title),
    // or the one set; the test driver finds views by it.
    virtual std::string accessibilityLabel() const { return accessibilityLabel_; }
    void setAccessibilityLabel(std::string text) { accessibilityLabel_ = std::move(text); }

    // Animations. The model takes the final values at once (the animations
    // block runs now); the completion runs on the main run loop after the
    // delay and the duration, with finished = true (at once in a later pass
    // when animations are disabled or the time is 0). A repeating animation
    // never completes.
    static void animateWithDuration(double duration, std::function<void()> animations);
    static void animateWithDuration(double duration, std::function<void()> animations,
                                    std::function<void(bool)> completion);
    static void animateWithDuration(double duration, double delay, unsigned options, std::function<void()> animations,
                                    std::function<void(bool)> completion);
    static void transitionWithView(UIView* view, double duration, unsigned options, std::function<void()> animations,
                                   std::function<void(bool)> completion);
    // The older block-less form: changes between begin and commit form one
    // animation; the delegate's did-stop selector is called by name with a
    // dictionary {"animationID", "finished", "context"} when it ends, the
    // will-start selector with {"animationID", "context"} in a later pass.
    static void beginAnimations(const std::string& animationID, Value context = Value());
    static void setAnimationDuration(double seconds);
    static void setAnimationDelay(double seconds);
    static void setAnimationCurve(UIViewAnimationCurve curve);
    static void setAnimationRepeatCount(float count);
    static void setAnimationBeginsFromCurrentState(bool on);
    static void setAnimationDelegate(std::shared_ptr<NSObject> delegate);
    static void setAnimationWillStartSelector(std::string selector);
    static void setAnimationDidStopSelector(std::string selector);
    static void commitAnimations();
    static void setAnimationsEnabled(bool on);
    static bool areAnimationsEnabled();
    static void performWithoutAnimation(const std::function<void()>& changes);
    // Animations whose completion is still to come (tests).
    static size_t animationsInFlight();

    // From the view's coordinates to its superview's, and back.
    CGPoint pointToSuperview(CGPoint p) const;
    CGPoint pointFromSuperview(CGPoint p) const;

  protected:
    // Called after the bounds size changed (autoresizes the subviews).
    void boundsSizeChanged(CGSize oldSize);

  private:
    friend class UIWindow;
    friend struct UIRenderAccess;
    void resizeSubviews(CGSize oldSize);
    void setSuperviewInternal(UIView* superview);
    void notifyWindowChange(UIWindow* oldWindow, UIWindow* newWindow, bool did);
    void markLayoutPath();
    CGPoint toRootSpace(CGPoint p, const UIView** root) const;
    CGPoint fromRootSpace(CGPoint p) const;

    CGPoint center_{};
    CGRect bounds_{};
    CGAffineTransform transform_{};
    UIView* superview_ = nullptr;
    std::vector<std::shared_ptr<UIView>> subviews_;
    std::vector<std::shared_ptr<UIGestureRecognizer>> recognizers_;
    UIResponder* viewDelegate_ = nullptr;
    CALayer layer_{this};
    std::shared_ptr<UIColor> backgroundColor_;
    std::string accessibilityLabel_;
    long tag_ = 0;
    CGFloat alpha_ = 1;
    unsigned autoresizingMask_ = UIViewAutoresizingNone;
    UIViewContentMode contentMode_ = UIViewContentModeScaleToFill;
    bool hidden_ = false;
    bool opaque_ = true;
    bool clipsToBounds_ = false;
    bool userInteractionEnabled_ = true;
    bool multipleTouchEnabled_ = false;
    bool exclusiveTouch_ = false;
    bool autoresizesSubviews_ = true;
    bool needsLayout_ = true;
    bool childNeedsLayout_ = false;
    bool needsDisplay_ = true;
};
