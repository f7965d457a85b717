// Key-value observation: an observer subscribes to one key of one object and
// holds the subscription it gets back; the observation ends when the
// subscription is cancelled or destroyed, so an observer that dies stops
// being called without unregistering by hand.
//
// The observed class reports its changes: a setter of an observed property
// stores the new value and then calls KVO::didChange(this, "key", old, new).
// Observers are called synchronously inside that call, on the setter's
// thread, in the order in which they subscribed, on every set (also when the
// new value equals the old one). A subscription cancelled while a change is
// being delivered is not called for it; one made meanwhile is called from the
// next change on.
//
// An object is identified by its address. The form that takes a shared
// pointer also watches the object's life: once the object is gone the
// subscription is never called again, even if another object comes to live
// at the same address.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/value.h"

class KVOSubscription;

class KVO {
  public:
    using Handler = std::function<void(const Value& oldValue, const Value& newValue)>;

    [[nodiscard]] static KVOSubscription observe(const void* object, std::string key, Handler handler);
    template <class T>
    [[nodiscard]] static KVOSubscription observe(const std::shared_ptr<T>& object, std::string key, Handler handler);

    // Called by the observed object after it has stored a value.
    static void didChange(const void* object, std::string_view key, const Value& oldValue, const Value& newValue);
    // Whether any subscription to the object's key is live (a setter may skip
    // building its values when none is).
    static bool isObserved(const void* object, std::string_view key);
    // Live subscriptions to the object's key (tests).
    static size_t observerCount(const void* object, std::string_view key);

    struct Entry;  // one subscription (internal)

  private:
    static KVOSubscription add(const void* object, std::string key, Handler handler, std::weak_ptr<const void> life,
                               bool watchLife);
    friend class KVOSubscription;
};

// Holds one observation. Move-only; empty when default-made or moved from.
class KVOSubscription {
  public:
    KVOSubscription() = default;
    KVOSubscription(KVOSubscription&& other) noexcept = default;
    KVOSubscription& operator=(KVOSubscription&& other) noexcept;
    KVOSubscription(const KVOSubscription&) = delete;
    KVOSubscription& operator=(const KVOSubscription&) = delete;
    ~KVOSubscription() { cancel(); }

    // Ends the observation now; idempotent.
    void cancel();
    bool active() const;

  private:
    friend class KVO;
    explicit KVOSubscription(std::shared_ptr<KVO::Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<KVO::Entry> entry_;
};

template <class T>
KVOSubscription KVO::observe(const std::shared_ptr<T>& object, std::string key, Handler handler) {
    return add(static_cast<const void*>(object.get()), std::move(key), std::move(handler),
               std::weak_ptr<const void>(std::static_pointer_cast<const void>(object)), true);
}
