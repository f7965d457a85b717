/*
 * Carries a sign-in through asynchronous engine replies and undoes it at logout. reqLogin and
 * requestSessionLogin register the callbacks, start the engine and set loginPending_. The replies
 * arrive on an engine thread, are copied and continue on the main thread: responseMemberLogin
 * fills the shared user data and starts the offline-space login, whose reply reaches
 * responseOstrelLogin. Success and failure of an accepted login both end in responseCaddraLogin,
 * which clears loginPending_ so that late login replies are ignored. reqLogout clears the same
 * flag before it empties the shared data.
 */
#include "account/FZLogicLogin.h"

#include <cstring>
#include <mutex>

#include "account/FZAccountNotifications.h"
#include "account/FZAccountSupport.h"
#include "account/FZLogicAuthority.h"
#include "account/FZLogicPrivPassword.h"
#include "account/FZUserActionInterface.h"
#include "core/FZAppData.h"
#include "core/FZCaddraData.h"
#include "core/FZDeviceData.h"
#include "core/FZErrorDomains.h"
#include "core/FZLocalData.h"
#include "core/FZLogicCenter.h"
#include "core/FZMessageDescription.h"
#include "core/FZOstrelData.h"
#include "core/FZOzr.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/FZVodData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"

namespace {

// The module the engine's callbacks reach (the one that registered last).
std::mutex g_mutex;
// The callbacks carry no pointer to a module, so they find it here. It is weak so that a pending
// callback does not keep a released module alive, and guarded by g_mutex because the main thread
// writes it while engine threads read it.
std::weak_ptr<FZLogicLogin> g_current;

// Engine thread: copy the arguments and hand them to the main thread.
void memberCallback(int32_t event, int32_t code) {
    std::weak_ptr<FZLogicLogin> weak;
    {
        // The lock covers only the copy of the pointer; the module itself is locked and used on
        // the main thread.
        std::lock_guard<std::mutex> lock(g_mutex);
        weak = g_current;
    }
    // Eight bytes: the event at offset 0 and the code at offset 4, the layout responseMemberLogin
    // unpacks.
    std::vector<uint8_t> data(8);
    std::memcpy(data.data(), &event, 4);
    std::memcpy(data.data() + 4, &code, 4);
    RunLoop::main().performOnMain([weak, data = std::move(data)] {
        if (std::shared_ptr<FZLogicLogin> logic = weak.lock()) logic->responseMemberLogin(data);
    });
}

void ostrelLoginCallback(const OZR_OSTREL_LOGIN_RESULT* result) {
    if (result == nullptr) return;
    std::weak_ptr<FZLogicLogin> weak;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        weak = g_current;
    }
    // The record is copied before the callback returns, so the main-thread step does not depend on
    // how long the engine keeps its own.
    std::vector<uint8_t> data(sizeof *result);
    std::memcpy(data.data(), result, sizeof *result);
    RunLoop::main().performOnMain([weak, data = std::move(data)] {
        if (std::shared_ptr<FZLogicLogin> logic = weak.lock()) logic->responseOstrelLogin(data);
    });
}

// One string for the whole process, returned by reference so that setPortalAddress can replace it
// for every instance.
std::string& portal() {
    static std::string a = "http://portal.nimbera.invalid";
    return a;
}

// A NUL-terminated text of a fixed-size field.
template <size_t N>
std::string field(const char (&text)[N]) {
    // strnlen stops at N, so a field filled to its last byte without a terminator is not read past
    // its end.
    return std::string(text, strnlen(text, N));
}

std::shared_ptr<FZLogicCenter> centre() { return FZSupportCore::shareSupportCore()->logicLayer; }

std::string orNull(const std::string& s) { return s.empty() ? std::string("(null)") : s; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" escapes decoded; a malformed escape stays as it stands.
std::string percentDecode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Both hex digits must lie inside the text, so a trailing "%" or "%4" is copied unchanged.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For "%4a" this is 4 * 16 + 10 = 74, the letter "J"; i then skips the two digits.
                // A plus sign is not an escape here and stays a plus.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

}  // namespace

