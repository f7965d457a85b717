// InputImageView: the framed background of an input field: the
// "common_input_bg" picture stretched with caps of 10 on every edge, the
// same whether made in code or by an interface file's builder.
#pragma once

#include "ui/UIImageView.h"

class InputImageView : public UIImageView {
  public:
    InputImageView();
    explicit InputImageView(CGRect frame);

    void initialize();
};
