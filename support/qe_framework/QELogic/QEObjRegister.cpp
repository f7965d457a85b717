/*
 * Maps unique numbers to objects and holds a strong reference to each until it is unregistered or
 * popped.
 */
#include "qe_framework/QEObjRegister.h"

#include "qe_framework/NSObject_QE.h"

uint64_t QEObjRegister::registerObject(const std::shared_ptr<NSObject>& object) {
    // Null is not stored and yields 0.
    if (!object) return 0;
    const uint64_t regId = qe_getUniqueNumber();
    _dictObjs[regId] = object;
    return regId;
}

void QEObjRegister::unregisterObject(uint64_t regId) { _dictObjs.erase(regId); }

std::shared_ptr<NSObject> QEObjRegister::getObjectByRegID(uint64_t regId) const {
    auto it = _dictObjs.find(regId);
    return it != _dictObjs.end() ? it->second : nullptr;
}

std::shared_ptr<NSObject> QEObjRegister::popObjectByRegID(uint64_t regId) {
    auto it = _dictObjs.find(regId);
    if (it == _dictObjs.end()) return nullptr;
    // Moving the reference out before the erase keeps the object alive and passes this ownership
    // to the caller.
    std::shared_ptr<NSObject> object = std::move(it->second);
    _dictObjs.erase(it);
    return object;
}