FZLogicLogin::~FZLogicLogin() = default;

void FZLogicLogin::setPortalAddress(std::string address) { portal() = std::move(address); }
std::string FZLogicLogin::portalAddress() { return portal(); }

std::optional<FZPartnerSession> FZLogicLogin::parsePartnerAddress(const std::string& address) {
    std::string query = address;
    // Without a "?" the whole text is read as the query.
    if (const size_t mark = query.find('?'); mark != std::string::npos) query = query.substr(mark + 1);
    if (const size_t hash = query.find('#'); hash != std::string::npos) query.resize(hash);

    std::optional<std::string> session, user, name;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t eq = pair.find('=');
        // The key is compared as written, without decoding; only the value is percent-decoded.
        const std::string key = pair.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        // the first pair of each key counts
        if (key == "session_id" && !session) session = percentDecode(value);
        if (key == "userid" && !user) user = percentDecode(value);
        if (key == "username" && !name) name = percentDecode(value);
        start = end + 1;
    }

    FZPartnerSession out;
    // The length is checked after decoding: 128 bytes pass, 129 do not. A NUL, which "%00" can
    // produce, would cut the id short when it is passed on as a C string.
    if (!session || session->empty() || session->size() > FZSessionIdMaxBytes ||
        session->find('\0') != std::string::npos)
        return std::nullopt;
    out.sessionId = *session;
    // Twenty digits are enough for the largest 64-bit number, 18446744073709551615. Testing each
    // digit also rejects signs and spaces, which stoull would accept.
    if (!user || user->empty() || user->size() > 20) return std::nullopt;
    for (char c : *user)
        if (c < '0' || c > '9') return std::nullopt;
    try {
        // Twenty digits can still be too large: 99999999999999999999 makes stoull throw.
        out.userId = std::stoull(*user);
    } catch (...) {
        return std::nullopt;  // beyond 64 bits
    }
    // An id of 0 means nobody is signed in: reqLogout resets to it and ostrelAuthority tests for
    // it.
    if (out.userId == 0) return std::nullopt;
    if (name) out.userName = *name;
    return out;
}

// Reports an attempt that did not start. It leaves the user data and loginPending_ alone, so a
// login already under way can still finish.
void FZLogicLogin::postLoginError(int64_t code, const std::string& description, const char* domain) {
    NSNotificationCenter_FZ::postNotificationName(
        kFZNotificationRspLogin, Value(NSError_FZ::errorWithDomain(domain, static_cast<int32_t>(code), description)),
        this);
}

bool FZLogicLogin::registerMemberCallback() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Set before the engine gets the callback, so that an early event already finds this
        // module. shared_from_this requires the module to be owned by a shared_ptr.
        g_current = std::dynamic_pointer_cast<FZLogicLogin>(shared_from_this());
    }
    const int32_t status = FZOzr().ozr_member_set_callback(memberCallback);
    if (status != 0) {
        // the attempt ends here: without the callback its outcome would never come
        postLoginError(status, fz_login_error_text(status), FZOzrErrorDomain);
        return false;
    }
    return true;
}

void FZLogicLogin::reqLogin(const Value& args) {
    const ValueArray* a = args.array();
    // Anything but an array of at least two entries gives two empty texts and so takes the error
    // path below; entries after the second are ignored.
    const std::string name = a != nullptr && a->size() >= 2 ? (*a)[0].stringValue() : std::string();
    const std::string password = a != nullptr && a->size() >= 2 ? (*a)[1].stringValue() : std::string();
    if (name.empty() || password.empty()) {
        postLoginError(-1, "参数太少", FZLogicErrorDomain);
        return;
    }
    qe_globalClassObject<FZReportData>()->iActionPromoter = 0;
    fz_account_report(4);

    if (!registerMemberCallback()) return;
    const int32_t status = FZOzr().ozr_member_login(name.c_str(), password.c_str());
    if (status != 0) {
        // refused (not running, a login under way ...): the member data of
        // any login still running stay as they are
        postLoginError(status, fz_login_error_text(status), FZOzrErrorDomain);
        return;
    }
    auto user = qe_globalClassObject<FZUserData>();
    user->strUsername = name;
    user->strPassword = password;
    // Replies are handled on the main thread, which is still busy in this method, so the flag is
    // set before the first of them is looked at.
    loginPending_ = true;
}

