/*
 * Implements a scrolling, multi-line text editor on top of UIScrollView. Typed and deleted text
 * passes through replace, which asks the delegate, edits text_, measures the content again and
 * reports the change. The content size is derived from the text, the font and the width of the
 * bounds, so changes to these lead back to updateContentSize. Focus changes set editing_, which
 * controls whether drawRect paints a caret. Selections count UTF-16 units, not bytes of text_.
 */
#include "ui/UITextView.h"

#include <algorithm>

#include "platform/notification_center.h"
#include "ui/UIFont.h"

const char* const UITextViewTextDidBeginEditingNotification = "UITextViewTextDidBeginEditingNotification";
const char* const UITextViewTextDidEndEditingNotification = "UITextViewTextDidEndEditingNotification";
const char* const UITextViewTextDidChangeNotification = "UITextViewTextDidChangeNotification";

namespace {
constexpr CGFloat kInset = 8;
}

UITextView::UITextView(CGRect frame) : UIScrollView(frame) {
    font_ = UIFont::systemFontOfSize(17);
    textColor_ = UIColor::blackColor();
    setBackgroundColor(UIColor::whiteColor());
    setAlwaysBounceVertical(false);
}

UITextView::~UITextView() = default;

void UITextView::setDelegate(const std::shared_ptr<UITextViewDelegate>& delegate) {
    delegate_ = delegate;
    // The base class needs the same object for its scroll callbacks, so the delegate is registered
    // in both places.
    UIScrollView::setDelegate(delegate);
}

TextStyle UITextView::style() const {
    TextStyle s;
    s.font = font_ ? font_ : UIFont::systemFontOfSize(17);
    s.alignment = alignment_;
    // Unlike a single-line field, 0 sets no limit on the number of lines, and long lines wrap at
    // words.
    s.numberOfLines = 0;
    s.lineBreakMode = NSLineBreakByWordWrapping;
    return s;
}

// Measures the text wrapped between the two insets and makes the content as wide as the bounds, so
// it grows only downwards. A view 320 wide wraps at 304, and text 100 high gives a content height
// of 116. Empty text is measured as "A" to keep room for one line.
void UITextView::updateContentSize() {
    CGRect b = bounds();
    CGSize s = UITextMeasure(text_.empty() ? std::string("A") : text_, b.size.width - 2 * kInset, style());
    setContentSize(CGSize{b.size.width, s.height + 2 * kInset});
}

void UITextView::setText(const std::string& text) {
    text_ = text;
    selection_ = NSRange{utf16Length(text_), 0};
    updateContentSize();
    setNeedsDisplay();
}

void UITextView::setFont(std::shared_ptr<UIFont> font) {
    font_ = std::move(font);
    updateContentSize();
    setNeedsDisplay();
}

void UITextView::setTextColor(std::shared_ptr<UIColor> color) {
    textColor_ = std::move(color);
    setNeedsDisplay();
}

void UITextView::setTextAlignment(NSTextAlignment alignment) {
    alignment_ = alignment;
    // The alignment only shifts lines within the same width, so the content size need not be
    // measured again.
    setNeedsDisplay();
}

void UITextView::setEditable(bool on) {
    editable_ = on;
    // The delegate may refuse to end editing, so insertText and deleteBackward test editable_ on
    // their own.
    if (!on && isFirstResponder()) resignFirstResponder();
}

void UITextView::setSelectedRange(NSRange range) {
    size_t n = utf16Length(text_);
    // Clamping the location first keeps the unsigned subtraction on the next line from wrapping.
    // With 5 units of text, {4, 9} becomes {4, 1}.
    range.location = std::min(range.location, n);
    range.length = std::min(range.length, n - range.location);
    selection_ = range;
    if (auto d = textDelegate()) d->textViewDidChangeSelection(this);
}

void UITextView::scrollRangeToVisible(NSRange range) {
    // Lines are not tracked one by one: the end of the text is the end of the content.
    if (range.location >= utf16Length(text_) && contentSize().height > bounds().size.height)
        setContentOffset(CGPoint{0, contentSize().height - bounds().size.height});
}

