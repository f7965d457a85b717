// A scroll view: a window onto content larger than itself. The content
// offset is the bounds origin; the content size and inset set how far it
// scrolls. A finger that moves more than a few points drags the content
// (rubber-banding past the edges when bouncing is on); when it lifts while
// moving, the content decelerates on the main run loop and comes to rest at
// an edge, or at a page boundary when paging is on. setContentOffset with
// animation and scrollRectToVisible move in steps on the run loop too, so a
// test on the virtual clock sees the end after advance(0.3).
//
// While a finger drags the content and while it decelerates, the main run
// loop is in the tracking mode, so default-mode timers wait, as on the
// platform.
//
// Observable keys (KVO, on every set): "contentOffset" and "contentSize"
// (values: dictionaries {x, y} and {width, height}).
#pragma once

#include <memory>
#include <optional>

#include "ui/UIGeometry.h"
#include "ui/UIView.h"

class NSTimer;
class UIScrollView;

// The delegate, held weakly. Every method is optional.
class UIScrollViewDelegate {
  public:
    virtual ~UIScrollViewDelegate() = default;
    virtual void scrollViewDidScroll(UIScrollView* /*scrollView*/) {}
    virtual void scrollViewWillBeginDragging(UIScrollView* /*scrollView*/) {}
    virtual void scrollViewDidEndDragging(UIScrollView* /*scrollView*/, bool /*willDecelerate*/) {}
    virtual void scrollViewWillBeginDecelerating(UIScrollView* /*scrollView*/) {}
    virtual void scrollViewDidEndDecelerating(UIScrollView* /*scrollView*/) {}
    virtual void scrollViewDidEndScrollingAnimation(UIScrollView* /*scrollView*/) {}
    virtual std::optional<bool> scrollViewShouldScrollToTop(UIScrollView* /*scrollView*/) { return std::nullopt; }
};

inline constexpr CGFloat UIScrollViewDecelerationRateNormal = 0.998;  // speed kept per millisecond
inline constexpr CGFloat UIScrollViewDecelerationRateFast = 0.99;

class UIScrollView : public UIView {
  public:
    UIScrollView();
    explicit UIScrollView(CGRect frame);
    ~UIScrollView() override;

