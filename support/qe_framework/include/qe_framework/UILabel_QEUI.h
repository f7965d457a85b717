// Labels that size themselves to their text. The text is measured in the
// label's font, wrapped within the maximum width, without a height limit;
// an empty text measures 0 x 0.
#pragma once

#include <cfloat>

class UILabel;

// The label takes the measured width; x, y and height stay.
void qe_adjustsWidthToFitText(UILabel& label, float maxWidth = FLT_MAX);
// The label takes the measured width and height; x and y stay.
void qe_adjustsSizeToFitText(UILabel& label, float maxWidth);
