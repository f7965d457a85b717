/*
 * Builds the requests to the account service and turns their replies into changes of the shared
 * user data. A request gets its token, and for login and storage the caller's user data, before
 * send hands it to the HTTP manager with this object as the delegate. The reply or failure comes
 * back through the delegate methods, which choose the parser or the login logic's method by that
 * token. Both parsers pass the body through parseCommon, check their own fields and write to
 * FZUserData when no error was found. The session id stored by a login is what the storage and
 * logout requests send.
 */
#include "account/FZUserActionInterface.h"

#include <nlohmann/json.hpp>

#include "account/FZLogicLogin.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/NSError_FZ.h"
#include "core/QEHttpRequest_FZ.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEHttpManager.h"
#include "qe_framework/QEHttpResponse.h"

namespace {

std::string& address() {
    // The one copy of the address, made on first use. The setter writes through the returned
    // reference; a request reads the address when it is built, so a change affects later requests
    // and not those already sent.
    static std::string a = "http://account.nimbera.invalid";
    return a;
}

const char* const kMissingField = "未找到协议当中的字段";

std::shared_ptr<NSError> missing(const std::string& field) {
    return NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, -2, std::string(kMissingField) + "  " + field + " ");
}

// An integer field ("rtn", "blogresult"): a JSON number, cut to 32 bits as the
// service's codes are.
bool intField(const nlohmann::json& object, const char* key, int32_t* out) {
    // The result tells presence, not validity. An absent key gives false and leaves *out
    // untouched; a string or null gives true with -1, which the callers' test against 0 then
    // treats as a failure.
    auto it = object.find(key);
    if (it == object.end()) return false;
    if (it->is_number_integer())
        *out = static_cast<int32_t>(it->get<int64_t>());
    else if (it->is_number_unsigned())
        *out = static_cast<int32_t>(it->get<uint64_t>());
    else if (it->is_number_float())
        *out = static_cast<int32_t>(it->get<double>());
    else if (it->is_boolean())
        *out = it->get<bool>() ? 1 : 0;
    else
        *out = -1;  // present but not a number: not a success
    return true;
}

// Steps common to both replies: the body as JSON, "rtn" 0 and a "data"
// object. On success *dataObject is the "data" object.
std::shared_ptr<NSError> parseCommon(const std::vector<uint8_t>& body, nlohmann::json* dataObject) {
    nlohmann::json j;
    // An empty or malformed body makes parse throw. The exception ends here as an error object, so
    // the reply parsers have one kind of failure to handle.
    try {
        j = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception& e) {
        return NSError_FZ::errorWithDomain("NSCocoaErrorDomain", 3840,
                                           std::string("The data couldn't be read because it isn't in the correct "
                                                       "format. (") +
                                               e.what() + ")");
    }
    // A body such as [] or 5 is valid JSON but has no fields, so it is reported as a missing
    // "rtn".
    if (!j.is_object()) return missing("rtn");
    int32_t rtn = 0;
    if (!intField(j, "rtn", &rtn)) return missing("rtn");
    // The service's own code becomes the error code: "rtn" 7 gives an error with code 7 in the
    // interface domain.
    if (rtn != 0) return NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, rtn, "rtn != 0");
    auto data = j.find("data");
    // A "data" that is null, an array or a plain value counts as missing, so the parsers can look
    // up keys in it without testing its type.
    if (data == j.end() || !data->is_object()) return missing("data");
    *dataObject = *data;
    return nullptr;
}

std::shared_ptr<FZLogicLogin> loginLogic() {
    // The result is empty when there is no logic centre or it has no login logic; callers test for
    // that and then drop the reply.
    std::shared_ptr<FZLogicCenter> centre = FZSupportCore::shareSupportCore()->logicLayer;
    return centre ? centre->loginLogic : nullptr;
}