void FZLogicLogin::requestSessionLogin(const std::string& callbackAddress) {
    qe_globalClassObject<FZReportData>()->iActionPromoter = iLoginType;
    fz_account_report(4);

    // An address that cannot be read ends the attempt before the engine is touched.
    const std::optional<FZPartnerSession> partner = parsePartnerAddress(callbackAddress);
    if (!partner) {
        postLoginError(-1, "", FZOzrErrorDomain);
        return;
    }
    if (!registerMemberCallback()) return;
    const int32_t status = FZOzr().ozr_member_session_login(partner->sessionId.c_str(), partner->userId);
    if (status != 0) {
        postLoginError(status, fz_login_error_text(status), FZOzrErrorDomain);
        return;
    }
    // As in reqLogin, the name is written only once the engine has accepted the attempt.
    auto user = qe_globalClassObject<FZUserData>();
    user->strUsername = partner->userName;
    // a partner session has no password of ours: none is kept or stored for it
    user->strPassword.clear();
    loginPending_ = true;
}

// Takes the shared ending, so that a failed login also clears loginPending_ and the name and
// password saved at its start.
void FZLogicLogin::finishFailed(int32_t code) {
    responseCaddraLogin(NSError_FZ::errorWithDomain(FZOzrErrorDomain, code, fz_login_error_text(code)), Value());
}

void FZLogicLogin::responseMemberLogin(const std::vector<uint8_t>& eventAndCode) {
    if (eventAndCode.size() < 8) return;
    int32_t event = 0, code = 0;
    std::memcpy(&event, eventAndCode.data(), 4);
    std::memcpy(&code, eventAndCode.data() + 4, 4);
    auto user = qe_globalClassObject<FZUserData>();
    switch (event) {
        case OZR_LOGIN_SUCCESS_EVENT: {
            if (!loginPending_) return;  // no attempt of ours awaits it
            // Wiped first so that nothing of a previous member remains if the engine fills the
            // record only in part.
            std::memset(&p_user_info, 0, sizeof p_user_info);
            const int32_t status = FZOzr().ozr_member_get_info(&p_user_info);
            if (status != 0) {
                finishFailed(status);
                return;
            }
            user->strNickname = field(p_user_info._nickname);
            user->strSessionid = field(p_user_info._session_id);
            user->strJunmkey = field(p_user_info._jumpkey);
            user->strVipExpireDate = field(p_user_info._expire_date);
            user->ullUserId = p_user_info._userid;
            user->usVipRank = p_user_info._vip_rank;
            user->bVip = p_user_info._is_vip != 0;
            user->bPlatinumVip = p_user_info._is_platinum != 0;
            user->bYearVip = p_user_info._is_year != 0;
            user->strUserFacePath = field(p_user_info._picture_filename);
            auto device = qe_globalClassObject<FZDeviceData>();
            // Only an id of exactly 16 characters is kept. Otherwise the user id stands in, for
            // example "12345"; as that is not 16 long either, the next login replaces it again.
            // getallianceLoginUrl sends this value as "p".
            if (device->strPeerId.size() != 16) device->strPeerId = std::to_string(p_user_info._userid);
            // The member is not marked online yet; that waits for the end of the offline-space
            // stage.
            reqOzrOstrelLogin();
            return;
        }
        case OZR_LOGIN_FAILED_EVENT:
            if (!loginPending_) return;
            finishFailed(code);
            return;
        // Not tied to loginPending_, so a picture that arrives after the login has finished is
        // still taken. A null or empty path keeps the old one.
        case OZR_USER_PICTURE_EVENT: {
            const char* path = FZOzr().ozr_member_get_picture_path();
            if (path != nullptr && *path != '\0') {
                user->strUserFacePath = path;
                NSNotificationCenter_FZ::postNotificationName(kFZNotificationGetUserPictureSuccess, Value(), this);
            }
            return;
        }
        case OZR_KICK_OUT_EVENT:
            // Only the state changes here; the user data and lists stay until reqLogout. In this
            // module 0 is signed out or failed, 1 online, 2 kicked out and 3 in need of a new
            // login.
            user->enumLoginState = 2;
            NSNotificationCenter_FZ::postNotificationName(
                kFZNotificationLoginStateChange,
                Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, 2, "OZR_KICK_OUT_EVENT")), this);
            return;
        case OZR_NEED_RELOGIN_EVENT:
            user->enumLoginState = 3;
            NSNotificationCenter_FZ::postNotificationName(
                kFZNotificationLoginStateChange,
                Value(NSError_FZ::errorWithDomain(FZOzrErrorDomain, 3, "OZR_NEED_RELOGIN_EVENT")), this);
            return;
        default:
            return;
    }
}

