/*
 * Lets objects send requests, deliver responses and register handlers through the centre installed
 * in QEFramework, and load logic modules by number. Requests and responses first pass
 * answering_center, which requires a sender, a selector and a centre that responds to it;
 * otherwise the call ends with an empty result or false. Requests run the selector on the centre
 * itself, while responses are packed into an array and go to its response procedure.
 */
#include "qe_framework/NSObject_QE.h"

#include <atomic>

#include "platform/log.h"
#include "qe_framework/CQEModuleManager.h"
#include "qe_framework/QEProtoCenter.h"

namespace {

std::atomic<uint64_t> g_unique_counter{0};

// The installed centre when the call may go to it; null otherwise.
std::shared_ptr<QEProtoCenter> answering_center(const NSObject* sender, std::string_view selector) {
    if (sender == nullptr || selector.empty()) return nullptr;
    std::shared_ptr<QEProtoCenter> center = QEFramework::getObj()->protoCenter();
    if (!center || !center->respondsToSelector(selector)) return nullptr;
    return center;
}

Value response_array(std::string_view selector, const Value& param) {
    // Element 0 is the selector; the param follows only when not nil, so the array has one or two
    // elements.
    ValueArray a{Value(selector)};
    if (!param.isNil()) a.push_back(param);
    return Value(std::move(a));
}

}  // namespace

// fetch_add returns the old value, so the first number is 1; relaxed order suffices because only
// distinctness matters.
uint64_t qe_getUniqueNumber() { return g_unique_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

Value qe_protoCallReq(const NSObject* sender, std::string_view selector, const Value& param) {
    std::shared_ptr<QEProtoCenter> center = answering_center(sender, selector);
    if (!center) return Value();
    Value result = center->performSelector(selector, param);
    // The selector has already run; a result it is not declared to return is dropped.
    return center->selectorHasReturnValue(selector) ? result : Value();
}

Value qe_protoCallGet(const NSObject* sender, std::string_view selector, const Value& param) {
    return qe_protoCallReq(sender, selector, param);
}

bool qe_protoCallRsp(const NSObject* sender, std::string_view selector, const Value& param) {
    std::shared_ptr<QEProtoCenter> center = answering_center(sender, selector);
    if (!center) return false;
    return center->performSelectorOnMainThread("__qe_internal_rsp_proc:", response_array(selector, param));
}

Value qe_protoCallRspDirectly(const NSObject* sender, std::string_view selector, const Value& param) {
    std::shared_ptr<QEProtoCenter> center = answering_center(sender, selector);
    if (!center) return Value();
    return center->qe_internal_rsp_proc(response_array(selector, param));
}

bool qe_protoRegHandlerOf(NSObject* sender, std::string_view selector) {
    if (sender == nullptr || selector.empty()) return false;
    std::shared_ptr<QEProtoCenter> center = QEFramework::getObj()->protoCenter();
    if (!center) return false;
    // Locks only while a shared pointer owns the sender, so registering from a constructor fails.
    std::shared_ptr<NSObject> self = sender->weak_from_this().lock();
    if (!self) {
        LOG_ERROR("protocenter", "an observer of \"%.*s\" must be held by a shared pointer",
                  static_cast<int>(selector.size()), selector.data());
        return false;
    }
    return center->registerObj(self, selector);
}

void qe_protoUnregHandlerOf(NSObject* sender, std::string_view selector) {
    if (sender == nullptr || selector.empty()) return;
    std::shared_ptr<QEProtoCenter> center = QEFramework::getObj()->protoCenter();
    // Takes the raw pointer, so unlike registering it needs no live shared owner and can run from
    // a destructor.
    if (center) center->unregisterObj(sender, selector);
}

bool qe_loadLogicModule(const NSObject*, int nModuleID) {
    return QEWX::CQEModuleManager::GetInstance().LoadModule(nModuleID) == 0;
}

void qe_unloadLogicModule(const NSObject*, int nModuleID) {
    QEWX::CQEModuleManager::GetInstance().UnloadModule(nModuleID);
}
