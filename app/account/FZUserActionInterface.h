// FZUserActionInterface: the client of the account service's small JSON API
// (direct login, the member's file-box storage facts, logout). Stateless:
// each request carries its token (which parser answers) and the caller's
// user data. The login logic uses only the storage query; the direct login
// and the logout are available but unused. Main thread; replies come back on
// the main thread through QEHttpManager.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"
#include "qe_framework/QEHttpConnDelegate.h"

// Tokens of the requests.
enum : int { FZUserActionTokenLogin = 0, FZUserActionTokenGetUserStorage = 1, FZUserActionTokenLogout = 2 };

class FZUserActionInterface : public NSObject, public QEHttpConnDelegate {
  public:
    // The one shared instance.
    static std::shared_ptr<FZUserActionInterface> defaultUserActionInterface();

    // [user name, password, user data]: a POST whose form-encoded body holds
    // "u", "p", "needBetaAuth" 0 and "onlyjson" true. 0 when queued, -1 for
    // a nil argument or another count.
    int requestLogin(const Value& args);
    // [user id (number), user data]: GET "/userInfo/getUserStorage" with the
    // member's session id as the cookie "sessionid". 0 or -1 as above.
    int requestGetUserStorage(const Value& args);
    // GET "/userInfo/logout" with the member's session id (query and
    // cookie); its reply is never parsed. Answers 0.
    int requestLogout();

    bool httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                const std::vector<uint8_t>& data) override;
    bool httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                            const std::shared_ptr<NSError>& error) override;

    // The reply parsers; each ends with one call of the login logic's reply
    // method (nil or the error, and the request's user data).
    void rspLogin(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);
    void rspGetUserStorage(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);

    // The account service's address ("http://host[:port]"), a setting.
    static void setServerAddress(std::string address);
    static std::string serverAddress();

  private:
    void send(const std::shared_ptr<QEHttpRequest>& request);
};
