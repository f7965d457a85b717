// A local notification and the record of the ones the application
// scheduled. Nothing is shown on Linux: the application object keeps the
// scheduled ones (scheduledLocalNotifications) and a test reads them, or
// delivers one as if the user opened it (UIApplication::deliverLocalNotification).
#pragma once

#include <memory>
#include <string>

#include "platform/ns_object.h"
#include "platform/value.h"

enum NSCalendarUnit {
    NSCalendarUnitNone = 0,
    NSDayCalendarUnit = 16,
    NSWeekCalendarUnit = 256,
    NSMonthCalendarUnit = 8,
    NSYearCalendarUnit = 4,
};

class UILocalNotification : public NSObject {
  public:
    UILocalNotification() = default;

    // Seconds since 1970 (0: none).
    double fireDate = 0;
    std::string timeZone;
    NSCalendarUnit repeatInterval = NSCalendarUnitNone;
    std::string alertBody;
    std::string alertAction;
    bool hasAction = true;
    std::string alertLaunchImage;
    std::string soundName;
    long applicationIconBadgeNumber = 0;
    Value userInfo;
};

extern const char* const UILocalNotificationDefaultSoundName;
