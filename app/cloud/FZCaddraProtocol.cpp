/*
 * Turns command objects into POST requests, and reply bytes into a JSON tree plus one error or
 * none. Readers chain member or arrayMember with integer or text, so an absent key, a wrong
 * container or a wrong kind falls through as null or nullopt and can be tested once at the end of
 * the chain. The pointers these lookups return point into the caller's tree, which must outlive
 * them. Host and application id are fetched from the settings for each request, so a change
 * reaches the next one.
 */
#include "cloud/FZCaddraProtocol.h"

#include <cmath>

#include "cloud/FZCaddraSettings.h"
#include "core/FZErrorDomains.h"
#include "core/FZMessageDescription.h"
#include "core/FZUserData.h"
#include "core/NSError_FZ.h"
#include "core/QEHttpRequest_FZ.h"
#include "qe_framework/NSObject_QE.h"

using json = nlohmann::json;

namespace FZCaddraProtocol {

std::string commandAddress(const std::string& name) {
    return "http://" + FZCaddraSettings::platformHost() + "/j/1/" + name + "?appid=" + FZCaddraSettings::appId();
}

std::shared_ptr<QEHttpRequest> commandRequest(const std::string& name, json object, bool withHost, int token,
                                              double timeout) {
    // Overwrites a "client" the caller may have set. The value must be an object or null: indexing
    // an array or a text by key throws, and this line stands outside the try.
    object["client"] = json{{"type", 1}};
    std::string body;
    try {
        body = object.dump();
    } catch (const json::exception&) {
        return nullptr;
    }
    const std::string cookie = "userid=" + std::to_string(qe_globalClassObject<FZUserData>()->ullUserId);
    auto request = QEHttpRequest_FZ::postRequestWithURLAndCookie(commandAddress(name), body, cookie);
    if (withHost) request->setValue(FZCaddraSettings::platformHost(), "Host");
    request->setToken(token);
    request->timeoutInterval = timeout;
    return request;
}

std::shared_ptr<NSError> interfaceError(int32_t code, const std::string& description) {
    return NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, code, description);
}

std::shared_ptr<NSError> readReply(const std::vector<uint8_t>& data, json* root, int64_t* status) {
    // Tested before parsing, so an oversized body never costs a tree; exactly 8388608 bytes still
    // pass.
    if (data.size() > kMaxReplyBytes)
        return NSError_FZ::errorWithDomain(kReadingErrorDomain, kReadingErrorCode,
                                           "The data couldn't be read because it is too large.");
    // The last argument turns exceptions off: bad input, an empty body included, comes back as a
    // discarded value.
    json j = json::parse(data.begin(), data.end(), nullptr, false);
    if (j.is_discarded())
        return NSError_FZ::errorWithDomain(kReadingErrorDomain, kReadingErrorCode,
                                           "The data couldn't be read because it isn't in the correct format.");
    *root = std::move(j);
    // The tree is already handed over here, so the caller holds it even with a failure status. A
    // body such as [] is valid JSON but has no members, and ends as a missing status.
    const std::optional<int64_t> s = integer(member(root, "status"));
    if (!s) return interfaceError(FZInterfaceErrorMissingField, kMissingStatus);
    *status = *s;
    if (*s == 200 || *s == 304) return nullptr;
    const auto code = static_cast<int32_t>(*s);
    return interfaceError(code, fz_caddra_http_status_text(code));
}

const json* member(const json* object, const char* key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

const json* arrayMember(const json* object, const char* key) {
    const json* m = member(object, key);
    return m != nullptr && m->is_array() ? m : nullptr;
}

std::optional<int64_t> integer(const json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // 3.0 gives 3 and 3.5 gives nullopt. The bound lies below 2^63 (about 9.22e18), so the
        // cast cannot overflow.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e18) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<uint64_t> unsigned64(const json* v) {
    if (v == nullptr) return std::nullopt;
    // Tested before integer() so that values above 9223372036854775807, which a signed result
    // cannot hold, keep their full range.
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    const std::optional<int64_t> n = integer(v);
    if (!n || *n < 0) return std::nullopt;
    return static_cast<uint64_t>(*n);
}

std::optional<std::string> text(const json* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::string valueText(const json* v) {
    if (v == nullptr || v->is_null()) return std::string();
    if (v->is_string()) return v->get<std::string>();
    try {
        return v->dump();
    } catch (const json::exception&) {
        return std::string();
    }
}

}  // namespace FZCaddraProtocol
