// GrayButton: the application's grey push button. Made in code (a frame) or
// by an interface file's builder (no frame), it gets the same look: title
// colour 68/255 grey for the normal and the highlighted state, and the
// stretched "common_gray_btn" pictures as background images.
#pragma once

#include "ui/UIButton.h"

class GrayButton : public UIButton {
  public:
    // What an interface file's builder makes (the frame set afterwards).
    GrayButton();
    explicit GrayButton(CGRect frame);

    // The look: title colours and background pictures.
    void initialize();
};
