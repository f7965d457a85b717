/*
 * Holds the process-wide framework object, its configuration and the services other code reaches
 * through it. getObj creates the object on first use, and its constructor makes just the
 * configuration; initPropertyOfType creates the services by number. It also keeps a list of global
 * objects with at most one per exact class, and a protocol centre guarded by its own mutex.
 */
#include "qe_framework/QEFramework.h"

#include <mutex>
#include <typeinfo>

#include "platform/app_environment.h"

#include "qe_framework/QEProtoCenter.h"

namespace {

template <class T>
bool make_service(std::shared_ptr<T>* slot) {
    // A filled slot is left alone, so repeating the call keeps the existing service and its state.
    if (!*slot) *slot = std::make_shared<T>();
    return *slot != nullptr;
}

}  // namespace

// The instance is replaced by a fresh one when the application environment is
// reset (tests); the old one lives on while someone still holds it.
std::shared_ptr<QEFramework> QEFramework::getObj() {
    static std::mutex mutex;
    static std::shared_ptr<QEFramework> framework;
    std::lock_guard<std::mutex> lock(mutex);
    if (!framework) {
        framework = std::make_shared<QEFramework>();
        addAppEnvironmentResetStep("qe_framework", [] {
            // Declared outside the locked block so that the old framework is destroyed after the
            // mutex is free; a destructor calling getObj would otherwise deadlock.
            std::shared_ptr<QEFramework> old;
            {
                std::lock_guard<std::mutex> relock(mutex);
                old.swap(framework);
            }
        });
    }
    return framework;
}

std::shared_ptr<QEFrameworkConfig> QEFramework::getConfig() { return getObj()->config(); }

QEFramework::QEFramework() : config_(std::make_shared<QEFrameworkConfig>()) {}

bool QEFramework::initPropertyOfType(int64_t type) {
    // The cast turns negative numbers into large ones, which reach default with the other unknown
    // types and create nothing.
    switch (static_cast<uint64_t>(type)) {
        case 0:
            return make_service(&objRegister_);
        case 1:
            return make_service(&procMsgBox_);
        case 2:
            return make_service(&messageBox_);
        case 3:
            return make_service(&modalViewControl_);
        case 4:
            return make_service(&cTimer_);
        case 5:
            return make_service(&reporter_);
        default:
            return true;
    }
}

std::shared_ptr<NSObject> QEFramework::getGlobalClassObj(std::type_index cls) const {
    for (const auto& object : _arGlobalClassObjs) {
        // Compares the exact dynamic class, so an object of a subclass is not found under its
        // base.
        if (std::type_index(typeid(*object)) == cls) return object;
    }
    return nullptr;
}

bool QEFramework::addGlobalClassObj(const std::shared_ptr<NSObject>& object) {
    if (!object || getGlobalClassObj(typeid(*object))) return false;
    _arGlobalClassObjs.push_back(object);
    return true;
}

bool QEFramework::removeGlobalClassObj(std::type_index cls) {
    for (auto it = _arGlobalClassObjs.begin(); it != _arGlobalClassObjs.end(); ++it) {
        if (std::type_index(typeid(**it)) == cls) {
            // Holds the object until the list is consistent again, since its destructor may run on
            // return.
            std::shared_ptr<NSObject> released = std::move(*it);
            _arGlobalClassObjs.erase(it);
            return true;
        }
    }
    return false;
}

std::shared_ptr<QEProtoCenter> QEFramework::protoCenter() const {
    std::lock_guard<std::mutex> lock(protoCenterMutex_);
    return protoCenter_;
}

void QEFramework::setProtoCenter(std::shared_ptr<QEProtoCenter> center) {
    // Declared before the lock, hence destroyed after it: the old centre's destructor runs with
    // the mutex released.
    std::shared_ptr<QEProtoCenter> old;
    std::lock_guard<std::mutex> lock(protoCenterMutex_);
    old.swap(protoCenter_);
    protoCenter_ = std::move(center);
}
