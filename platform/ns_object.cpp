/*
 * Lets objects be called by selector name, at once or later. Each call looks the name up in a
 * chain of handler tables, and the delayed and main-thread forms hand the work to the main
 * RunLoop, which comes back through performSelector when it is due. Deferred calls need an object
 * owned by a shared pointer, because the queue must keep it alive.
 */
#include "platform/ns_object.h"

#include "platform/log.h"
#include "platform/run_loop.h"

const SelectorTable::Handler* SelectorTable::find(std::string_view name) const {
    // The search goes from this table towards its bases, so a handler here hides one of the same
    // name further down the chain.
    for (const SelectorTable* t = this; t != nullptr; t = t->base_) {
        auto it = t->handlers_.find(name);
        if (it != t->handlers_.end()) return &it->second;
    }
    return nullptr;
}

const SelectorTable& NSObject::selectorTable() const {
    static const SelectorTable table;
    return table;
}

bool NSObject::respondsToSelector(std::string_view selector) const {
    return !selector.empty() && selectorTable().find(selector) != nullptr;
}

bool NSObject::selectorHasReturnValue(std::string_view selector) const {
    const SelectorTable::Handler* h = selector.empty() ? nullptr : selectorTable().find(selector);
    return h != nullptr && h->hasReturnValue;
}

Value NSObject::performSelector(std::string_view selector, const Value& param) {
    const SelectorTable::Handler* h = selector.empty() ? nullptr : selectorTable().find(selector);
    // An unknown selector is logged and gives a default Value; it does not throw.
    if (h == nullptr) {
        LOG_WARN("object", "selector \"%.*s\" is not answered", static_cast<int>(selector.size()), selector.data());
        return Value();
    }
    return h->call(*this, param);
}

bool NSObject::performSelectorOnMainThread(std::string_view selector, const Value& param) {
    // Empty when no shared pointer owns the object, as on the stack or during construction.
    std::shared_ptr<NSObject> self = weak_from_this().lock();
    if (!self) {
        LOG_ERROR("object", "perform of \"%.*s\" on the main thread needs an object held by a shared pointer",
                  static_cast<int>(selector.size()), selector.data());
        return false;
    }
    // The selector is copied into a string because the view may not outlive this call. True means
    // queued, not answered: an unknown selector shows up only when the work runs.
    RunLoop::main().performOnMain([self, name = std::string(selector), param] { self->performSelector(name, param); });
    return true;
}

bool NSObject::performSelector(std::string_view selector, const Value& param, double delay) {
    std::shared_ptr<NSObject> self = weak_from_this().lock();
    if (!self) {
        LOG_ERROR("object", "delayed perform of \"%.*s\" needs an object held by a shared pointer",
                  static_cast<int>(selector.size()), selector.data());
        return false;
    }
    RunLoop::main().performAfterDelay(std::move(self), std::string(selector), param, delay);
    return true;
}

// Reaches delayed performs only. Work from performSelectorOnMainThread sits in another queue as a
// plain function and still runs.
void NSObject::cancelPreviousPerformRequestsWithTarget(const NSObject* target) {
    RunLoop::main().cancelPerforms(target);
}

void NSObject::cancelPreviousPerformRequestsWithTarget(const NSObject* target, std::string_view selector,
                                                       const Value& param) {
    RunLoop::main().cancelPerforms(target, selector, param);
}