    std::shared_ptr<UIScrollViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<UIScrollViewDelegate>& delegate) { delegate_ = delegate; }

    CGPoint contentOffset() const { return bounds().origin; }
    void setContentOffset(CGPoint offset);
    // Animated: moves there in steps over 0.3 s, then
    // scrollViewDidEndScrollingAnimation.
    void setContentOffset(CGPoint offset, bool animated);
    CGSize contentSize() const { return contentSize_; }
    virtual void setContentSize(CGSize size);
    UIEdgeInsets contentInset() const { return contentInset_; }
    virtual void setContentInset(UIEdgeInsets inset);
    UIEdgeInsets scrollIndicatorInsets() const { return scrollIndicatorInsets_; }
    void setScrollIndicatorInsets(UIEdgeInsets inset) { scrollIndicatorInsets_ = inset; }
    // Scrolls the least needed to show the rectangle (content coordinates).
    void scrollRectToVisible(CGRect rect, bool animated);

    bool isScrollEnabled() const { return scrollEnabled_; }
    void setScrollEnabled(bool on) { scrollEnabled_ = on; }
    bool isPagingEnabled() const { return pagingEnabled_; }
    void setPagingEnabled(bool on) { pagingEnabled_ = on; }
    bool bounces() const { return bounces_; }
    void setBounces(bool on) { bounces_ = on; }
    bool alwaysBounceVertical() const { return alwaysBounceVertical_; }
    void setAlwaysBounceVertical(bool on) { alwaysBounceVertical_ = on; }
    bool alwaysBounceHorizontal() const { return alwaysBounceHorizontal_; }
    void setAlwaysBounceHorizontal(bool on) { alwaysBounceHorizontal_ = on; }
    bool showsVerticalScrollIndicator() const { return showsVerticalScrollIndicator_; }
    void setShowsVerticalScrollIndicator(bool on) { showsVerticalScrollIndicator_ = on; }
    bool showsHorizontalScrollIndicator() const { return showsHorizontalScrollIndicator_; }
    void setShowsHorizontalScrollIndicator(bool on) { showsHorizontalScrollIndicator_ = on; }
    bool scrollsToTop() const { return scrollsToTop_; }
    void setScrollsToTop(bool on) { scrollsToTop_ = on; }
    bool delaysContentTouches() const { return delaysContentTouches_; }
    void setDelaysContentTouches(bool on) { delaysContentTouches_ = on; }
    bool canCancelContentTouches() const { return canCancelContentTouches_; }
    void setCanCancelContentTouches(bool on) { canCancelContentTouches_ = on; }
    CGFloat decelerationRate() const { return decelerationRate_; }
    void setDecelerationRate(CGFloat rate) { decelerationRate_ = rate; }

    bool isTracking() const { return tracking_; }
    bool isDragging() const { return dragging_; }
    bool isDecelerating() const { return decelerating_; }

    // The offsets the content may rest at (without rubber-banding).
    CGPoint minimumContentOffset() const;
    CGPoint maximumContentOffset() const;
    // A view at rest whose offset lies outside those (after its insets shrank) scrolls back
    // into them; a touch or a running scroll is left alone.
    void settleIntoRange(bool animated);

    void setBounds(CGRect bounds) override;
    void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
    void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
    void touchesCancelled(const UITouchSet& touches, UIEvent* event) override;

  protected:
    // Hooks for subclasses (the table view): a touch that did not become a
    // drag began, ended without dragging, or turned into a drag.
    virtual void trackingTouchBegan(CGPoint /*pointInContent*/) {}
    virtual void trackingTouchEndedWithoutDrag(CGPoint /*pointInContent*/) {}
    virtual void trackingTouchBecameDrag() {}
    // Called after every change of the offset (before the delegate hears of it).
    virtual void contentOffsetChanged() {}
    // Stops deceleration and animated scrolling where they are.
    void stopScrolling();

  private:
    void startTimer();
    void setTrackingMode(bool on);
    void tick();
    void finishDeceleration();
    CGPoint clampedOffset(CGPoint p) const;
    CGFloat rubberBand(CGFloat value, CGFloat min, CGFloat max) const;

    std::weak_ptr<UIScrollViewDelegate> delegate_;
    CGSize contentSize_{};
    UIEdgeInsets contentInset_{};
    UIEdgeInsets scrollIndicatorInsets_{};
    bool scrollEnabled_ = true;
    bool pagingEnabled_ = false;
    bool bounces_ = true;
    bool alwaysBounceVertical_ = false;
    bool alwaysBounceHorizontal_ = false;
    bool showsVerticalScrollIndicator_ = true;
    bool showsHorizontalScrollIndicator_ = true;
    bool scrollsToTop_ = true;
    bool delaysContentTouches_ = true;
    bool canCancelContentTouches_ = true;
    CGFloat decelerationRate_ = UIScrollViewDecelerationRateNormal;

    bool tracking_ = false;
    bool dragging_ = false;
    bool decelerating_ = false;
    bool animating_ = false;
    CGPoint touchStart_{};  // in the superview's (the window's) coordinates
    CGPoint offsetStart_{};
    struct Sample {
        CGPoint point;
        double time;
    };
    Sample samples_[4]{};
    int sampleCount_ = 0;
    CGPoint velocity_{};  // points per second
    CGPoint target_{};    // of paging, bouncing back and animations
    CGPoint animFrom_{};
    double animStart_ = 0;
    double animDuration_ = 0;
    double lastTick_ = 0;
    bool stoppedByTouch_ = false;
    bool trackingMode_ =
        false;  // the run loop is in the tracking mode for us  // the touch stopped moving content: no tap
    std::shared_ptr<NSTimer> timer_;
};
