/*
 * Implements a single-line editable text field: key input, focus changes, layout of the side views
 * and drawing. Key input arrives at insertText or deleteBackward and goes through replace, which
 * asks the delegate, edits text_, moves the caret and then reports the change. The editing_ flag
 * follows first-responder status and, together with the view modes, decides which side views and
 * clear button are shown. Ranges count UTF-16 units rather than bytes of text_, so offsets have to
 * come from utf16Length. Setters only store state and request a redraw or a layout pass.
 */
#include "ui/UITextField.h"

#include <algorithm>

#include "platform/notification_center.h"
#include "ui/UIFont.h"
#include "ui/UITouch.h"

const char* const UITextFieldTextDidBeginEditingNotification = "UITextFieldTextDidBeginEditingNotification";
const char* const UITextFieldTextDidEndEditingNotification = "UITextFieldTextDidEndEditingNotification";
const char* const UITextFieldTextDidChangeNotification = "UITextFieldTextDidChangeNotification";

namespace {

constexpr CGFloat kInset = 7;

std::string dots(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "\u25CF";
    return s;
}

// Any mode other than the three tested here yields false, so such an item stays hidden whether or
// not the field is being edited.
bool showsIn(UITextFieldViewMode mode, bool editing) {
    return mode == UITextFieldViewModeAlways || (mode == UITextFieldViewModeWhileEditing && editing) ||
           (mode == UITextFieldViewModeUnlessEditing && !editing);
}

}  // namespace

UITextField::UITextField(CGRect frame) : UIControl(frame) {
    font_ = UIFont::systemFontOfSize(17);
    textColor_ = UIColor::blackColor();
    setOpaque(false);
}

UITextField::~UITextField() = default;

TextStyle UITextField::style() const {
    TextStyle s;
    // setFont may store null, so the fallback guarantees a font for measuring and drawing.
    s.font = font_ ? font_ : UIFont::systemFontOfSize(17);
    s.alignment = alignment_;
    s.numberOfLines = 1;
    s.lineBreakMode = NSLineBreakByTruncatingHead;  // the caret end stays in view
    return s;
}

// Replaces the text from code: the caret goes to the end, and neither the delegate nor any change
// event is involved. Input from the keyboard takes the route through replace instead.
void UITextField::setText(const std::string& text) {
    text_ = text;
    size_t n = utf16Length(text_);
    selection_ = NSRange{n, 0};
    setNeedsDisplay();
}

void UITextField::setPlaceholder(const std::string& placeholder) {
    placeholder_ = placeholder;
    setNeedsDisplay();
}

void UITextField::setFont(std::shared_ptr<UIFont> font) {
    font_ = std::move(font);
    setNeedsDisplay();
}

void UITextField::setTextColor(std::shared_ptr<UIColor> color) {
    textColor_ = std::move(color);
    setNeedsDisplay();
}

void UITextField::setTextAlignment(NSTextAlignment alignment) {
    alignment_ = alignment;
    setNeedsDisplay();
}

void UITextField::setBorderStyle(UITextBorderStyle style) {
    borderStyle_ = style;
    if (style == UITextBorderStyleRoundedRect && !backgroundColor()) setBackgroundColor(nullptr);
    setNeedsDisplay();
}

void UITextField::setBackground(std::shared_ptr<UIImage> image) {
    background_ = std::move(image);
    setNeedsDisplay();
}

// The old view is detached only if it is still a child of this field, because other code may have
// moved it to another parent. The new view is not added here; layoutSubviews does that once its
// mode allows it.
void UITextField::setLeftView(std::shared_ptr<UIView> view) {
    if (leftView_ && leftView_->superviewPtr() == this) leftView_->removeFromSuperview();
    leftView_ = std::move(view);
    setNeedsLayout();
}

void UITextField::setRightView(std::shared_ptr<UIView> view) {
    if (rightView_ && rightView_->superviewPtr() == this) rightView_->removeFromSuperview();
    rightView_ = std::move(view);
    setNeedsLayout();
}

void UITextField::setLeftViewMode(UITextFieldViewMode mode) {
    leftViewMode_ = mode;
    setNeedsLayout();
}

void UITextField::setRightViewMode(UITextFieldViewMode mode) {
    rightViewMode_ = mode;
    setNeedsLayout();
}

