// A one-line text input. It becomes first responder on a tap (or
// becomeFirstResponder), which shows the keyboard; each key the keyboard
// types asks the delegate's shouldChangeCharactersInRange with the UTF-16
// range it replaces, and a veto drops that key only. The return key asks
// textFieldShouldReturn and inserts nothing. setText by the program asks
// nobody. Secure entry draws a dot per character.
//
// Text changes by keys post UITextFieldTextDidChangeNotification (object:
// the field) and send UIControlEventEditingChanged; beginning and ending send
// the editing-did-begin and -end events, a return the did-end-on-exit event.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/CGContext.h"
#include "ui/NSRange.h"
#include "ui/UIKeyboard.h"
#include "ui/UIControl.h"

class UIFont;
class UIImage;
class UITextField;

extern const char* const UITextFieldTextDidBeginEditingNotification;
extern const char* const UITextFieldTextDidEndEditingNotification;
extern const char* const UITextFieldTextDidChangeNotification;

enum UITextBorderStyle {
    UITextBorderStyleNone,
    UITextBorderStyleLine,
    UITextBorderStyleBezel,
    UITextBorderStyleRoundedRect,
};

enum UITextFieldViewMode {
    UITextFieldViewModeNever,
    UITextFieldViewModeWhileEditing,
    UITextFieldViewModeUnlessEditing,
    UITextFieldViewModeAlways,
};

class UITextFieldDelegate {
  public:
    virtual ~UITextFieldDelegate() = default;
    virtual std::optional<bool> textFieldShouldBeginEditing(UITextField* /*textField*/) { return std::nullopt; }
    virtual void textFieldDidBeginEditing(UITextField* /*textField*/) {}
    virtual std::optional<bool> textFieldShouldEndEditing(UITextField* /*textField*/) { return std::nullopt; }
    virtual void textFieldDidEndEditing(UITextField* /*textField*/) {}
    virtual std::optional<bool> shouldChangeCharactersInRange(UITextField* /*textField*/, NSRange /*range*/,
                                                              const std::string& /*replacement*/) {
        return std::nullopt;
    }
    virtual std::optional<bool> textFieldShouldClear(UITextField* /*textField*/) { return std::nullopt; }
    virtual std::optional<bool> textFieldShouldReturn(UITextField* /*textField*/) { return std::nullopt; }
};

class UITextField : public UIControl, public UIKeyInput {
  public:
    explicit UITextField(CGRect frame = CGRectZero);
    ~UITextField() override;

