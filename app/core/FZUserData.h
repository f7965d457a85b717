// FZUserData: the signed-in member. The login logic and the account client
// fill it; signing out clears every field. The password is held in memory
// only, never written to storage by this object. Main thread; no locks.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ns_object.h"

class FZUserData : public NSObject {
  public:
    std::string strUsername;
    std::string strPassword;
    std::string strNickname;
    std::string strMilitaryname;
    std::string strVipExpireDate;
    std::string strSessionid;
    std::string strJunmkey;
    uint64_t ullUserId = 0;
    bool bVip = false;
    bool bNewUser = false;
    bool bPlatinumVip = false;
    bool bYearVip = false;
    uint16_t usUserRank = 0;
    uint16_t usVipRank = 0;
    std::string strImagePath;
    std::string strCookie;
    std::string strVumboId;
    std::string strUserNewNo;
    // 0 signed out or login failed, 1 signed in, 2 signed in elsewhere,
    // 3 must sign in again; only 1 is online.
    int enumLoginState = 0;
    std::string strUserFacePath;
};
