/*
 * Wraps a non-nil parameter in a one-entry dictionary and posts it with the poster; the reader
 * must use the same key.
 */
#include "core/NSNotificationCenter_FZ.h"

void NSNotificationCenter_FZ::postNotificationName(const std::string& name, const Value& parameter,
                                                   const NSObject* object) {
    Value userInfo;
    if (!parameter.isNil()) userInfo = Value(ValueDictionary{{FZNotificationParameterKey, parameter}});
    NSNotificationCenter::defaultCenter().postNotification(NSNotification(name, object, std::move(userInfo)));
}
