/*
 * Sets the stretched frame picture from both constructors through initialize; if the picture isn't
 * found, no image is set.
 */
#include "nimberaSupport/InputImageView.h"

#include "ui/UIImage.h"

InputImageView::InputImageView() { initialize(); }

InputImageView::InputImageView(CGRect frame) : UIImageView(frame) { initialize(); }

void InputImageView::initialize() {
    if (auto picture = UIImage::imageNamed("common_input_bg.png"))
        setImage(picture->resizableImageWithCapInsets(UIEdgeInsetsMake(10, 10, 10, 10)));
}
