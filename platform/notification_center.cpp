/*
 * Keeps a list of registered handlers and calls the ones that match when a notification is posted.
 * Registration, removal and posting all work on entries_ under mutex_, but handlers run with the
 * mutex free, so a handler may add, remove or post in turn. A post first copies the matching
 * entries, then calls them on the posting thread in the order they were added. The removed flag
 * links the two halves: it tells a post already under way that an entry has since been taken out.
 */
#include "platform/notification_center.h"

#include <atomic>

struct NSNotificationCenter::Entry {
    // Serves as an identity to compare against and is not dereferenced here.
    const void* observer = nullptr;
    bool weakly_held = false;
    std::weak_ptr<void> life;  // set in the object form
    Handler handler;
    std::string name;
    const NSObject* object = nullptr;
    // Atomic because postNotification reads it after giving up the mutex.
    std::atomic<bool> removed{false};

    bool gone() const { return weakly_held && life.expired(); }
};

NSNotificationCenter& NSNotificationCenter::defaultCenter() {
    static NSNotificationCenter center;
    return center;
}

void NSNotificationCenter::addObserver(const void* observer, Handler handler, const std::string& name,
                                       const NSObject* object) {
    // An empty handler is refused here because calling an empty std::function throws. Nothing
    // checks for duplicates, so registering twice means two calls per post.
    if (observer == nullptr || !handler) return;
    auto entry = std::make_shared<Entry>();
    entry->observer = observer;
    entry->handler = std::move(handler);
    entry->name = name;
    entry->object = object;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
}

void NSNotificationCenter::addEntry(const void* observer, std::weak_ptr<void> life, Handler handler,
                                    const std::string& name, const NSObject* object) {
    auto entry = std::make_shared<Entry>();
    entry->observer = observer;
    entry->weakly_held = true;
    entry->life = std::move(life);
    entry->handler = std::move(handler);
    entry->name = name;
    entry->object = object;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
}

void NSNotificationCenter::removeObserver(const void* observer) {
    std::vector<std::shared_ptr<Entry>> dropped;  // handlers released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if ((*it)->observer == observer) {
            (*it)->removed.store(true, std::memory_order_release);
            dropped.push_back(std::move(*it));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void NSNotificationCenter::removeObserver(const void* observer, const std::string& name, const NSObject* object) {
    // Declared before the lock so that it is destroyed after it. Releasing a handler can run
    // destructors that call back into the center, which would block on mutex_.
    std::vector<std::shared_ptr<Entry>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& e = **it;
        // An empty name or a null object widens the removal to all names or all objects of this
        // observer. An entry registered without a name is not matched by a removal that gives one.
        if (e.observer == observer && (name.empty() || e.name == name) && (object == nullptr || e.object == object)) {
            (*it)->removed.store(true, std::memory_order_release);
            dropped.push_back(std::move(*it));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void NSNotificationCenter::postNotification(const NSNotification& notification) {
    std::vector<std::shared_ptr<Entry>> targets;
    std::vector<std::shared_ptr<Entry>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            const Entry& e = **it;
            // Posting is also when entries whose owner has died are swept out.
            if (e.gone()) {
                (*it)->removed.store(true, std::memory_order_release);
                dropped.push_back(std::move(*it));
                it = entries_.erase(it);
                continue;
            }
            if ((e.name.empty() || e.name == notification.name()) &&
                (e.object == nullptr || e.object == notification.object()))
                targets.push_back(*it);
            ++it;
        }
    }
    for (const auto& e : targets) {
        // A handler earlier in this loop, or another thread, may have removed this entry since the
        // copy was made.
        if (e->removed.load(std::memory_order_acquire)) continue;
        e->handler(notification);
    }
}

void NSNotificationCenter::postNotificationName(const std::string& name, const NSObject* object,
                                                const Value& userInfo) {
    postNotification(NSNotification(name, object, userInfo));
}

void NSNotificationCenter::removeAllObservers() {
    std::vector<std::shared_ptr<Entry>> dropped;  // handlers released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : entries_) e->removed.store(true, std::memory_order_release);
    dropped.swap(entries_);
}

// Entries with a dead owner still count until the next post sweeps them.
size_t NSNotificationCenter::observerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}
