// Reply notifications: every logic module, service client and bridge ends an
// operation by posting one notification named after its reply handler
// ("rspLogin:"), with the poster as object and one parameter: nil for
// success, an error object, or a value the operation names. The parameter
// travels as the only entry of the user information, under "FZNimbera"; with
// a nil parameter the notification has no user information.
#pragma once

#include <string>

#include "platform/notification_center.h"
#include "platform/value.h"

inline constexpr const char* FZNotificationParameterKey = "FZNimbera";

// Posts on the default centre, synchronously: every observer's handler has
// run when it returns.
namespace NSNotificationCenter_FZ {
void postNotificationName(const std::string& name, const Value& parameter, const NSObject* object);
}  // namespace NSNotificationCenter_FZ
