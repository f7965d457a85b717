// Names of the notifications that the account modules post (the login logic
// through NSNotificationCenter_FZ, the rest plain), for their observers.
#pragma once

inline constexpr const char* kFZNotificationRspLogin = "rspLogin:";
inline constexpr const char* kFZNotificationLoginStateChange = "FZloginStateChange:";
inline constexpr const char* kFZNotificationGetUserPictureSuccess = "notificationGetUserPictureSuccess";
inline constexpr const char* kFZNotificationLogoutSuccess = "notificationLogoutSuccess";
inline constexpr const char* kFZNotificationOstrelSpaceChanged = "ostrelSpaceChangedNotification";
// The keypad screen: the right password was typed on an unlock screen
// (no object); a password was set or removed, or a set/remove screen was
// cancelled (the screen as object).
inline constexpr const char* kFZNotificationPrivatePasswordInputRight = "VEDNOPrivatePasswordView_InputRight";
inline constexpr const char* kFZNotificationPrivatePasswordRemoved = "VEDNOPrivatePasswordView_Removed";
