/*
 * Builds request objects that carry a cookie header or an upload body and hands them to the caller
 * unsent. The dictionary overloads turn both dictionaries into text and pass it to the string
 * overloads, so the header rules of GET and POST each stand in one place. The upload constructor
 * does not share that path: it fills in a bare request itself.
 */
#include "core/QEHttpRequest_FZ.h"

#include "core/QECommonKits_FZ.h"
#include "qe_framework/NSString_QE.h"

namespace QEHttpRequest_FZ {

std::shared_ptr<QEHttpRequest> requestWithURLAndCookie(const std::string& url, const std::string& query,
                                                       const std::string& cookie) {
    auto request = QEHttpRequest::requestWithURL(url, query);
    request->setValue(cookie, "Cookie");
    return request;
}

std::shared_ptr<QEHttpRequest> requestWithURLAndCookie(const std::string& url, const ValueDictionary& params,
                                                       const ValueDictionary& cookie) {
    return requestWithURLAndCookie(url, qe_urlEncodedWtihDictionary(params),
                                   QECommonKits_FZ::fz_cookieEncodedWtihDictionary(cookie));
}

std::shared_ptr<QEHttpRequest> postRequestWithURLAndCookie(const std::string& url, const std::string& query,
                                                           const std::string& cookie) {
    auto request = QEHttpRequest::postRequestWithURL(url, query);
    // The length counts the bytes of the encoded text, not its characters. With an empty query
    // this function leaves the header unset.
    if (!query.empty()) request->setValue(std::to_string(query.size()), "Content-Length");
    request->setValue(cookie, "Cookie");
    return request;
}

std::shared_ptr<QEHttpRequest> postRequestWithURLAndCookie(const std::string& url, const ValueDictionary& params,
                                                           const ValueDictionary& cookie) {
    return postRequestWithURLAndCookie(url, qe_urlEncodedWtihDictionary(params),
                                       QECommonKits_FZ::fz_cookieEncodedWtihDictionary(cookie));
}

std::shared_ptr<QEHttpRequest> uploadRequestWithURLAndData(const std::string& url, const std::vector<uint8_t>& data) {
    auto request = std::make_shared<QEHttpRequest>(url);
    request->HTTPMethod = "POST";
    request->cachePolicy = NSURLRequestReloadIgnoringLocalCacheData;
    request->timeoutInterval = 24;
    request->HTTPBody = data;
    // Unlike the form POST above, the length is set for empty data too, as "0".
    request->setValue(std::to_string(data.size()), "Content-Length");
    request->setValue("Keep-alive", "Connection");
    return request;
}

}  // namespace QEHttpRequest_FZ
