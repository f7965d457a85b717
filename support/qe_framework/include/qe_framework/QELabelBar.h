// A horizontally scrolling strip of tag-like labels: each a disabled button
// whose title lies on the skin's stretched label image, appended 4 points
// after the previous one. Main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/UIButton.h"
#include "ui/UIScrollView.h"

class QELabelBar : public UIScrollView {
  public:
    explicit QELabelBar(CGRect frame = CGRect{});

    // createLabelBtn: the button for a text (skin image imgLabelBtnBK stretched
    // by sLabelBtnInsets to the text's width + the left inset and
    // fLabelBtnHeight; title colour clrLabelBarText; system font 12).
    static std::shared_ptr<UIButton> createLabelBtn(const std::string& text);
    // Appends the text's button and widens the content size to hold it.
    void addLabel(const std::string& text);
    // Removes every button, last first; the content size stays.
    void clearLabels();

    std::vector<std::shared_ptr<UIButton>> labelArray;
};