std::string text(const nlohmann::json& v) {
    // A string is taken without the quotes that dump would add. Null becomes empty text, and other
    // values become their JSON text: 12 gives "12" and true gives "true".
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::string();
    return v.dump();
}

uint64_t unsigned64(const nlohmann::json& v) {
    // Non-negative integers are parsed as unsigned and keep all 64 bits. A negative one wraps
    // around: -1 becomes 18446744073709551615.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
    if (v.is_number_float()) return static_cast<uint64_t>(v.get<double>());
    if (v.is_string()) {
        try {
            // stoull reads the leading digits, so "123abc" gives 123. Text without a number, or
            // one too large for 64 bits, throws and gives 0.
            return std::stoull(v.get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

int64_t integer(const nlohmann::json& v) {
    if (v.is_number()) return v.is_number_float() ? static_cast<int64_t>(v.get<double>()) : v.get<int64_t>();
    // Booleans count here, unlike in unsigned64, where true gives 0.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        try {
            return std::stoll(v.get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

}  // namespace

std::shared_ptr<FZUserActionInterface> FZUserActionInterface::defaultUserActionInterface() {
    return qe_globalClassObject<FZUserActionInterface>();
}

void FZUserActionInterface::setServerAddress(std::string a) { address() = std::move(a); }
std::string FZUserActionInterface::serverAddress() { return address(); }

void FZUserActionInterface::send(const std::shared_ptr<QEHttpRequest>& request) {
    // shared_from_this needs an object owned by a shared_ptr. The result is cast to this class
    // first, then to the delegate interface that the manager takes.
    auto self = std::dynamic_pointer_cast<FZUserActionInterface>(shared_from_this());
    QEHttpManager::sharedManager()->sendHttpRequest(request, std::static_pointer_cast<QEHttpConnDelegate>(self));
}

int FZUserActionInterface::requestLogin(const Value& args) {
    const ValueArray* a = args.array();
    // The count is tested before any element is read, so a bad argument queues nothing and no
    // reply follows.
    if (a == nullptr || a->size() != 3) return -1;
    // The credentials travel in the body, never in the address (which
    // servers and proxies log).
    ValueDictionary params{{"u", Value((*a)[0].stringValue())},
                           {"p", Value((*a)[1].stringValue())},
                           {"needBetaAuth", Value("0")},
                           {"onlyjson", Value("true")}};
    auto request = QEHttpRequest::postRequestWithURL(address() + "/userInfo/sec2login", params);
    request->setValue("application/x-www-form-urlencoded", "Content-Type");
    request->setToken(FZUserActionTokenLogin);
    // The caller's value travels with the request and is handed to the login logic unchanged with
    // the reply or the failure.
    request->setUserData((*a)[2]);
    send(request);
    return 0;
}

int FZUserActionInterface::requestGetUserStorage(const Value& args) {
    const ValueArray* a = args.array();
    if (a == nullptr || a->size() != 2) return -1;
    ValueDictionary params{{"userid", Value(std::to_string((*a)[0].unsignedLongLongValue()))},
                           {"onlyjson", Value("true")}};
    // The session id is read as the request is built, so a login must have stored it in FZUserData
    // beforehand.
    ValueDictionary cookie{{"sessionid", Value(qe_globalClassObject<FZUserData>()->strSessionid)}};
    auto request = QEHttpRequest_FZ::requestWithURLAndCookie(address() + "/userInfo/getUserStorage", params, cookie);
    request->setToken(FZUserActionTokenGetUserStorage);
    request->setUserData((*a)[1]);
    send(request);
    return 0;
}

int FZUserActionInterface::requestLogout() {
    // The session id is sent but FZUserData is left as it is. No user data is attached, because
    // neither the reply nor the failure path passes a logout on to the login logic.
    const std::string session = qe_globalClassObject<FZUserData>()->strSessionid;
    ValueDictionary params{{"sessionid", Value(session)}, {"onlyjson", Value("true")}};
    ValueDictionary cookie{{"sessionid", Value(session)}};
    auto request = QEHttpRequest_FZ::requestWithURLAndCookie(address() + "/userInfo/logout", params, cookie);
    request->setToken(FZUserActionTokenLogout);
    send(request);
    return 0;
}

bool FZUserActionInterface::httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                                   const std::vector<uint8_t>& data) {
    // A missing response gets -1, which matches no token, so nothing is parsed.
    const int token = response ? response->token : -1;
    if (token == FZUserActionTokenLogin)
        rspLogin(response, data);
    else if (token == FZUserActionTokenGetUserStorage)
        rspGetUserStorage(response, data);
    return true;
}

bool FZUserActionInterface::httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                                               const std::shared_ptr<NSError>& error) {
    if (!request) return true;
    // A failed request bypasses the parsers: its error goes straight to the login logic's method
    // for that token, with the user data taken from the request, as there is no response to take
    // it from.
    std::shared_ptr<FZLogicLogin> login = loginLogic();
    if (!login) return true;
    if (request->token() == FZUserActionTokenLogin)
        login->responseCaddraLogin(error, request->userData());
    else if (request->token() == FZUserActionTokenGetUserStorage)
        login->responseCaddraGetUserStorage(error, request->userData());
    return true;
}

void FZUserActionInterface::rspLogin(const std::shared_ptr<QEHttpResponse>& response,
                                     const std::vector<uint8_t>& body) {
    nlohmann::json data;
    std::shared_ptr<NSError> error = parseCommon(body, &data);
    if (!error) {
        // Success needs two codes to be 0: "rtn" at the top level, already tested by parseCommon,
        // and "blogresult" inside "data".
        int32_t result = 0;
        if (!intField(data, "blogresult", &result))
            error = missing("blogresult");
        else if (result != 0)
            error = NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, result, "blogresult != 0");
    }
    if (!error) {
        // Every key is tested before the first field is stored, so an incomplete reply leaves the
        // earlier user data whole. Presence is enough: a null "nickname" passes and is stored as
        // empty text.
        for (const char* key : {"usrname", "nickname", "sessionid", "jumpkey", "userid", "isvip"})
            if (!data.contains(key)) {
                error = NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, -2, kMissingField);
                break;
            }
    }
    if (!error) {
        auto user = qe_globalClassObject<FZUserData>();
        user->strUsername = text(data["usrname"]);
        user->strNickname = text(data["nickname"]);
        user->strSessionid = text(data["sessionid"]);
        user->strJunmkey = text(data["jumpkey"]);
        user->ullUserId = unsigned64(data["userid"]);
        // The value may come as a number, a string or a boolean: 2 and "2" both give rank 2, and
        // true gives 1. The result is cut to 16 bits.
        user->usUserRank = static_cast<uint16_t>(integer(data["isvip"]));
        user->bVip = true;
    }
    // Reached on success and on error alike. The user data is already filled at this point, so the
    // login logic can read it during the call; a null error means success.
    if (std::shared_ptr<FZLogicLogin> login = loginLogic())
        login->responseCaddraLogin(error, response ? response->userData : Value());
}

void FZUserActionInterface::rspGetUserStorage(const std::shared_ptr<QEHttpResponse>& response,
                                              const std::vector<uint8_t>& body) {
    nlohmann::json data;
    std::shared_ptr<NSError> error = parseCommon(body, &data);
    if (!error) {
        auto cookie = data.find("_cookie");
        // On an error strVumboId keeps its earlier value. A "_cookie" that is present but null is
        // no error and stores empty text.
        if (cookie == data.end())
            error = missing("_cookie");
        else
            qe_globalClassObject<FZUserData>()->strVumboId = text(*cookie);
    }
    if (std::shared_ptr<FZLogicLogin> login = loginLogic())
        login->responseCaddraGetUserStorage(error, response ? response->userData : Value());
}
