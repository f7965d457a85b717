// The on-screen keyboard's stand-in. It shows while a text input is first
// responder (posting the platform's keyboard notifications with the frame in
// userInfo "UIKeyboardFrameEndUserInfoKey" {x, y, width, height}) and types
// into it through the insert path a real keyboard uses, one key at a time,
// so each key passes the input's delegate veto.
#pragma once

#include <string>
#include <string_view>

#include "ui/CGGeometry.h"

extern const char* const UIKeyboardWillShowNotification;
extern const char* const UIKeyboardDidShowNotification;
extern const char* const UIKeyboardWillHideNotification;
extern const char* const UIKeyboardDidHideNotification;
extern const char* const UIKeyboardFrameEndUserInfoKey;

enum UIKeyboardType {
    UIKeyboardTypeDefault,
    UIKeyboardTypeASCIICapable,
    UIKeyboardTypeNumbersAndPunctuation,
    UIKeyboardTypeURL,
    UIKeyboardTypeNumberPad,
    UIKeyboardTypePhonePad,
    UIKeyboardTypeNamePhonePad,
    UIKeyboardTypeEmailAddress,
    UIKeyboardTypeDecimalPad,
};

enum UIReturnKeyType {
    UIReturnKeyDefault,
    UIReturnKeyGo,
    UIReturnKeyGoogle,
    UIReturnKeyJoin,
    UIReturnKeyNext,
    UIReturnKeyRoute,
    UIReturnKeySearch,
    UIReturnKeySend,
    UIReturnKeyYahoo,
    UIReturnKeyDone,
    UIReturnKeyEmergencyCall,
};

enum UITextAutocapitalizationType {
    UITextAutocapitalizationTypeNone,
    UITextAutocapitalizationTypeWords,
    UITextAutocapitalizationTypeSentences,
    UITextAutocapitalizationTypeAllCharacters,
};

enum UITextAutocorrectionType {
    UITextAutocorrectionTypeDefault,
    UITextAutocorrectionTypeNo,
    UITextAutocorrectionTypeYes,
};

// What a keyboard types into (text fields and text views).
class UIKeyInput {
  public:
    virtual ~UIKeyInput() = default;
    virtual bool hasText() const = 0;
    // One key: a character, or "\n" for the return key.
    virtual void insertText(const std::string& text) = 0;
    virtual void deleteBackward() = 0;
    virtual UIReturnKeyType returnKeyType() const { return UIReturnKeyDefault; }
    virtual UIKeyboardType keyboardType() const { return UIKeyboardTypeDefault; }
};

class UIKeyboard {
  public:
    static bool isVisible();
    // In screen points (the bottom 216 points of the main screen).
    static CGRect frame();
    // The first responder when it takes keys, else null.
    static UIKeyInput* target();
    // Types the text one user-perceived character at a time; false when no
    // input has the focus.
    static bool type(std::string_view text);
    static bool pressReturn();
    static bool pressDelete();
    // The inputs call these when they become and stop being first responder.
    static void inputDidBegin();
    static void inputDidEnd();
    // Hides it without notifications (a fresh test environment).
    static void reset();
};
