#include "core/NSNotification_FZ.h"

#include "core/NSNotificationCenter_FZ.h"

Value parameter(const NSNotification& notification) {
    return notification.userInfo().objectForKey(FZNotificationParameterKey);
}
