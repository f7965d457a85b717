/*
 * Forwards object registration and timer calls to services held by the shared QEFramework. A
 * method fetches the framework, asks it for the register or the timer service and passes its
 * arguments on unchanged. Either service may be null; then registration returns 0, lookups return
 * null and the remaining calls do nothing.
 */
#include "qe_framework/QECommonKits.h"

#include "qe_framework/QEFramework.h"

uint64_t QECommonKits::registerObject(const std::shared_ptr<NSObject>& object) {
    const auto& reg = QEFramework::getObj()->objRegister();
    return reg ? reg->registerObject(object) : 0;
}

void QECommonKits::unregisterObject(uint64_t regId) {
    const auto& reg = QEFramework::getObj()->objRegister();
    if (reg) reg->unregisterObject(regId);
}

std::shared_ptr<NSObject> QECommonKits::getObjectByRegID(uint64_t regId) {
    const auto& reg = QEFramework::getObj()->objRegister();
    return reg ? reg->getObjectByRegID(regId) : nullptr;
}

// Shares the null result of getObjectByRegID, so null may also mean that no register exists.
std::shared_ptr<NSObject> QECommonKits::popObjectByRegID(uint64_t regId) {
    const auto& reg = QEFramework::getObj()->objRegister();
    return reg ? reg->popObjectByRegID(regId) : nullptr;
}

void QECommonKits::setTimer(uint64_t timerId, double interval, bool repeats, QECTimerProc pCFunc, void* pUserData) {
    const auto& timers = QEFramework::getObj()->cTimer();
    if (timers) timers->setTimer(timerId, interval, repeats, pCFunc, pUserData);
}

void QECommonKits::killTimer(uint64_t timerId) {
    const auto& timers = QEFramework::getObj()->cTimer();
    if (timers) timers->killTimer(timerId);
}
