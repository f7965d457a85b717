// GKPBadgeView: a small count badge (white bold text on a stretched
// "badge-icon.png"). It hides itself for a nil, empty or "0…" value, is 25 by
// 25 points for one or two characters and 32 by 25, showing "99", for longer
// values. It takes no touches. Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui/UIView.h"

class UIImageView;
class UILabel;

class GKPBadgeView : public UIView {
  public:
    // Keeps the origin; the badge is 25 by 25.
    explicit GKPBadgeView(CGRect frame);
    // A badge placed by a layout: keeps the given frame as it is.
    static std::shared_ptr<GKPBadgeView> withPlacedFrame(CGRect frame);

    // nullopt stands for nil.
    void setValue(const std::optional<std::string>& value);
    const std::optional<std::string>& value() const { return value_; }

    std::shared_ptr<UILabel> badgeLabel;
    std::shared_ptr<UIImageView> badgeImageView;

  private:
    struct Placed {};
    GKPBadgeView(CGRect frame, Placed);
    void initialize();
    std::optional<std::string> value_;
};
