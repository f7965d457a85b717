// The keyboard's entry into a text-editing responder: text inserted at the
// caret (which is where a field's per-change veto runs), a backspace, and
// whether there is text. The desktop host sends the input method's commits
// here, the test driver its typed text.
#pragma once

#include <string>

class UIKeyInput {
  public:
    virtual ~UIKeyInput() = default;
    virtual bool hasText() const = 0;
    // UTF-8; "\n" is the return key.
    virtual void insertText(const std::string& text) = 0;
    virtual void deleteBackward() = 0;
};
