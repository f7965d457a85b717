// Label helpers of the list cells: whether a label's text is cut, and a copy
// of a label. Main thread.
#pragma once

#include <memory>

#include "ui/UILabel.h"

namespace UILabel_FZ {
// YES when the text, measured on one line in the label's font, is wider than
// the label's frame (the label shows it truncated).
bool fz_shrink(const UILabel& label);
// A new label with the same frame, text, font, colours, alignment, line
// settings and view properties; without subviews and not in any superview.
std::shared_ptr<UILabel> fz_clone(const UILabel& label);
}  // namespace UILabel_FZ