void FZLogicLogin::reqOzrOstrelLogin() {
    OZR_OSTREL_LOGIN_PARAM param{};
    param.user_id = p_user_info._userid;
    // The engine receives these fixed-size fields as C strings, so the last byte is forced to a
    // terminator.
    p_user_info._username[sizeof p_user_info._username - 1] = '\0';
    p_user_info._session_id[sizeof p_user_info._session_id - 1] = '\0';
    // Only one of the two name pointers is set; the other stays null from the initialiser of
    // param. Like the session id and jump key, they point into p_user_info and are not copies.
    if (p_user_info._is_new != 0)
        param.new_user_number = p_user_info._username;
    else
        param.user_name = p_user_info._username;
    param.vip_level = p_user_info._vip_rank;
    param.session_id = p_user_info._session_id;
    param.jump_key = reinterpret_cast<const uint8_t*>(p_user_info._jumpkey);
    // The key travels as bytes with a length, capped at the array size so that the engine is never
    // told to read beyond the field.
    param.jump_key_len = std::min<uint32_t>(p_user_info._jumpkey_len, sizeof p_user_info._jumpkey);
    param.user_data = nullptr;
    param.callback = ostrelLoginCallback;
    uint32_t action = 0;
    if (FZOzr().ozr_ostrel_login(&param, &action) != 0) {
        // the member is online without the offline space
        responseCaddraLogin(nullptr, Value());
    }
}

void FZLogicLogin::responseOstrelLogin(const std::vector<uint8_t>& data) {
    // Drops a reply that arrives after reqLogout or after the login has already ended.
    if (!loginPending_) return;
    OZR_OSTREL_LOGIN_RESULT result{};
    if (data.size() >= sizeof result)
        std::memcpy(&result, data.data(), sizeof result);
    else
        result.result = -1;
    if (result.result == 0) {
        auto ostrel = qe_globalClassObject<FZOstrelData>();
        ostrel->ullOstrelTotalSpace = result.total_space;
        // The numbers are unsigned, so the subtraction runs only when it cannot wrap: total 10 and
        // available 4 give 6 used. Otherwise the used size keeps its earlier value.
        if (result.total_space >= result.available_space)
            ostrel->ullOstrelUsedSpace = result.total_space - result.available_space;
        NSNotificationCenter::defaultCenter().postNotificationName(kFZNotificationOstrelSpaceChanged, nullptr);
    }
    // Reached whatever the result was: failing to open the offline space does not fail the login.
    responseCaddraLogin(nullptr, Value());
}