void UITextField::setEnabled(bool on) {
    UIControl::setEnabled(on);
    // The delegate can refuse to end editing, so the field may stay first responder while
    // disabled. insertText and deleteBackward therefore check isEnabled themselves.
    if (!on && isFirstResponder()) resignFirstResponder();
    setNeedsDisplay();
}

void UITextField::setSecureTextEntry(bool on) {
    secure_ = on;
    setNeedsDisplay();
}

void UITextField::setSelectedRange(NSRange range) {
    size_t n = utf16Length(text_);
    // The location is clamped first so that n - range.location cannot wrap around in unsigned
    // arithmetic. With 5 units of text, {3, 10} becomes {3, 2} and {9, 1} becomes {5, 0}.
    range.location = std::min(range.location, n);
    range.length = std::min(range.length, n - range.location);
    selection_ = range;
    setNeedsDisplay();
}

std::string UITextField::displayText() const {
    if (!secure_) return text_;
    // One dot stands for each entry returned by keyboardCharacters, so the number of dots does not
    // follow the byte length of text_.
    return dots(keyboardCharacters(text_).size());
}

// The common path for typed and deleted text. A refusal by the delegate, or a range that
// replaceUtf16Range rejects, returns false before the caret moves or anyone is told. An unanswered
// delegate question counts as consent.
bool UITextField::replace(NSRange range, const std::string& replacement) {
    if (auto d = delegate()) {
        if (!d->shouldChangeCharactersInRange(this, range, replacement).value_or(true)) return false;
    }
    if (!replaceUtf16Range(text_, range, replacement)) return false;
    // The caret lands just after the new text: replacing {2, 3} with two units gives {4, 0}. It is
    // set before the callbacks below so that they see the text and the selection in step.
    selection_ = NSRange{range.location + utf16Length(replacement), 0};
    setNeedsDisplay();
    if (editingChanged_) editingChanged_();
    sendActionsForControlEvents(UIControlEventEditingChanged);
    NSNotificationCenter::defaultCenter().postNotificationName(UITextFieldTextDidChangeNotification, this);
    return true;
}

void UITextField::insertText(const std::string& text) {
    if (!isEnabled()) return;
    // Only a string that is exactly one newline counts as the Return key; it inserts nothing, and
    // the delegate's answer is not used. A longer string containing a newline goes to replace like
    // other text.
    if (text == "\n") {
        // The delegate or an action may drop the last outside reference to the field, so this one
        // keeps it alive until the call returns.
        auto keep = sharedView();
        if (auto d = delegate()) d->textFieldShouldReturn(this);
        sendActionsForControlEvents(UIControlEventEditingDidEndOnExit);
        return;
    }
    replace(selection_, text);
}

void UITextField::deleteBackward() {
    if (!isEnabled()) return;
    // A selection is deleted as a whole; otherwise the character before the caret goes, which may
    // span more than one UTF-16 unit. An empty range means there is nothing to delete, and the
    // delegate is not asked.
    NSRange r = selection_.length > 0 ? selection_ : utf16RangeOfCharacterBefore(text_, selection_.location);
    if (r.length == 0) return;
    replace(r, std::string());
}

// Starts editing. The checks run before any state changes, so a refusal leaves the field as it
// was. A field that is already first responder returns true at once and does not announce the
// start twice.
bool UITextField::becomeFirstResponder() {
    if (isFirstResponder()) return true;
    if (!canBecomeFirstResponder()) return false;
    auto keep = sharedView();
    if (auto d = delegate()) {
        if (!d->textFieldShouldBeginEditing(this).value_or(true)) return false;
    }
    if (!UIView::becomeFirstResponder()) return false;
    // This must be set before the layout request and the callbacks, since showsIn uses it to
    // choose side views and the clear button.
    editing_ = true;
    // Clearing here bypasses replace, so no change event is sent for it.
    if (clearsOnBeginEditing_) text_.clear();
    selection_ = NSRange{utf16Length(text_), 0};
    setNeedsDisplay();
    setNeedsLayout();
    UIKeyboard::inputDidBegin();
    if (auto d = delegate()) d->textFieldDidBeginEditing(this);
    sendActionsForControlEvents(UIControlEventEditingDidBegin);
    NSNotificationCenter::defaultCenter().postNotificationName(UITextFieldTextDidBeginEditingNotification, this);
    return true;
}