// Returns false with nothing changed when the delegate refuses or the range does not fit the text.
// The caret and the content size are brought up to date before the delegate and the observers are
// told, so they can read consistent values.
bool UITextView::replace(NSRange range, const std::string& replacement) {
    if (auto d = textDelegate()) {
        if (!d->shouldChangeTextInRange(this, range, replacement).value_or(true)) return false;
    }
    if (!replaceUtf16Range(text_, range, replacement)) return false;
    selection_ = NSRange{range.location + utf16Length(replacement), 0};
    updateContentSize();
    setNeedsDisplay();
    if (auto d = textDelegate()) d->textViewDidChange(this);
    NSNotificationCenter::defaultCenter().postNotificationName(UITextViewTextDidChangeNotification, this);
    return true;
}

void UITextView::insertText(const std::string& text) {
    if (!editable_) return;
    // A newline is inserted like other text here, since the view holds several lines.
    replace(selection_, text);
}

void UITextView::deleteBackward() {
    if (!editable_) return;
    NSRange r = selection_.length > 0 ? selection_ : utf16RangeOfCharacterBefore(text_, selection_.location);
    if (r.length == 0) return;
    replace(r, std::string());
}

bool UITextView::becomeFirstResponder() {
    if (isFirstResponder()) return true;
    if (!canBecomeFirstResponder()) return false;
    // The callbacks below may release the last outside reference, so this one keeps the view alive
    // until the method returns.
    auto keep = sharedView();
    if (auto d = textDelegate()) {
        if (!d->textViewShouldBeginEditing(this).value_or(true)) return false;
    }
    if (!UIView::becomeFirstResponder()) return false;
    editing_ = true;
    // Editing starts with the caret at the end, whatever was selected before.
    selection_ = NSRange{utf16Length(text_), 0};
    setNeedsDisplay();
    UIKeyboard::inputDidBegin();
    if (auto d = textDelegate()) d->textViewDidBeginEditing(this);
    NSNotificationCenter::defaultCenter().postNotificationName(UITextViewTextDidBeginEditingNotification, this);
    return true;
}

bool UITextView::canResignFirstResponder() const {
    auto d = textDelegate();
    return !d || d->textViewShouldEndEditing(const_cast<UITextView*>(this)).value_or(true);
}

bool UITextView::resignFirstResponder() {
    if (!isFirstResponder()) return true;
    auto keep = sharedView();
    // The delegate is asked before any state changes, so a refusal leaves the view editing and the
    // keyboard is not told.
    if (!canResignFirstResponder()) return false;
    if (!UIView::resignFirstResponder()) return false;
    editing_ = false;
    setNeedsDisplay();
    if (auto d = textDelegate()) d->textViewDidEndEditing(this);
    NSNotificationCenter::defaultCenter().postNotificationName(UITextViewTextDidEndEditingNotification, this);
    UIKeyboard::inputDidEnd();
    return true;
}

// Focus is taken when the touch ends without a drag, so scrolling the text does not start editing.
void UITextView::trackingTouchEndedWithoutDrag(CGPoint) {
    if (editable_) becomeFirstResponder();
}

void UITextView::layoutSubviews() {
    UIScrollView::layoutSubviews();
    // A new width wraps the text differently, so the height has to be measured again on layout.
    updateContentSize();
}

void UITextView::drawRect(CGRect rect) {
    UIScrollView::drawRect(rect);
    CGContext* c = UIGraphicsGetCurrentContext();
    if (c == nullptr) return;
    CGSize size = contentSize();
    TextStyle st = style();
    c->setFillColor(*(textColor_ ? textColor_ : UIColor::blackColor()));
    CGRect box{{kInset, kInset}, {size.width - 2 * kInset, std::max<CGFloat>(0, size.height - 2 * kInset)}};
    CGSize used = c->drawText(text_, box, st);
    if (editing_) {
        c->setFillColor(*UIColor::colorWithRGB(0x426BF2));
        CGFloat line = st.font->lineHeight();
        // Places the caret on the last drawn line: with 60 points used and lines of 20, y is 8 +
        // 40 = 48. The lower limit of 0 keeps it on the first line when the text takes up less
        // than one line.
        CGFloat y = kInset + std::max<CGFloat>(0, used.height - line);
        // Only the text after the last newline determines the caret's x. For "one\ntwo" that is
        // "two"; without a newline it is the whole text, and after a trailing newline it is empty.
        CGSize last =
            UITextMeasure(text_.substr(text_.rfind('\n') == std::string::npos ? 0 : text_.rfind('\n') + 1), 0, st);
        c->fillRect(CGRect{{kInset + std::min(last.width, box.size.width) + 1, y}, {2, line}});
    }
}
