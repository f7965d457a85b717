// The framework's loading panel: a rounded, half-transparent plate with an
// animation in the middle (the platform's activity indicator, or any view
// the caller sets) and an optional line of text under it. It fades in on
// start and out on stop, can make the view it covers ignore touches while
// shown (frozen), and can take itself away after a time-out and tell its
// delegate. Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui/UILabel.h"
#include "ui/UIView.h"

class NSTimer;
class QEActivityIndicatorView;

// Told of the time-out; held weakly.
class QEActivityIndicatorDelegate {
  public:
    virtual ~QEActivityIndicatorDelegate() = default;
    // activityIndicator:loadingTimeout:
    virtual void activityIndicator(QEActivityIndicatorView* indicator, double loadingTimeout) = 0;
};

class QEActivityIndicatorView : public UIView {
  public:
    // Style 1, radius 10, plate alpha 0.5, not frozen, no time-out,
    // transitions on, a clear background and the text label (white, centred,
    // in the system font of the skin's fQEActivityIndicatorViewFontSize).
    QEActivityIndicatorView();
    ~QEActivityIndicatorView() override;

    // 1: dark plate and white spinner; any other value: light plate and grey spinner.
    long style() const { return style_; }
    void setStyle(long style) { style_ = style; }
    std::shared_ptr<UIView> loadingView() const { return loadingView_; }
    // Lays the panel out around the view (and the text line under it).
    void setLoadingView(std::shared_ptr<UIView> view);
    // Only stored; laid out by the next setLoadingView.
    const std::optional<std::string>& text() const { return text_; }
    void setText(std::optional<std::string> text) { text_ = std::move(text); }
    float backgroundRadius() const { return backgroundRadius_; }
    void setBackgroundRadius(float radius) { backgroundRadius_ = radius; }
    float backgroundAlpha() const { return backgroundAlpha_; }
    void setBackgroundAlpha(float alpha) { backgroundAlpha_ = alpha; }
    bool frozen() const { return frozen_; }
    // Stores the flag and sets the current superview's user interaction to
    // the opposite (without a superview only the flag is stored).
    void setFrozen(bool frozen);
    double timeout() const { return timeout_; }
    void setTimeout(double seconds) { timeout_ = seconds; }
    std::shared_ptr<QEActivityIndicatorDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<QEActivityIndicatorDelegate>& delegate) { delegate_ = delegate; }
    bool transitionEnabled() const { return transitionEnabled_; }
    void setTransitionEnabled(bool on) { transitionEnabled_ = on; }

    // Shows the panel: a platform spinner when there is no loading view,
    // starts it, fades in (0.3 s) and arms the time-out when it is above 0.
    void start();
    // Lets the covered view take touches again, fades out (0.3 s) and leaves
    // its superview, and drops the time-out. The panel can be started again.
    void stop();
    // The time-out: stop, then the delegate with the time-out.
    void dismissIfTimeout();

    // The text line (tests).
    const std::shared_ptr<UILabel>& textLabel() const { return _textLabel; }
    // Whether a time-out is pending (tests).
    bool timeoutPending() const;

    void drawRect(CGRect rect) override;

  private:
    std::shared_ptr<NSTimer> _timer;
    std::shared_ptr<UILabel> _textLabel;
    long style_ = 1;
    std::shared_ptr<UIView> loadingView_;
    std::optional<std::string> text_;
    float backgroundRadius_ = 10;
    float backgroundAlpha_ = 0.5f;
    bool frozen_ = false;
    double timeout_ = 0;
    std::weak_ptr<QEActivityIndicatorDelegate> delegate_;
    bool transitionEnabled_ = true;
};
