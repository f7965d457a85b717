/*
 * Models the keyboard as one visible flag shared by the process, with keys sent to the current
 * first responder. inputDidBegin() and inputDidEnd() change the flag and post the will and did
 * notifications around the change. The typing calls depend only on finding a target, not on the
 * flag.
 */
#include "ui/UIKeyboard.h"

#include "platform/app_environment.h"
#include "platform/notification_center.h"
#include "ui/NSRange.h"
#include "ui/UIResponder.h"
#include "ui/UIScreen.h"

const char* const UIKeyboardWillShowNotification = "UIKeyboardWillShowNotification";
const char* const UIKeyboardDidShowNotification = "UIKeyboardDidShowNotification";
const char* const UIKeyboardWillHideNotification = "UIKeyboardWillHideNotification";
const char* const UIKeyboardDidHideNotification = "UIKeyboardDidHideNotification";
const char* const UIKeyboardFrameEndUserInfoKey = "UIKeyboardFrameEndUserInfoKey";

namespace {

bool g_visible = false;

Value frameInfo() {
    CGRect f = UIKeyboard::frame();
    ValueDictionary rect{{"x", Value(f.origin.x)},
                         {"y", Value(f.origin.y)},
                         {"width", Value(f.size.width)},
                         {"height", Value(f.size.height)}};
    return Value(ValueDictionary{{UIKeyboardFrameEndUserInfoKey, Value(std::move(rect))}});
}

void registerReset() {
    // The static's initializer runs once, so repeated calls add only one reset step.
    static bool done = [] {
        addAppEnvironmentResetStep("ui.keyboard", [] { UIKeyboard::reset(); });
        return true;
    }();
    (void)done;
}

}  // namespace

bool UIKeyboard::isVisible() { return g_visible; }

CGRect UIKeyboard::frame() {
    CGRect s = UIScreen::mainScreen()->bounds();
    // Sits at the screen's bottom edge: a 480-point-high screen gives y = 264.
    return CGRect{{0, s.size.height - 216}, {s.size.width, 216}};
}

// Null when nothing has focus or when the focused responder takes no key input.
UIKeyInput* UIKeyboard::target() { return dynamic_cast<UIKeyInput*>(UIResponder::currentFirstResponder()); }

bool UIKeyboard::type(std::string_view text) {
    if (!target()) return false;
    // If focus is lost midway the result is false, but keys already inserted stay.
    for (const std::string& key : keyboardCharacters(text)) {
        UIKeyInput* input = target();  // a key may move the focus
        if (!input) return false;
        if (key == "\n")
            input->insertText("\n");
        else
            input->insertText(key);
    }
    return true;
}

bool UIKeyboard::pressReturn() {
    UIKeyInput* input = target();
    if (!input) return false;
    input->insertText("\n");
    return true;
}

bool UIKeyboard::pressDelete() {
    UIKeyInput* input = target();
    if (!input) return false;
    input->deleteBackward();
    return true;
}

void UIKeyboard::inputDidBegin() {
    registerReset();
    // Moving between inputs finds the flag still set and posts nothing.
    if (g_visible) return;
    NSNotificationCenter& c = NSNotificationCenter::defaultCenter();
    c.postNotificationName(UIKeyboardWillShowNotification, nullptr, frameInfo());
    // Changed between the two posts, so observers of the first still see isVisible() as false.
    g_visible = true;
    c.postNotificationName(UIKeyboardDidShowNotification, nullptr, frameInfo());
}

// Call after the first responder has changed; while the old input still has focus, target() finds
// it and the keyboard stays up.
void UIKeyboard::inputDidEnd() {
    if (!g_visible) return;
    // Focus moving straight to another input keeps the keyboard up.
    if (target() != nullptr) return;
    NSNotificationCenter& c = NSNotificationCenter::defaultCenter();
    c.postNotificationName(UIKeyboardWillHideNotification, nullptr, frameInfo());
    g_visible = false;
    c.postNotificationName(UIKeyboardDidHideNotification, nullptr, frameInfo());
}

// Posts no notifications.
void UIKeyboard::reset() { g_visible = false; }
