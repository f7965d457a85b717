/*
 * Looks up the key under which the posting helper stored its parameter.
 */
#include "core/NSNotification_FZ.h"

#include "core/NSNotificationCenter_FZ.h"

Value NSNotification_FZ::parameter(const NSNotification& notification) {
    return notification.userInfo().objectForKey(FZNotificationParameterKey);
}
