// A multi-line text input in a scroll view. Keys go through
// shouldChangeTextInRange with UTF-16 ranges as in a text field; the return
// key inserts a line break (through the same veto). Non-editable text views
// show text only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui/CGContext.h"
#include "ui/NSRange.h"
#include "ui/UIKeyboard.h"
#include "ui/UIScrollView.h"

class UIFont;
class UITextView;

extern const char* const UITextViewTextDidBeginEditingNotification;
extern const char* const UITextViewTextDidEndEditingNotification;
extern const char* const UITextViewTextDidChangeNotification;

// Inherits the scroll callbacks, so one object can serve as both the text and the scroll delegate.
// Every method here has a default body, so a delegate overrides just the ones it needs.
class UITextViewDelegate : public UIScrollViewDelegate {
  public:
    // An empty optional means the delegate gives no answer, which differs from an explicit false.
    // An optional holding false still converts to true in an if, so a caller has to look at the
    // contained value and not only at its presence.
    virtual std::optional<bool> textViewShouldBeginEditing(UITextView* /*textView*/) { return std::nullopt; }
    virtual std::optional<bool> textViewShouldEndEditing(UITextView* /*textView*/) { return std::nullopt; }
    virtual void textViewDidBeginEditing(UITextView* /*textView*/) {}
    virtual void textViewDidEndEditing(UITextView* /*textView*/) {}
    // The range counts UTF-16 units while the strings hold bytes, so it can't index text()
    // directly: in UTF-8 an é is one unit but two bytes.
    virtual std::optional<bool> shouldChangeTextInRange(UITextView* /*textView*/, NSRange /*range*/,
                                                        const std::string& /*replacement*/) {
        return std::nullopt;
    }
    virtual void textViewDidChange(UITextView* /*textView*/) {}
    virtual void textViewDidChangeSelection(UITextView* /*textView*/) {}
};

class UITextView : public UIScrollView, public UIKeyInput {
  public:
    explicit UITextView(CGRect frame = CGRectZero);
    ~UITextView() override;

    // Null when no delegate was set or the last one has been destroyed. The returned pointer keeps
    // the delegate alive while the caller uses it.
    std::shared_ptr<UITextViewDelegate> textDelegate() const { return delegate_.lock(); }
    // Also the scroll view's delegate.
    void setDelegate(const std::shared_ptr<UITextViewDelegate>& delegate);

    // Refers to the member itself, so it shows later edits; copy it to keep the text from before a
    // change.
    const std::string& text() const { return text_; }
    void setText(const std::string& text);
    std::shared_ptr<UIFont> font() const { return font_; }
    void setFont(std::shared_ptr<UIFont> font);
    std::shared_ptr<UIColor> textColor() const { return textColor_; }
    void setTextColor(std::shared_ptr<UIColor> color);
    NSTextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(NSTextAlignment alignment);
    bool isEditable() const { return editable_; }
    void setEditable(bool on);
    bool isSecureTextEntry() const { return secure_; }
    // The comma runs both parts, so a redraw is requested even when the value stays the same.
    void setSecureTextEntry(bool on) { secure_ = on, setNeedsDisplay(); }
    UIKeyboardType keyboardType() const override { return keyboardType_; }
    void setKeyboardType(UIKeyboardType type) { keyboardType_ = type; }
    UIReturnKeyType returnKeyType() const override { return returnKeyType_; }
    void setReturnKeyType(UIReturnKeyType type) { returnKeyType_ = type; }
    NSRange selectedRange() const { return selection_; }
    void setSelectedRange(NSRange range);
    void scrollRangeToVisible(NSRange range);
    bool isEditing() const { return editing_; }

    // Any content counts, even a lone line break.
    bool hasText() const override { return !text_.empty(); }
    void insertText(const std::string& text) override;
    void deleteBackward() override;

    // A text view that isn't editable refuses first responder status here.
    bool canBecomeFirstResponder() const override { return editable_; }
    bool becomeFirstResponder() override;
    bool canResignFirstResponder() const override;
    bool resignFirstResponder() override;

    void drawRect(CGRect rect) override;
    void layoutSubviews() override;

  protected:
    void trackingTouchEndedWithoutDrag(CGPoint point) override;

  private:
    bool replace(NSRange range, const std::string& replacement);
    TextStyle style() const;
    void updateContentSize();

    // Weak, because a delegate often owns the view, and a strong pointer back would keep both
    // alive forever.
    std::weak_ptr<UITextViewDelegate> delegate_;
    std::string text_;
    std::shared_ptr<UIFont> font_;
    std::shared_ptr<UIColor> textColor_;
    NSTextAlignment alignment_ = NSTextAlignmentLeft;
    UIKeyboardType keyboardType_ = UIKeyboardTypeDefault;
    UIReturnKeyType returnKeyType_ = UIReturnKeyDefault;
    NSRange selection_{0, 0};
    bool editable_ = true;
    bool secure_ = false;
    bool editing_ = false;
};
