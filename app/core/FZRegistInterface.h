// FZRegistInterface: the client of the registration service. Two exchanges:
// the verification picture (GET "/image?t=MDA", 10 s, token 0), whose reply
// sets the cookie that ties the later registration to that picture, and the
// registration itself (POST "/register" with a form body and that cookie,
// token 1). The picture is kept as "tmp.png" in the caches folder, replaced
// whole (written aside and renamed) so that a reader never sees half of it.
// The Cookie header of the registration carries only the "name=value" pairs
// of the picture reply's Set-Cookie headers, not their attributes. Main
// thread; replies come back on the main thread through QEHttpManager.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"
#include "qe_framework/QEHttpConnDelegate.h"

enum : int { FZRegistTokenGetAuthcode = 0, FZRegistTokenRegist = 1 };

class FZRegistInterface : public NSObject, public QEHttpConnDelegate {
  public:
    // The one shared instance.
    static std::shared_ptr<FZRegistInterface> defaultRegistInterface();

    // The business code ("MDA"): asks for a picture. -1 for an empty code, else 0.
    int requestGetAuthcode(const std::string& businessCode);
    // [account type (number), user name, password digest, "psw2" (number),
    // nickname, verification code, verification type]: sends the
    // registration. -1 for another count, else 0.
    int requestRegist(const Value& args);

    bool httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                const std::vector<uint8_t>& data) override;
    bool httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                            const std::shared_ptr<NSError>& error) override;
    // The registration reply's parser; ends in the logic's responseRegister.
    void rspRegist(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);

    // The "name=value" pairs of a Set-Cookie text (several headers joined
    // with ", "), attributes and expiry dates left out, joined with "; ".
    static std::string cookiePairs(const std::string& setCookie);
    // Where the picture is kept: "<caches>/tmp.png".
    static std::string imagePath();

    // Settings: the verification-picture and account services' addresses
    // ("http://host[:port]").
    static void setImageServerAddress(std::string address);
    static std::string imageServerAddress();
    static void setRegisterServerAddress(std::string address);
    static std::string registerServerAddress();

  private:
    void send(const std::shared_ptr<QEHttpRequest>& request);
};
