// The framework's additions to every object: the shared instance of a class,
// the process-wide unique number, and the calls to the protocol centre.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "platform/ns_object.h"
#include "platform/value.h"
#include "qe_framework/QEFramework.h"

// The one shared instance of class T, made with its default constructor on
// first use and held by the framework object until the process ends or
// qe_releaseGlobalClassObject<T>(). Each class has its own: a subclass's
// instance is not its base class's. An instance made elsewhere is not the
// shared one. Main thread.
template <class T>
std::shared_ptr<T> qe_globalClassObject() {
    std::shared_ptr<QEFramework> framework = QEFramework::getObj();
    if (std::shared_ptr<NSObject> held = framework->getGlobalClassObj(typeid(T)))
        return std::static_pointer_cast<T>(held);
    auto object = std::make_shared<T>();
    framework->addGlobalClassObj(object);
    return object;
}

template <class T>
void qe_releaseGlobalClassObject() {
    QEFramework::getObj()->removeGlobalClassObj(typeid(T));
}

// The next value of the process-wide counter; the first is 1.
uint64_t qe_getUniqueNumber();

// Calls to the framework object's protocol centre. Each answers nil (or NO)
// when the sender is null, the selector empty, no centre is installed or the
// centre does not answer the selector.
//
// A request: the centre's method runs now with the parameter; its result when
// the method has a return value, else nil. Observers are not involved.
Value qe_protoCallReq(const NSObject* sender, std::string_view selector, const Value& param);
Value qe_protoCallGet(const NSObject* sender, std::string_view selector, const Value& param);
// A response, dispatched in a later pass of the main run loop (also when sent
// from the main thread); YES when scheduled. Any thread.
bool qe_protoCallRsp(const NSObject* sender, std::string_view selector, const Value& param);
// A response dispatched now on the calling thread; the dispatch's answer.
Value qe_protoCallRspDirectly(const NSObject* sender, std::string_view selector, const Value& param);
// Registers or unregisters the sender (which must be held by a
// std::shared_ptr) as an observer of the selector's responses.
bool qe_protoRegHandlerOf(NSObject* sender, std::string_view selector);
void qe_protoUnregHandlerOf(NSObject* sender, std::string_view selector);

// Loads the logic module of the id through the module manager
// (CQEModuleManager.h): YES when it is loaded.
bool qe_loadLogicModule(const NSObject* sender, int nModuleID);
// Unloads it; the manager's answer is dropped.
void qe_unloadLogicModule(const NSObject* sender, int nModuleID);
