// Labels lined up from left to right; the group grows by each label's
// fitted width. Its labels are its subviews. Main thread.
#pragma once

#include <cfloat>
#include <memory>
#include <string>

#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UILabel.h"
#include "ui/UIView.h"

class QELabelGroup : public UIView {
  public:
    using UIView::UIView;
    // addLabel:forMaxWidth: the label fits its width to its text within the
    // maximum, lies at x = the group's width, y 0, with the group's height,
    // and the group grows by its width.
    void addLabel(const std::shared_ptr<UILabel>& label, float maxWidth = FLT_MAX);
    // addText:font:color: a clear label with the text, font and colour.
    std::shared_ptr<UILabel> addText(const std::string& text, const std::shared_ptr<UIFont>& font,
                                     const std::shared_ptr<UIColor>& color);
};
