// QESearchBar: the platform's search bar with the skin's search icon at the
// left of its text field and a clear area over the field's right end, made
// on the first editing: a tap on it empties the search text while editing and
// starts editing otherwise. The owner calls InitQESearchBar once after making
// the bar (held by a shared pointer). Main thread.
#pragma once

#include <memory>

#include "ui/UIButton.h"
#include "ui/UISearchBar.h"
#include "ui/UITextField.h"

class QESearchBar : public UISearchBar {
  public:
    using UISearchBar::UISearchBar;

    // Finds the text field and dresses it (icon, clear button while editing,
    // the editing-did-begin hook); false, changing nothing, without a field.
    bool InitQESearchBar();
    // The first direct subview that takes text input, or null.
    std::shared_ptr<UITextField> fetchTextField() const;
    // The field's editing-did-begin action: makes the clear area once.
    void textFieldEditingDidBegin(UITextField* field);
    // The clear area's touch-up-inside action.
    void onExtendedClearBtnPressed(UIButton* button);

    const std::shared_ptr<UITextField>& myTF() const { return myTF_; }
    // The clear area once made (tests).
    const std::shared_ptr<UIButton>& extendedClearBtn() const { return _extendedClearBtn; }

  private:
    std::shared_ptr<UIButton> _extendedClearBtn;
    std::shared_ptr<UITextField> myTF_;
};
