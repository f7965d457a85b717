// QEModuleBase: a base for logic modules that keeps a list of observers and
// notifies them by selector. Observers are not kept alive: one that has gone
// away without removing itself is skipped (and dropped). Main thread.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

// One observer, held without keeping it alive.
class QEModuleObserver : public NSObject {
  public:
    explicit QEModuleObserver(const std::shared_ptr<NSObject>& object);

    // The observer while it lives; null after it has gone.
    std::shared_ptr<NSObject> obj() const;
    // Both wrappers are exactly QEModuleObserver and hold the same object.
    bool isEqual(const QEModuleObserver& other) const;
    bool holds(const NSObject* object) const;

  private:
    const NSObject* identity_;
    std::weak_ptr<NSObject> obj_;
};

class QEModuleBase : public NSObject {
  public:
    QEModuleBase();

    // Adds the observer (not null, held by a std::shared_ptr) unless it is
    // already held.
    void addObserver(const std::shared_ptr<NSObject>& observer);
    // Removes the first wrapper holding the object.
    void removeObserver(const NSObject* observer);
    // The living observers, in the order added.
    std::vector<std::shared_ptr<NSObject>> observers();
    // notifyObservers(selector, the receiver).
    void notifyObservers(std::string_view selector);
    // Sends the selector with the object to each observer of a snapshot, in
    // order, that answers it.
    void notifyObservers(std::string_view selector, const Value& object);

  private:
    void dropGoneObservers();

    std::vector<std::shared_ptr<QEModuleObserver>> _obervers;
};
