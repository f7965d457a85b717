#include "qe_framework/QEProtoCenter.h"

#include <algorithm>

const SelectorTable& QEProtoCenter::selectorTable() const {
    static const SelectorTable table = SelectorTable(&NSObject::selectorTable())
                                           .method("__qe_internal_rsp_proc:", &QEProtoCenter::qe_internal_rsp_proc);
    return table;
}

bool QEProtoCenter::registerObj(const std::shared_ptr<NSObject>& object, std::string_view selector) {
    if (!object) return true;
    auto it = _dictRspObjs.find(selector);
    if (it == _dictRspObjs.end()) it = _dictRspObjs.emplace(std::string(selector), std::vector<Observer>()).first;
    for (Observer& o : it->second) {
        if (o.identity != object.get()) continue;
        // An entry left by an object that went away at this address stands
        // for the new object now.
        if (o.ref.expired()) o.ref = object;
        return true;
    }
    it->second.push_back(Observer{object.get(), object});
    return true;
}

void QEProtoCenter::unregisterObj(const NSObject* object, std::string_view selector) {
    auto it = _dictRspObjs.find(selector);
    if (it == _dictRspObjs.end()) return;
    auto& list = it->second;
    auto found = std::find_if(list.begin(), list.end(), [object](const Observer& o) { return o.identity == object; });
    if (found != list.end()) list.erase(found);
    if (list.empty()) _dictRspObjs.erase(it);
}

Value QEProtoCenter::qe_internal_rsp_proc(const Value& array) {
    // 1. The selector's name and the optional parameter.
    const std::string name = array.objectAtIndex(0).stringValue();
    const Value param = array.count() >= 2 ? array.objectAtIndex(1) : Value();
    // 2. The centre's own method; its result counts only when it has one.
    Value answer = performSelector(name, param);
    const Value centreResult = answer;
    // 3. The observers registered for the name, at this moment.
    auto it = _dictRspObjs.find(name);
    if (it == _dictRspObjs.end() || it->second.empty()) return answer;  // 4.
    // 5. Keep every observer alive for the dispatch; gone ones are skipped.
    std::vector<std::shared_ptr<NSObject>> observers;
    for (const Observer& o : it->second) {
        if (std::shared_ptr<NSObject> strong = o.ref.lock()) observers.push_back(std::move(strong));
    }
    answer = Value();
    for (const auto& observer : observers) {
        if (!observer->respondsToSelector(name)) continue;
        const bool gives = observer->selectorHasReturnValue(name);
        Value result = observer->performSelector(name, centreResult);
        if (gives) answer = std::move(result);
    }
    observers.clear();
    // 6.
    return answer;
}

size_t QEProtoCenter::observerCount(std::string_view selector) const {
    auto it = _dictRspObjs.find(selector);
    return it != _dictRspObjs.end() ? it->second.size() : 0;
}
