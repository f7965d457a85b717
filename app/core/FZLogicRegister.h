// FZLogicRegister: the registration's logic (registerLogic of the logic
// centre). It asks the registration client for a verification picture and
// sends a registration; outcomes arrive as "rspGetValidateCode:" and
// "rspRegister:" with nil or an error. The chosen user name and password stay
// in the member data after a successful registration, so that the login
// screen signs the new member in; a failure clears them. Main thread.
#pragma once

#include <memory>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"

inline constexpr const char* kFZNotificationRspGetValidateCode = "rspGetValidateCode:";
inline constexpr const char* kFZNotificationRspRegister = "rspRegister:";

// The code sent as the picture's "t" and the registration's "verifytype".
inline constexpr const char* kFZRegisterBusinessCode = "MDA";

class FZLogicRegister : public NSObject {
  public:
    FZLogicRegister() = default;

    // The argument is ignored (callers pass nil).
    virtual void reqGetValidateCode(const Value& ignored);
    // [account type, user name, password, nickname, verification code].
    virtual void reqRegister(const Value& args);

    virtual void responseGetValidateCode(const std::shared_ptr<NSError>& error, const Value& userData);
    virtual void responseRegister(const std::shared_ptr<NSError>& error, const Value& userData);
};