// With no delegate, or no answer from it, editing may end. The const_cast is needed because the
// delegate method takes a non-const field.
bool UITextField::canResignFirstResponder() const {
    auto d = delegate();
    return !d || d->textFieldShouldEndEditing(const_cast<UITextField*>(this)).value_or(true);
}

// Ends editing in the mirror order of becomeFirstResponder: the delegate may refuse first, then
// the state changes, then the delegate, the control actions and the observers hear of it, and the
// keyboard is told last.
bool UITextField::resignFirstResponder() {
    if (!isFirstResponder()) return true;
    auto keep = sharedView();
    if (!canResignFirstResponder()) return false;
    if (!UIView::resignFirstResponder()) return false;
    editing_ = false;
    setNeedsDisplay();
    setNeedsLayout();
    if (auto d = delegate()) d->textFieldDidEndEditing(this);
    sendActionsForControlEvents(UIControlEventEditingDidEnd);
    NSNotificationCenter::defaultCenter().postNotificationName(UITextFieldTextDidEndEditingNotification, this);
    UIKeyboard::inputDidEnd();
    return true;
}

// Returns the area left for text. A visible side view replaces the border inset with its own width
// plus 2, and a visible right view takes precedence over the clear button. For a bordered field
// 200 wide without side views, the text gets 200 - 7 - 7 = 186, or 200 - 7 - 24 = 169 while the
// clear button shows.
CGRect UITextField::textRectForBounds(CGRect b) const {
    CGFloat left = borderStyle_ == UITextBorderStyleNone ? 0 : kInset;
    CGFloat right = left;
    if (leftView_ && showsIn(leftViewMode_, editing_)) left = leftView_->frame().size.width + 2;
    if (rightView_ && showsIn(rightViewMode_, editing_))
        right = rightView_->frame().size.width + 2;
    else if (showsIn(clearButtonMode_, editing_) && !text_.empty())
        right = 24;
    return CGRect{{left, 0}, {std::max<CGFloat>(0, b.size.width - left - right), b.size.height}};
}

void UITextField::layoutSubviews() {
    CGRect b = bounds();
    auto place = [&](const std::shared_ptr<UIView>& v, UITextFieldViewMode mode, bool left) {
        if (!v) return;
        if (!showsIn(mode, editing_)) {
            if (v->superviewPtr() == this) v->removeFromSuperview();
            return;
        }
        CGSize s = v->frame().size;
        v->setFrame(CGRect{{left ? 0 : b.size.width - s.width, (b.size.height - s.height) / 2}, s});
        // Adding a view that is already a child would move it to the front on each pass, hence the
        // check.
        if (v->superviewPtr() != this) addSubview(v);
    };
    place(leftView_, leftViewMode_, true);
    place(rightView_, rightViewMode_, false);
}

CGSize UITextField::sizeThatFits(CGSize size) const {
    // Empty text is measured as "Ag" so that the field keeps the height of one line. The proposed
    // width acts as a minimum and the proposed height is ignored.
    CGSize s = UITextMeasure(text_.empty() ? std::string("Ag") : displayText(), 0, style());
    return CGSize{std::max(size.width, s.width + 2 * kInset), s.height + 8};
}

