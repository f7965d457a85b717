// FZLogicLogin: signs a member in and out. A login (user name and password,
// or a partner network's session) runs in three stages: the engine's member
// client signs in, the engine's offline-space client signs the same member
// in with the returned session, and this module marks the member online,
// starts the file-box storage query, stores the credentials and records
// statistics. Every login attempt ends with exactly one "rspLogin:". The
// engine's later session events become "FZloginStateChange:". Main thread;
// the engine's callbacks copy their arguments and hop to the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ozr_api.h"
#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"

// Stored credentials of the automatic login: the user name's Base64 text in
// the user defaults, the password only in the secure store. The user default
// of the password is the legacy form, removed whenever credentials are saved.
inline constexpr const char* FZAutoLoginUsernameKey = "autoLoginUsername";
inline constexpr const char* FZAutoLoginPasswordKey = "autoLoginPassword";
inline constexpr const char* FZLastUserIdForReportKey = "lastUserIdForReport";

// The longest session id the engine takes, in bytes.
inline constexpr size_t FZSessionIdMaxBytes = 128;

// What a partner network's callback address carries.
struct FZPartnerSession {
    std::string sessionId;
    uint64_t userId = 0;
    std::string userName;  // percent-decoded
};

class FZLogicLogin : public NSObject {
  public:
    FZLogicLogin() = default;
    ~FZLogicLogin() override;

    // [user name, password]: starts a login with an own account.
    virtual void reqLogin(const Value& args);
    // The whole partner callback address: starts a login with its session.
    virtual void requestSessionLogin(const std::string& callbackAddress);
    // Signs out at once, clearing every per-member list; always nil.
    virtual std::shared_ptr<NSError> reqLogout();
    // [user id]: starts the file-box storage query; an error when the
    // account client refuses to start it.
    virtual std::shared_ptr<NSError> reqGetUserInfo(const Value& args);
    // The address of the member portal's client login page with its query.
    virtual std::string getallianceLoginUrl();
    // Removes both stored credentials; then, with both given, stores them.
    virtual void saveUserInfoToDefaultSystem(const std::optional<std::string>& userName,
                                             const std::optional<std::string>& password);

    int32_t iLoginType = 0;
    int32_t getILoginType() const { return iLoginType; }
    void setILoginType(int32_t type) { iLoginType = type; }

    // Steps that run as replies, on the main thread.
    // The member event and the engine's code, two signed 32-bit integers.
    virtual void responseMemberLogin(const std::vector<uint8_t>& eventAndCode);
    virtual void reqOzrOstrelLogin();
    // A copy of the offline-space login's result record.
    virtual void responseOstrelLogin(const std::vector<uint8_t>& result);
    // Finishes the login (nil: success).
    virtual void responseCaddraLogin(const std::shared_ptr<NSError>& error, const Value& userData);
    // The storage query's reply: nothing to do (the client stored the id).
    virtual void responseCaddraGetUserStorage(const std::shared_ptr<NSError>& error, const Value& userData);
    virtual void preActionAfterLogin();

    // The partner callback address read: its query split at "&", the keys
    // "session_id", "userid" and "username" matched exactly, values
    // percent-decoded. Nothing when the session id is empty, longer than the
    // engine takes or holds a NUL, or the user id is not a plain non-zero
    // decimal number.
    static std::optional<FZPartnerSession> parsePartnerAddress(const std::string& callbackAddress);

    // Settings: the member portal's address ("http://host[:port]").
    static void setPortalAddress(std::string address);
    static std::string portalAddress();

    // The engine's member record of the current login.
    const OZR_MEMBER_INFO& userInfo() const { return p_user_info; }

  private:
    // Registers the member callback and makes this module the one the
    // engine's callbacks reach; false (and "rspLogin:" posted) when the
    // engine refuses.
    bool registerMemberCallback();
    void postLoginError(int64_t code, const std::string& description, const char* domain);
    void finishFailed(int32_t code);

    OZR_MEMBER_INFO p_user_info{};
    // An accepted login whose member events are awaited.
    bool loginPending_ = false;
};
