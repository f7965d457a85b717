/*
 * Runs the two requests of account registration: fetching the verification picture and submitting
 * the form. Both go out through one delegate, and the token put on each request tells the
 * callbacks which one was answered. The picture's answer leaves its cookie in the shared user
 * data, and requestRegist sends that cookie back, so the picture has to be fetched first for the
 * two to share a session. Results go to the register logic, with a null error meaning success.
 */
#include "core/FZRegistInterface.h"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <nlohmann/json.hpp>

#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZLogicRegister.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/NSError_FZ.h"
#include "core/QEHttpRequest_FZ.h"
#include "core/FZMessageDescription.h"
#include "platform/device_facts.h"
#include "platform/file_replace.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"
#include "qe_framework/QEHttpManager.h"
#include "qe_framework/QEHttpResponse.h"

namespace {

// A function-local static handed out by reference: the setter writes the same string that the
// requests read, and it is initialised at first use, whatever the order of other static objects.
std::string& imageAddress() {
    static std::string a = "http://verify.nimbera.invalid";
    return a;
}
std::string& registerAddress() {
    static std::string a = "http://register.nimbera.invalid";
    return a;
}

constexpr double kPictureTimeout = 10;

// Null while there is no logic centre; the callers then drop the answer.
std::shared_ptr<FZLogicRegister> registerLogic() {
    std::shared_ptr<FZLogicCenter> centre = FZSupportCore::shareSupportCore()->logicLayer;
    return centre ? centre->registerLogic : nullptr;
}

std::string trim(std::string_view s) {
    // The casts to unsigned char here and in equalsNoCase are needed because the character
    // functions are undefined for negative values, which UTF-8 bytes can be where char is signed.
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Compares the whole name without regard to case, so "Path" is an attribute and "pathid" is not.
bool isAttribute(std::string_view name) {
    for (const char* a : {"expires", "max-age", "domain", "path", "secure", "httponly", "samesite", "version",
                          "comment", "priority", "partitioned"})
        if (equalsNoCase(name, a)) return true;
    return false;
}

}  // namespace

std::shared_ptr<FZRegistInterface> FZRegistInterface::defaultRegistInterface() {
    return qe_globalClassObject<FZRegistInterface>();
}

// A new address counts from the next request on, since it is read when a request is built.
void FZRegistInterface::setImageServerAddress(std::string a) { imageAddress() = std::move(a); }
std::string FZRegistInterface::imageServerAddress() { return imageAddress(); }
void FZRegistInterface::setRegisterServerAddress(std::string a) { registerAddress() = std::move(a); }
std::string FZRegistInterface::registerServerAddress() { return registerAddress(); }

// One fixed file: each new picture replaces the one before it.
std::string FZRegistInterface::imagePath() { return device_facts_caches_path() + "/tmp.png"; }

// Turns a stored Set-Cookie text, possibly several headers joined by commas, into the text of a
// Cookie header. "sid=1; Path=/, uid=2; HttpOnly" gives "sid=1; uid=2": Path is an attribute and
// HttpOnly has no "=".
std::string FZRegistInterface::cookiePairs(const std::string& setCookie) {
    // Pieces between ";" and ","; a pair is "name=value" with a name of no
    // blanks that is not an attribute. The pieces of an expiry date
    // ("Expires=Wed, 21 Oct 2026 07:28:00 GMT") hold no "=" after the first.
    std::string out;
    size_t start = 0;
    // The bound includes the size itself, so an empty input or a trailing separator gives one last
    // empty piece, which is skipped; start then passes the end and the loop stops.
    while (start <= setCookie.size()) {
        size_t end = setCookie.find_first_of(";,", start);
        if (end == std::string::npos) end = setCookie.size();
        const std::string piece = trim(std::string_view(setCookie).substr(start, end - start));
        const size_t eq = piece.find('=');
        // A piece that begins with "=" has no name and is skipped. Only the first "=" splits, so
        // "k=a=b" keeps the value "a=b".
        if (eq != std::string::npos && eq > 0) {
            const std::string name = trim(std::string_view(piece).substr(0, eq));
            if (name.find_first_of(" \t") == std::string::npos && !isAttribute(name)) {
                if (!out.empty()) out += "; ";
                out += name + "=" + trim(std::string_view(piece).substr(eq + 1));
            }
        }
        start = end + 1;
    }
    return out;
}

// The token has to be set before this call, as the answer is matched by it. The object must be
// owned by a shared_ptr.
void FZRegistInterface::send(const std::shared_ptr<QEHttpRequest>& request) {
    auto self = std::dynamic_pointer_cast<FZRegistInterface>(shared_from_this());
    QEHttpManager::sharedManager()->sendHttpRequest(request, std::static_pointer_cast<QEHttpConnDelegate>(self));
}

int FZRegistInterface::requestGetAuthcode(const std::string& businessCode) {
    // With -1 nothing is sent and no callback follows; with 0 the result comes later through the
    // register logic.
    if (businessCode.empty()) return -1;
    auto request =
        QEHttpRequest::requestWithURL(imageAddress() + "/image", ValueDictionary{{"t", Value(businessCode)}});
    request->timeoutInterval = kPictureTimeout;
    request->setToken(FZRegistTokenGetAuthcode);
    send(request);
    return 0;
}

int FZRegistInterface::requestRegist(const Value& args) {
    const ValueArray* a = args.array();
    // The arguments are positional: type, account, psw, psw2, nickname, verifycode, verifytype.
    // Anything but an array of exactly seven is refused before an element is touched. Elements 0
    // and 3 are read as integers and sent as decimal text.
    if (a == nullptr || a->size() != 7) return -1;
    ValueDictionary form{{"m", Value("new")},
                         {"type", Value(std::to_string((*a)[0].integerValue()))},
                         {"account", Value((*a)[1].stringValue())},
                         {"psw", Value((*a)[2].stringValue())},
                         {"psw2", Value(std::to_string((*a)[3].integerValue()))},
                         {"nickname", Value((*a)[4].stringValue())},
                         {"verifycode", Value((*a)[5].stringValue())},
                         {"verifytype", Value((*a)[6].stringValue())},
                         {"f", Value("1002")}};
    // strCookie holds the raw header, attributes included, so it is reduced to its pairs here.
    // Without a stored cookie the result is empty.
    const std::string cookie = cookiePairs(qe_globalClassObject<FZUserData>()->strCookie);
    auto request = QEHttpRequest_FZ::postRequestWithURLAndCookie(registerAddress() + "/register",
                                                                 qe_urlEncodedWtihDictionary(form), cookie);
    request->setValue("application/x-www-form-urlencoded", "Content-Type");
    request->setToken(FZRegistTokenRegist);
    send(request);
    return 0;
}

bool FZRegistInterface::httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                               const std::vector<uint8_t>& data) {
    if (!response) return true;
    if (response->token == FZRegistTokenRegist) {
        rspRegist(response, data);
    } else if (response->token == FZRegistTokenGetAuthcode) {
        auto user = qe_globalClassObject<FZUserData>();
        auto it = response->headers.find("Set-Cookie");
        // Each picture answer replaces the cookie, and one without the header empties it, so a
        // form is not sent with the cookie of an older picture.
        user->strCookie = it != response->headers.end() ? it->second : std::string();
        const std::string path = imagePath();
        std::error_code ec;
        // The error code overload does not throw for a directory that cannot be created; the write
        // below then fails and reports it.
        std::filesystem::create_directories(device_facts_caches_path(), ec);
        std::shared_ptr<NSError> error;
        // Mode 0600 lets only the file's owner read and write the picture.
        const int rc = fs_replace_file_bytes(path.c_str(), 0600, FsTempName::Unique, data.data(), data.size());
        if (rc != 0)
            error = NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, -1, "验证码图片保存失败");
        else
            user->strImagePath = path;
        // Called after the cookie and the path are stored, so the logic can read both from the
        // user data. On a failed save strImagePath keeps its earlier value.
        if (auto logic = registerLogic()) logic->responseGetValidateCode(error, response->userData);
    }
    return true;
}

