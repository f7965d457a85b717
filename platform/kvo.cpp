/*
 * Delivers value changes to handlers registered for an object address and a key. A process-wide
 * registry and the returned KVOSubscription share each entry, and cancelling marks the entry and
 * takes it out of the registry. didChange copies the matching list under the mutex and calls the
 * handlers after releasing it, so a handler may itself subscribe, cancel or report changes.
 */
#include "platform/kvo.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

// After add has published an entry only its cancelled flag changes, so the other fields are read
// without the mutex.
struct KVO::Entry {
    const void* object = nullptr;
    std::string key;
    Handler handler;
    // Needed beside life because an empty weak_ptr also counts as expired; without it, entries
    // made by observe would look dead.
    bool watchLife = false;
    std::weak_ptr<const void> life;
    std::atomic<bool> cancelled{false};
};

namespace {

using Key = std::pair<const void*, std::string>;

struct Registry {
    std::mutex mutex;
    std::map<Key, std::vector<std::shared_ptr<KVO::Entry>>, std::less<>> entries;
    // Count of registered entries; at zero, snapshot returns without taking the mutex.
    std::atomic<size_t> live{0};
};

Registry& registry() {
    static Registry* r = new Registry();  // outlives every static subscription
    return *r;
}

}  // namespace

KVOSubscription KVO::observe(const void* object, std::string key, Handler handler) {
    return add(object, std::move(key), std::move(handler), {}, false);
}

KVOSubscription KVO::add(const void* object, std::string key, Handler handler, std::weak_ptr<const void> life,
                         bool watchLife) {
    // A null object or an empty handler registers nothing and gives an inactive subscription.
    if (object == nullptr || !handler) return KVOSubscription();
    auto entry = std::make_shared<Entry>();
    entry->object = object;
    entry->key = key;
    entry->handler = std::move(handler);
    entry->watchLife = watchLife;
    entry->life = std::move(life);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.entries[Key(object, std::move(key))].push_back(entry);
    r.live.fetch_add(1, std::memory_order_relaxed);
    return KVOSubscription(std::move(entry));
}

namespace {

std::vector<std::shared_ptr<KVO::Entry>> snapshot(const void* object, std::string_view key) {
    Registry& r = registry();
    std::vector<std::shared_ptr<KVO::Entry>> out;
    if (r.live.load(std::memory_order_relaxed) == 0) return out;
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.entries.find(Key(object, std::string(key)));
    if (it != r.entries.end()) out = it->second;
    return out;
}

// Entries are found by address, which a new object may reuse, so one whose watched object is gone
// must be passed over.
bool usable(const KVO::Entry& e) {
    if (e.cancelled.load(std::memory_order_acquire)) return false;
    return !(e.watchLife && e.life.expired());
}

}  // namespace

void KVO::didChange(const void* object, std::string_view key, const Value& oldValue, const Value& newValue) {
    // Each entry is checked just before its call, so a handler can still cancel a later one in the
    // copied list.
    for (const std::shared_ptr<Entry>& e : snapshot(object, key))
        if (usable(*e)) e->handler(oldValue, newValue);
}

bool KVO::isObserved(const void* object, std::string_view key) { return observerCount(object, key) > 0; }

size_t KVO::observerCount(const void* object, std::string_view key) {
    size_t n = 0;
    for (const std::shared_ptr<Entry>& e : snapshot(object, key))
        if (usable(*e)) ++n;
    return n;
}

KVOSubscription& KVOSubscription::operator=(KVOSubscription&& other) noexcept {
    if (this != &other) {
        cancel();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

bool KVOSubscription::active() const {
    return entry_ && !entry_->cancelled.load(std::memory_order_acquire) &&
           !(entry_->watchLife && entry_->life.expired());
}

void KVOSubscription::cancel() {
    std::shared_ptr<KVO::Entry> entry = std::move(entry_);
    entry_.reset();
    // The exchange lets one cancel through per entry, so live drops once.
    if (!entry || entry->cancelled.exchange(true)) return;
    Registry& r = registry();
    {  // the handler itself is destroyed with `entry`, outside the lock
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.entries.find(Key(entry->object, entry->key));
        if (it != r.entries.end()) {
            auto& list = it->second;
            for (auto e = list.begin(); e != list.end(); ++e) {
                if (*e == entry) {
                    list.erase(e);
                    break;
                }
            }
            // Dropping the empty list keeps the map from collecting keys nobody observes.
            if (list.empty()) r.entries.erase(it);
        }
        r.live.fetch_sub(1, std::memory_order_relaxed);
    }
}
