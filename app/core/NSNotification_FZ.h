// The parameter of a reply notification.
#pragma once

#include "platform/notification_center.h"
#include "platform/value.h"

// The user information's "FZNimbera" entry; nil when the notification has no
// user information or no such entry.
namespace NSNotification_FZ {
Value parameter(const NSNotification& notification);
}  // namespace NSNotification_FZ
