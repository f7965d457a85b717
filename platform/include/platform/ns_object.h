// NSObject: the root of the application side's classes. Objects are held by
// std::shared_ptr; references that must not keep an object alive are
// std::weak_ptr (Value::weak) or plain pointers that the owner clears.
//
// Dispatch by selector name: each class that answers selectors by name keeps
// a table of named handlers, each marked with whether the method gives a
// value (a method "with a return value"). The table of a subclass chains to
// its base class's table, so a subclass answers its base's selectors too:
//
//   const SelectorTable& MyCenter::selectorTable() const {
//       static const SelectorTable table = SelectorTable(&Base::selectorTable())
//           .method("qe_reportAction:", &MyCenter::qe_reportAction)   // Value f(const Value&)
//           .method("refresh", &MyCenter::refresh);                   // void f()
//       return table;
//   }
//
// Selector names keep the platform's spelling, colons included ("rspLogin:").
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/value.h"

class NSObject;

class SelectorTable {
  public:
    struct Handler {
        std::function<Value(NSObject&, const Value&)> call;
        bool hasReturnValue = false;
    };

    SelectorTable() = default;
    explicit SelectorTable(const SelectorTable* base) : base_(base) {}

    // Adds a method of class C under a selector name. Methods take nothing or
    // one const Value&; a method returning void has no return value, any
    // other result type is turned into a Value.
    template <class C, class R>
    SelectorTable& method(std::string name, R (C::*fn)(const Value&)) {
        return add<C, R>(std::move(name), [fn](C& self, const Value& param) { return (self.*fn)(param); });
    }
    template <class C, class R>
    SelectorTable& method(std::string name, R (C::*fn)()) {
        return add<C, R>(std::move(name), [fn](C& self, const Value&) { return (self.*fn)(); });
    }
    template <class C, class R>
    SelectorTable& method(std::string name, R (C::*fn)(const Value&) const) {
        return add<C, R>(std::move(name), [fn](C& self, const Value& param) { return (self.*fn)(param); });
    }
    template <class C, class R>
    SelectorTable& method(std::string name, R (C::*fn)() const) {
        return add<C, R>(std::move(name), [fn](C& self, const Value&) { return (self.*fn)(); });
    }

    // The handler of a selector, looked up in this table and then its bases.
    const Handler* find(std::string_view name) const;

  private:
    template <class C, class R, class F>
    SelectorTable& add(std::string name, F f) {
        Handler h;
        h.hasReturnValue = !std::is_void_v<R>;
        h.call = [f](NSObject& self, const Value& param) -> Value {
            C& target = static_cast<C&>(self);
            if constexpr (std::is_void_v<R>) {
                f(target, param);
                return Value();
            } else {
                return Value(f(target, param));
            }
        };
        handlers_[std::move(name)] = std::move(h);
        return *this;
    }

    const SelectorTable* base_ = nullptr;
    std::map<std::string, Handler, std::less<>> handlers_;
};

class NSObject : public std::enable_shared_from_this<NSObject> {
  public:
    NSObject() = default;
    NSObject(const NSObject&) = default;
    NSObject& operator=(const NSObject&) = default;
    virtual ~NSObject() = default;

    // The class's table of selectors; the root answers none.
    virtual const SelectorTable& selectorTable() const;

    bool respondsToSelector(std::string_view selector) const;
    // Whether the selector's method gives a value; false when the class does
    // not answer the selector.
    bool selectorHasReturnValue(std::string_view selector) const;
    // Calls the selector's method with the parameter now, on this thread. Nil
    // when the method gives no value or the class does not answer it (which is
    // logged).
    Value performSelector(std::string_view selector, const Value& param = Value());

    // Calls the selector's method on the main thread in a later pass of its
    // run loop, without waiting; the object and the parameter are kept alive
    // until then. False (and nothing is scheduled) when the object is not held
    // by a std::shared_ptr.
    bool performSelectorOnMainThread(std::string_view selector, const Value& param = Value());
    // Calls the selector's method on the main run loop after the delay in
    // seconds (always in a later pass, also for 0), keeping the object and the
    // parameter alive until then or until cancelled. False as above.
    bool performSelector(std::string_view selector, const Value& param, double delay);
    // Cancels the delayed performs of a target: all of them, or those of one
    // selector whose parameter equals the one given.
    static void cancelPreviousPerformRequestsWithTarget(const NSObject* target);
    static void cancelPreviousPerformRequestsWithTarget(const NSObject* target, std::string_view selector,
                                                        const Value& param);
};
