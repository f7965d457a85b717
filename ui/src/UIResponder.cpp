/*
 * Keeps one global first responder and sends touches along the chain given by nextResponder(). The
 * default touch methods just pass the event on, so it ends at the first responder that overrides
 * them without forwarding, or at the end of the chain.
 */
#include "ui/UIResponder.h"

namespace {
UIResponder* g_first_responder = nullptr;
}  // namespace

UIResponder::~UIResponder() {
    // The global pointer does not own its target and would dangle after destruction.
    if (g_first_responder == this) g_first_responder = nullptr;
}

UIResponder* UIResponder::currentFirstResponder() { return g_first_responder; }

bool UIResponder::isFirstResponder() const { return g_first_responder == this; }

bool UIResponder::becomeFirstResponder() {
    if (g_first_responder == this) return true;
    if (!canBecomeFirstResponder()) return false;
    if (UIResponder* current = g_first_responder) {
        // The current holder is asked before anything changes, so its refusal leaves it as first
        // responder.
        if (!current->canResignFirstResponder()) return false;
        current->resignFirstResponder();
        if (g_first_responder == current) g_first_responder = nullptr;
    }
    g_first_responder = this;
    return true;
}

bool UIResponder::resignFirstResponder() {
    if (g_first_responder == this) g_first_responder = nullptr;
    // Reports success even when this object was not the first responder.
    return true;
}

void UIResponder::touchesBegan(const UITouchSet& touches, UIEvent* event) {
    if (UIResponder* next = nextResponder()) next->touchesBegan(touches, event);
}
void UIResponder::touchesMoved(const UITouchSet& touches, UIEvent* event) {
    if (UIResponder* next = nextResponder()) next->touchesMoved(touches, event);
}
void UIResponder::touchesEnded(const UITouchSet& touches, UIEvent* event) {
    if (UIResponder* next = nextResponder()) next->touchesEnded(touches, event);
}
void UIResponder::touchesCancelled(const UITouchSet& touches, UIEvent* event) {
    if (UIResponder* next = nextResponder()) next->touchesCancelled(touches, event);
}
