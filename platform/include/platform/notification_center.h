// The notification centre: notifications by name, delivered synchronously on
// the posting thread to the observers of that name, in the order in which
// they registered. An observer removed while a notification is being
// delivered (by an earlier observer's handler, say) is not called for it; one
// added meanwhile is called from the next notification on.
//
// An observer is identified by a pointer. In the plain form the centre calls
// a handler and the observer removes itself before it goes away; in the
// object form the centre holds the observer without keeping it alive and
// skips (and forgets) it once it is gone. The same observer may register
// twice for one name and is then called twice, as on the platform.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class NSNotification {
  public:
    NSNotification(std::string name, const NSObject* object = nullptr, Value userInfo = Value())
        : name_(std::move(name)), object_(object), userInfo_(std::move(userInfo)) {}

    const std::string& name() const { return name_; }
    // The poster (not kept alive; valid while the notification is delivered).
    const NSObject* object() const { return object_; }
    // A dictionary, or nil when the notification has no user information.
    const Value& userInfo() const { return userInfo_; }

  private:
    std::string name_;
    const NSObject* object_;
    Value userInfo_;
};

class NSNotificationCenter {
  public:
    using Handler = std::function<void(const NSNotification&)>;

    static NSNotificationCenter& defaultCenter();

    NSNotificationCenter() = default;
    NSNotificationCenter(const NSNotificationCenter&) = delete;
    NSNotificationCenter& operator=(const NSNotificationCenter&) = delete;

    // Plain form. An empty name observes every name; a null object observes
    // every poster, else only notifications posted by that object.
    void addObserver(const void* observer, Handler handler, const std::string& name, const NSObject* object = nullptr);
    // Object form: calls observer's method while the observer lives.
    template <class T>
    void addObserver(const std::shared_ptr<T>& observer, void (T::*selector)(const NSNotification&),
                     const std::string& name, const NSObject* object = nullptr) {
        if (!observer || selector == nullptr) return;
        std::weak_ptr<T> weak = observer;
        addEntry(
            observer.get(), std::weak_ptr<void>(observer),
            [weak, selector](const NSNotification& n) {
                if (std::shared_ptr<T> strong = weak.lock()) ((*strong).*selector)(n);
            },
            name, object);
    }

    // Removes every registration of the observer, or those of one name (empty:
    // any) and poster (null: any).
    void removeObserver(const void* observer);
    void removeObserver(const void* observer, const std::string& name, const NSObject* object = nullptr);

    // Forgets every registration (a fresh application environment).
    void removeAllObservers();

    void postNotification(const NSNotification& notification);
    void postNotificationName(const std::string& name, const NSObject* object, const Value& userInfo = Value());

    // Registrations held (tests).
    size_t observerCount() const;

  private:
    struct Entry;
    void addEntry(const void* observer, std::weak_ptr<void> life, Handler handler, const std::string& name,
                  const NSObject* object);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
};