void FZLogicLogin::responseCaddraLogin(const std::shared_ptr<NSError>& error, const Value&) {
    // Cleared first, so a duplicate reply is ignored from here on.
    loginPending_ = false;
    auto user = qe_globalClassObject<FZUserData>();
    if (error) {
        user->enumLoginState = 0;
        // The name and password were written when the engine accepted the attempt, so a failure
        // has to take them back.
        user->strUsername.clear();
        user->strPassword.clear();
        NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspLogin, Value(error), this);
        return;
    }
    user->enumLoginState = 1;
    (void)reqGetUserInfo(Value(ValueArray{Value(user->ullUserId)}));
    // Empty texts are passed as absent. A partner login has no password, so this call stores
    // nothing and removes the credentials of an earlier own-account login.
    saveUserInfoToDefaultSystem(
        user->strUsername.empty() ? std::nullopt : std::optional<std::string>(user->strUsername),
        user->strPassword.empty() ? std::nullopt : std::optional<std::string>(user->strPassword));
    auto defaults = NSUserDefaults::standardUserDefaults();
    // reqLogout does not remove this entry, so the id outlives the session.
    defaults->setObject(Value(std::to_string(user->ullUserId)), FZLastUserIdForReportKey);
    defaults->synchronize();

    std::shared_ptr<FZLogicCenter> logic = centre();
    if (logic && logic->authorityLogic) logic->authorityLogic->setLoginResponseOstrelSpeedUpAuthority();

    auto app = qe_globalClassObject<FZAppData>();
    auto report = qe_globalClassObject<FZReportData>();
    // The report fields are shared by the three events below, so each group must be filled before
    // its own fz_account_report call. The flags are inverted: 0 means on, 1 means off.
    report->iActionPromoter = app->b3GProtected ? 0 : 1;
    fz_account_report(38);
    int64_t taskNum = 0;
    // The module is asked by selector name; if it is missing or does not answer, the count stays
    // 0.
    if (logic && logic->localLogic && logic->localLogic->respondsToSelector("getDownloadEngineTaskNum"))
        taskNum = logic->localLogic->performSelector("getDownloadEngineTaskNum").integerValue();
    report->iActionParam1 = 0;
    report->iActionParam2 = static_cast<int>(taskNum);
    report->iActionParam3 = static_cast<int>(taskNum);
    fz_account_report(46);
    report->iActionPromoter = app->bWebStringFilterEnable ? 0 : 1;
    report->iActionParam1 = 0;
    fz_account_report(45);

    // Posted last, so observers find the user data, stored credentials and speed-up choice already
    // in place.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspLogin, Value(), this);
}

void FZLogicLogin::responseCaddraGetUserStorage(const std::shared_ptr<NSError>&, const Value&) {}

std::shared_ptr<NSError> FZLogicLogin::reqGetUserInfo(const Value& args) {
    const ValueArray* a = args.array();
    ValueArray request;
    // The single id is widened to a pair, [id, nil]. Arguments with any other number of entries
    // are sent as nil.
    if (a != nullptr && !a->empty()) request = {(*a)[0], Value()};
    const int status = FZUserActionInterface::defaultUserActionInterface()->requestGetUserStorage(
        a != nullptr && a->size() == 1 ? Value(request) : Value());
    if (status != 0)
        return NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, status, "requestGetUserStorage failed!");
    return nullptr;
}

// An empty version or device id appears as the text "(null)", for example "v=(null)".
std::string FZLogicLogin::getallianceLoginUrl() {
    return portal() + "/client_login.html?t=12&v=" + orNull(qe_globalClassObject<FZAppData>()->strAppVersion) +
           "&p=" + orNull(qe_globalClassObject<FZDeviceData>()->strPeerId) + "&m=1";
}

void FZLogicLogin::saveUserInfoToDefaultSystem(const std::optional<std::string>& userName,
                                               const std::optional<std::string>& password) {
    // The old entries go first in every case, so credentials of a previous member cannot remain
    // beside or instead of the new ones.
    auto defaults = NSUserDefaults::standardUserDefaults();
    defaults->removeObjectForKey(FZAutoLoginUsernameKey);
    defaults->removeObjectForKey(FZAutoLoginPasswordKey);
    fz_remove_secure_item(FZAutoLoginPasswordKey);
    // A name without a password, or the reverse, stores nothing.
    if (userName && password) {
        defaults->setObject(
            Value(QECommonKits_FZ::base64Encode(std::vector<uint8_t>(userName->begin(), userName->end()))),
            FZAutoLoginUsernameKey);
        fz_set_secure_item(FZAutoLoginPasswordKey, *password);
    }
    defaults->synchronize();
}

