// QEProtoCenter: the framework's message hub by selector name. Objects send
// it requests, answered at once by the centre's own method of that selector,
// and responses, which the centre first handles itself and then hands to the
// objects registered for the selector. A subclass (the application's logic
// centre) supplies the methods through its selector table.
//
// Observers are held without being kept alive; one that has gone away is
// skipped. They unregister before they go away. Main thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

// The framework's hooks (QEFrameworkDelegate), optional methods that a centre
// subclass may answer; each takes one object and returns one.
inline constexpr const char* QEFrameworkDelegate_qe_reportAction = "qe_reportAction:";
inline constexpr const char* QEFrameworkDelegate_qe_reportActionDirectly = "qe_reportActionDirectly:";
inline constexpr const char* QEFrameworkDelegate_qe_reportActionOnAds = "qe_reportActionOnAds:";
inline constexpr const char* QEFrameworkDelegate_qe_willShowAlertView = "qe_willShowAlertView:";
inline constexpr const char* QEFrameworkDelegate_qe_willDismissClickedAlertView = "qe_willDismissClickedAlertView:";

class QEProtoCenter : public NSObject {
  public:
    QEProtoCenter() = default;

    const SelectorTable& selectorTable() const override;

    // Registers the object for the selector (once: a second registration
    // changes nothing). Answers YES.
    bool registerObj(const std::shared_ptr<NSObject>& object, std::string_view selector);
    // Removes the object's registration; the selector's entry goes when its
    // list is empty.
    void unregisterObj(const NSObject* object, std::string_view selector);

    // Dispatch of a response: the array holds the selector's name and,
    // optionally, its parameter. Runs the centre's method, then every
    // registered observer that answers the selector with the centre's result;
    // answers the last result of an observer method with a return value (nil
    // when none has one), or the centre's result when nobody is registered.
    // Its selector keeps the spelling "__qe_internal_rsp_proc:"; the C++ name
    // drops the leading "__" that C++ reserves.
    Value qe_internal_rsp_proc(const Value& array);

    // Observers registered for a selector (tests).
    size_t observerCount(std::string_view selector) const;

  private:
    struct Observer {
        const NSObject* identity;
        std::weak_ptr<NSObject> ref;
    };
    std::map<std::string, std::vector<Observer>, std::less<>> _dictRspObjs;
};
