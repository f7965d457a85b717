/*
 * Keeps a list of observers without owning them and calls a selector on those still alive. Each
 * entry pairs an object's address, used for identity, with a weak reference that tells whether it
 * still exists. Adding, removing and listing first purge entries whose object has gone, and
 * notification works through the list of strong references that results.
 */
#include "qe_framework/QEModuleBase.h"

#include <algorithm>
#include <typeinfo>

QEModuleObserver::QEModuleObserver(const std::shared_ptr<NSObject>& object) : identity_(object.get()), obj_(object) {}

std::shared_ptr<NSObject> QEModuleObserver::obj() const { return obj_.lock(); }

bool QEModuleObserver::holds(const NSObject* object) const {
    // An object at the address of one that has gone is another object.
    return object != nullptr && identity_ == object && !obj_.expired();
}

// Both objects must still be alive, so an entry whose object has gone does not even equal itself.
// Subclass instances never compare equal here.
bool QEModuleObserver::isEqual(const QEModuleObserver& other) const {
    if (typeid(*this) != typeid(QEModuleObserver) || typeid(other) != typeid(QEModuleObserver)) return false;
    return holds(other.identity_) && other.holds(identity_);
}

QEModuleBase::QEModuleBase() { _obervers.reserve(3); }

void QEModuleBase::dropGoneObservers() {
    std::erase_if(_obervers, [](const std::shared_ptr<QEModuleObserver>& o) { return o->obj() == nullptr; });
}

void QEModuleBase::addObserver(const std::shared_ptr<NSObject>& observer) {
    if (!observer) return;
    dropGoneObservers();
    for (const auto& held : _obervers) {
        // A second registration of a living object is ignored, so it is called once per round.
        if (held->holds(observer.get())) return;
    }
    _obervers.push_back(std::make_shared<QEModuleObserver>(observer));
}

void QEModuleBase::removeObserver(const NSObject* observer) {
    dropGoneObservers();
    auto it = std::find_if(_obervers.begin(), _obervers.end(),
                           [observer](const std::shared_ptr<QEModuleObserver>& o) { return o->holds(observer); });
    if (it != _obervers.end()) _obervers.erase(it);
}

std::vector<std::shared_ptr<NSObject>> QEModuleBase::observers() {
    dropGoneObservers();
    std::vector<std::shared_ptr<NSObject>> living;
    living.reserve(_obervers.size());
    for (const auto& held : _obervers) {
        // The last owner may let go between the purge and this lock, hence the second null check.
        if (std::shared_ptr<NSObject> object = held->obj()) living.push_back(std::move(object));
    }
    return living;
}

// The module must already be owned by a shared_ptr, so this overload cannot be used from a
// constructor.
void QEModuleBase::notifyObservers(std::string_view selector) { notifyObservers(selector, Value(shared_from_this())); }

void QEModuleBase::notifyObservers(std::string_view selector, const Value& object) {
    // The snapshot keeps each observer alive while it is called; one that an
    // earlier observer's method lets go of is still called in this round.
    for (const std::shared_ptr<NSObject>& observer : observers()) {
        if (observer->respondsToSelector(selector)) observer->performSelector(selector, object);
    }
}
