/*
 * Defines the sound name constant, whose text equals its own identifier.
 */
#include "ui/UILocalNotification.h"

const char* const UILocalNotificationDefaultSoundName = "UILocalNotificationDefaultSoundName";
