// FZLogicPrivPassword: stores and checks the four-digit privacy password.
// The password lives only as the secure-store item "privatePassWord" (its
// text form's UTF-8 bytes); a clear copy that earlier versions kept in the
// user default "privatePassWord" is moved into the store by the first
// operation and removed. No state; main thread.
#pragma once

#include <string>
#include <vector>

#include "platform/ns_object.h"

// The secure-store item and the legacy user default.
inline constexpr const char* FZPrivatePassWordKey = "privatePassWord";

class FZLogicPrivPassword : public NSObject {
  public:
    FZLogicPrivPassword() = default;

    // The password's text form: the digits as the platform describes an
    // array of numbers ("(\n    1,\n    2,\n    3,\n    4\n)"), fixed here so
    // that a form stored by an earlier version still compares equal.
    static std::string textFormOfDigits(const std::vector<int>& digits);

    // Whether a password is stored.
    virtual bool existPassWord();
    // Stores the password, replacing any earlier one; statistics event 36
    // with promoter 1.
    virtual void savePassWord(const std::string& textForm);
    // Whether a password is stored and equals the text form; statistics
    // event 36 with promoter 3 (match) or 4.
    virtual bool checkPassWord(const std::string& textForm);
    // Removes the stored password; statistics event 36 with promoter 2.
    virtual void clearPassWord();

  private:
    // The one-time move of the legacy user default into the secure store.
    static void migrateLegacyDefault();
};