std::shared_ptr<NSError> FZLogicLogin::reqLogout() {
    (void)FZOzr().ozr_ostrel_logout();
    (void)FZOzr().ozr_member_logout();
    // Replies of a login still under way may already be queued; with the flag down they are
    // ignored and cannot sign the member in again.
    loginPending_ = false;
    auto user = qe_globalClassObject<FZUserData>();
    user->enumLoginState = 0;
    saveUserInfoToDefaultSystem(std::nullopt, std::nullopt);
    std::shared_ptr<FZLogicCenter> logic = centre();
    // Without a logic centre a temporary instance does the clearing, so the private password is
    // removed at logout either way.
    if (logic && logic->privPasswordLogic)
        logic->privPasswordLogic->clearPassWord();
    else
        FZLogicPrivPassword().clearPassWord();
    if (logic && logic->ostrelLogic && logic->ostrelLogic->respondsToSelector("setNoRefreshing"))
        logic->ostrelLogic->performSelector("setNoRefreshing");

    // These objects are shared by the whole app, so each is emptied in place and holders of a
    // reference see the change.
    auto caddra = qe_globalClassObject<FZCaddraData>();
    caddra->marCaddraList.clear();
    caddra->marFailedList.clear();
    auto local = qe_globalClassObject<FZLocalData>();
    local->marTaskList.clear();
    local->marRunningTaskIndexList.clear();
    auto ostrel = qe_globalClassObject<FZOstrelData>();
    ostrel->marOstrelList.clear();
    ostrel->marSubFileList.clear();
    ostrel->marNormalOstrelList.clear();
    ostrel->marOverdueOstrelList.clear();
    auto vod = qe_globalClassObject<FZVodData>();
    vod->marVodList.clear();
    vod->marSubFileList.clear();
    vod->mdicRowsForSection.clear();
    vod->mdicVodListIndexForIndexPath.clear();
    caddra->ullCloudTotalSpace = 0;
    caddra->ullCloudUsedSpace = 0;
    ostrel->ullOstrelTotalSpace = 0;
    ostrel->ullOstrelUsedSpace = 0;

    // With the id at 0 and bVip false, ostrelAuthority answers no from here on.
    user->ullUserId = 0;
    user->strUsername.clear();
    user->strPassword.clear();
    user->strNickname.clear();
    user->strMilitaryname.clear();
    user->strVipExpireDate.clear();
    user->strSessionid.clear();
    user->strJunmkey.clear();
    user->bVip = user->bNewUser = user->bPlatinumVip = user->bYearVip = false;
    user->usUserRank = user->usVipRank = 0;
    user->strUserFacePath.clear();
    user->strImagePath.clear();
    user->strCookie.clear();
    user->strVumboId.clear();

    // Sent after everything has been emptied, so observers that redraw find no data of the former
    // member.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationLogoutSuccess, Value(), this);
    qe_globalClassObject<FZAppData>()->setEnumAppServeSelect(1);
    return nullptr;
}

void FZLogicLogin::preActionAfterLogin() {
    qe_globalClassObject<FZReportData>()->iActionPromoter = 1;
    std::shared_ptr<FZLogicCenter> logic = centre();
    // Asks the file-box module for its list with "pre" as the only argument, and does nothing when
    // that module is absent or lacks the selector.
    if (logic && logic->caddraLogic && logic->caddraLogic->respondsToSelector("reqGetCaddraFileList:"))
        logic->caddraLogic->performSelector("reqGetCaddraFileList:", Value(ValueArray{Value("pre")}));
}