    std::shared_ptr<UITextFieldDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<UITextFieldDelegate>& delegate) { delegate_ = delegate; }

    const std::string& text() const { return text_; }
    // Sets the text without asking the delegate; the caret goes to the end.
    void setText(const std::string& text);
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(const std::string& placeholder);
    std::shared_ptr<UIFont> font() const { return font_; }
    void setFont(std::shared_ptr<UIFont> font);
    std::shared_ptr<UIColor> textColor() const { return textColor_; }
    void setTextColor(std::shared_ptr<UIColor> color);
    NSTextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(NSTextAlignment alignment);
    UITextBorderStyle borderStyle() const { return borderStyle_; }
    void setBorderStyle(UITextBorderStyle style);
    std::shared_ptr<UIImage> background() const { return background_; }
    void setBackground(std::shared_ptr<UIImage> image);
    UITextFieldViewMode clearButtonMode() const { return clearButtonMode_; }
    void setClearButtonMode(UITextFieldViewMode mode) { clearButtonMode_ = mode; }
    bool clearsOnBeginEditing() const { return clearsOnBeginEditing_; }
    void setClearsOnBeginEditing(bool on) { clearsOnBeginEditing_ = on; }
    std::shared_ptr<UIView> leftView() const { return leftView_; }
    void setLeftView(std::shared_ptr<UIView> view);
    UITextFieldViewMode leftViewMode() const { return leftViewMode_; }
    void setLeftViewMode(UITextFieldViewMode mode);
    std::shared_ptr<UIView> rightView() const { return rightView_; }
    void setRightView(std::shared_ptr<UIView> view);
    UITextFieldViewMode rightViewMode() const { return rightViewMode_; }
    void setRightViewMode(UITextFieldViewMode mode);
    void setEnabled(bool on) override;

    bool isSecureTextEntry() const { return secure_; }
    void setSecureTextEntry(bool on);
    UIKeyboardType keyboardType() const override { return keyboardType_; }
    void setKeyboardType(UIKeyboardType type) { keyboardType_ = type; }
    UIReturnKeyType returnKeyType() const override { return returnKeyType_; }
    void setReturnKeyType(UIReturnKeyType type) { returnKeyType_ = type; }
    UITextAutocapitalizationType autocapitalizationType() const { return autocapitalization_; }
    void setAutocapitalizationType(UITextAutocapitalizationType type) { autocapitalization_ = type; }
    UITextAutocorrectionType autocorrectionType() const { return autocorrection_; }
    void setAutocorrectionType(UITextAutocorrectionType type) { autocorrection_ = type; }
    bool enablesReturnKeyAutomatically() const { return enablesReturnKeyAutomatically_; }
    void setEnablesReturnKeyAutomatically(bool on) { enablesReturnKeyAutomatically_ = on; }

    bool isEditing() const { return editing_; }
    // The selection (a caret when empty) in UTF-16 units.
    NSRange selectedRange() const { return selection_; }
    void setSelectedRange(NSRange range);

    // Called after each change the keyboard makes (the editing-changed event).
    void setEditingChangedHandler(std::function<void()> handler) { editingChanged_ = std::move(handler); }

    // The keyboard's insert path.
    bool hasText() const override { return !text_.empty(); }
    void insertText(const std::string& text) override;
    void deleteBackward() override;

    bool canBecomeFirstResponder() const override { return isEnabled(); }
    bool becomeFirstResponder() override;
    bool canResignFirstResponder() const override;
    bool resignFirstResponder() override;

    // The text as drawn (dots for secure entry).
    std::string displayText() const;
    CGRect textRectForBounds(CGRect bounds) const;

    void drawRect(CGRect rect) override;
    void layoutSubviews() override;
    CGSize sizeThatFits(CGSize size) const override;
    void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded(const UITouchSet& touches, UIEvent* event) override;

  private:
    bool replace(NSRange range, const std::string& replacement);
    TextStyle style() const;

    std::weak_ptr<UITextFieldDelegate> delegate_;
    std::string text_, placeholder_;
    std::shared_ptr<UIFont> font_;
    std::shared_ptr<UIColor> textColor_;
    std::shared_ptr<UIImage> background_;
    NSTextAlignment alignment_ = NSTextAlignmentLeft;
    UITextBorderStyle borderStyle_ = UITextBorderStyleNone;
    UITextFieldViewMode clearButtonMode_ = UITextFieldViewModeNever;
    UITextFieldViewMode leftViewMode_ = UITextFieldViewModeNever;
    UITextFieldViewMode rightViewMode_ = UITextFieldViewModeNever;
    std::shared_ptr<UIView> leftView_, rightView_;
    UIKeyboardType keyboardType_ = UIKeyboardTypeDefault;
    UIReturnKeyType returnKeyType_ = UIReturnKeyDefault;
    UITextAutocapitalizationType autocapitalization_ = UITextAutocapitalizationTypeSentences;
    UITextAutocorrectionType autocorrection_ = UITextAutocorrectionTypeDefault;
    NSRange selection_{0, 0};
    bool secure_ = false;
    bool editing_ = false;
    bool clearsOnBeginEditing_ = false;
    bool enablesReturnKeyAutomatically_ = false;
    bool tapped_ = false;
    std::function<void()> editingChanged_;
};