void UITextField::drawRect(CGRect rect) {
    UIView::drawRect(rect);
    CGContext* c = UIGraphicsGetCurrentContext();
    if (c == nullptr) return;
    CGRect b = bounds();
    if (background_) {
        c->drawImage(*background_, b);
    } else if (borderStyle_ == UITextBorderStyleRoundedRect) {
        c->setFillColor(*UIColor::whiteColor());
        c->setStrokeColor(*UIColor::colorWithWhite(0.6, 1));
        c->setLineWidth(1);
        c->beginPath();
        // A line of width 1 is centred on its path, so the half-point inset keeps the whole stroke
        // inside the bounds.
        c->addRoundedRect(CGRectInset(b, 0.5, 0.5), 6);
        c->fillPath();
        // Filling uses up the current path in Core Graphics, so the same outline is built again
        // for the stroke.
        c->beginPath();
        c->addRoundedRect(CGRectInset(b, 0.5, 0.5), 6);
        c->strokePath();
    } else if (borderStyle_ == UITextBorderStyleLine || borderStyle_ == UITextBorderStyleBezel) {
        c->setStrokeColor(*UIColor::colorWithWhite(borderStyle_ == UITextBorderStyleLine ? 0 : 0.5, 1));
        c->setLineWidth(1);
        c->strokeRect(CGRectInset(b, 0.5, 0.5));
    }
    CGRect tr = textRectForBounds(b);
    TextStyle st = style();
    bool placeholder = text_.empty();
    std::string shown = placeholder ? placeholder_ : displayText();
    // With neither text nor placeholder, "Ag" still supplies a height for the caret.
    CGSize s = UITextMeasure(shown.empty() ? std::string("Ag") : shown, 0, st);
    CGRect box{{tr.origin.x, (b.size.height - s.height) / 2}, {tr.size.width, s.height}};
    if (!shown.empty()) {
        c->setFillColor(
            placeholder
                ? *UIColor::colorWithWhite(0.7, 1)
                : *(textColor_ ? textColor_ : UIColor::blackColor())->colorWithAlphaComponent(isEnabled() ? 1.0 : 0.5));
        c->drawText(shown, box, st);
    }
    if (editing_) {
        // The caret after the text.
        CGFloat w = placeholder ? 0 : std::min(tr.size.width, UITextMeasure(shown, 0, st).width);
        // For centred text this gives the right end of the text: with an origin of 7, a width of
        // 186 and text 60 wide, x is 7 + 123 = 130. A placeholder counts as width 0.
        CGFloat x = alignment_ == NSTextAlignmentCenter  ? tr.origin.x + (tr.size.width + w) / 2
                    : alignment_ == NSTextAlignmentRight ? tr.origin.x + tr.size.width
                                                         : tr.origin.x + w;
        c->setFillColor(*UIColor::colorWithRGB(0x426BF2));
        c->fillRect(CGRect{{x + 1, box.origin.y}, {2, s.height}});
    }
    // Same condition as in textRectForBounds, which reserves 24 points here. The circle is 16 wide
    // and centred 12 from the right edge, leaving 4 points on either side.
    if (showsIn(clearButtonMode_, editing_) && !text_.empty() && !(rightView_ && showsIn(rightViewMode_, editing_))) {
        CGFloat cx = b.size.width - 12, cy = b.size.height / 2;
        c->setFillColor(*UIColor::colorWithWhite(0.7, 1));
        c->fillEllipseInRect(CGRect{{cx - 8, cy - 8}, {16, 16}});
        c->setStrokeColor(*UIColor::whiteColor());
        c->setLineWidth(2);
        c->beginPath();
        c->moveToPoint(cx - 3.5, cy - 3.5);
        c->addLineToPoint(cx + 3.5, cy + 3.5);
        c->moveToPoint(cx + 3.5, cy - 3.5);
        c->addLineToPoint(cx - 3.5, cy + 3.5);
        c->strokePath();
    }
}

void UITextField::touchesBegan(const UITouchSet& touches, UIEvent* event) {
    UIControl::touchesBegan(touches, event);
    tapped_ = isEnabled();
}

void UITextField::touchesEnded(const UITouchSet& touches, UIEvent* event) {
    UIControl::touchesEnded(touches, event);
    if (!tapped_ || touches.empty()) return;
    tapped_ = false;
    CGPoint p = (*touches.begin())->locationInView(this);
    if (!CGRectContainsPoint(bounds(), p)) return;
    // The clear area is the full-height strip of the last 24 points, so x >= 176 in a field 200
    // wide. It responds only during editing; otherwise a tap there starts editing like any other.
    if (editing_ && showsIn(clearButtonMode_, true) && !text_.empty() && p.x >= bounds().size.width - 24) {
        auto d = delegate();
        // Clearing has its own delegate question and does not go through replace, so the caret
        // reset and the change reports are repeated here.
        if (!d || d->textFieldShouldClear(this).value_or(true)) {
            text_.clear();
            selection_ = NSRange{0, 0};
            setNeedsDisplay();
            if (editingChanged_) editingChanged_();
            sendActionsForControlEvents(UIControlEventEditingChanged);
            NSNotificationCenter::defaultCenter().postNotificationName(UITextFieldTextDidChangeNotification, this);
        }
        return;
    }
    becomeFirstResponder();
}
