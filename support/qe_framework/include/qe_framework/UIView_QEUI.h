// The framework's view helpers: the loading overlay (a QEActivityIndicatorView
// carrying the tag 1234321), bar shadows and fade transitions.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui/UIColor.h"
#include "ui/UIView.h"

class QEActivityIndicatorView;
class QEActivityIndicatorDelegate;

// The tag of the loading overlay.
inline constexpr long kQELoadingViewTag = 1234321;

// Shows the loading overlay over the view and answers it. When the view (or
// one inside it) already has the overlay, only its text is replaced (and its
// text line laid out again) and that overlay is answered. Otherwise a new
// panel 100 points high, 100 wide (or, for a text measured at 80 points or
// more, 20 points wider than the text, at most the screen's shorter side
// less 40), centred in the view's visible area, with plate alpha 0.5, the
// white loading animation (42 x 42; the platform spinner when the animation
// has no frames), frozen, with the time-out and the delegate, started. Null
// for a null view, or when the tag is taken by a view that is no overlay.
std::shared_ptr<QEActivityIndicatorView> qe_showLoadingViewWithTarget(
    UIView* view, const std::shared_ptr<QEActivityIndicatorDelegate>& delegate, double timeout,
    const std::optional<std::string>& text);
std::shared_ptr<QEActivityIndicatorView> qe_showLoadingViewWithTarget(
    UIView* view, const std::shared_ptr<QEActivityIndicatorDelegate>& delegate, double timeout);
std::shared_ptr<QEActivityIndicatorView> qe_showLoadingViewWithText(UIView* view,
                                                                    const std::optional<std::string>& text);
std::shared_ptr<QEActivityIndicatorView> qe_showLoadingView(UIView* view);
// Stops the overlay (it fades out and leaves); nothing without one.
void qe_hideLoadingView(UIView* view);

// The spelling "Sharow" is the interface's own.
void qe_applyBarSharowWithOffset(UIView& view, CGSize offset, float opacity, std::shared_ptr<UIColor> color);
// Offset (0, skin's fBarShadowHeight), opacity 0.4, black.
void qe_applyBarShadow(UIView& view);
// Offset (0, 0), opacity 0.
void qe_removeBarShadow(UIView& view);
// Black, offset (1, 1), opacity 0.2.
void qe_applyDefaultShadow(UIView& view);
// Replaces the layer animation under the key with a fade transition of the
// duration (0.3 s when not given).
void qe_applyFadeAnimationWithKey(UIView& view, const std::string& key, float duration = 0.3f);
void qe_removeFadeAnimationWithKey(UIView& view, const std::string& key);