// Passes the transport error on unchanged, along with the request's userData, to the same logic
// method that a response would reach. Other tokens are ignored.
bool FZRegistInterface::httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                                           const std::shared_ptr<NSError>& error) {
    if (!request) return true;
    auto logic = registerLogic();
    if (!logic) return true;
    if (request->token() == FZRegistTokenGetAuthcode)
        logic->responseGetValidateCode(error, request->userData());
    else if (request->token() == FZRegistTokenRegist)
        logic->responseRegister(error, request->userData());
    return true;
}

// Reduces the body to one error value, null for success, and reports it once at the end whichever
// branch was taken.
void FZRegistInterface::rspRegist(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& body) {
    std::shared_ptr<NSError> error;
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception& e) {
        // Takes the form Foundation gives to unreadable JSON: code 3840 in the Cocoa error domain,
        // with the parser's message added.
        error = NSError_FZ::errorWithDomain("NSCocoaErrorDomain", 3840,
                                            std::string("The data couldn't be read because it isn't in the correct "
                                                        "format. (") +
                                                e.what() + ")");
    }
    if (!error) {
        auto result = j.is_object() ? j.find("result") : j.end();
        // Valid JSON that is not an object, such as an array, is treated like an object without
        // the field.
        if (!j.is_object() || result == j.end()) {
            error = NSError_FZ::errorWithDomain(FZLogicDomain, -1, "未找到协议当中的字段  result ");
        } else {
            // Stays -1 unless the field is a number, so a result sent as the text "0" counts as a
            // failure. A float loses its fraction: 2.0 becomes 2.
            int32_t code = -1;
            if (result->is_number_integer() || result->is_number_unsigned())
                code = static_cast<int32_t>(result->get<int64_t>());
            else if (result->is_number_float())
                code = static_cast<int32_t>(result->get<double>());
            if (code != 0) {
                error = NSError_FZ::errorWithDomain(FZLogicDomain, code, fz_register_result_text(code));
            } else {
                auto no = j.find("usernewno");
                std::string text;
                // A string is taken without its quotes, a number through its JSON text, so 123
                // gives "123". A null or absent field gives an empty text, which still overwrites
                // the stored one.
                if (no != j.end()) text = no->is_string() ? no->get<std::string>() : (no->is_null() ? "" : no->dump());
                qe_globalClassObject<FZUserData>()->strUserNewNo = text;
            }
        }
    }
    if (auto logic = registerLogic()) logic->responseRegister(error, response ? response->userData : Value());
}
