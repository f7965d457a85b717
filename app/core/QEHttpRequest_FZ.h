// The application's request constructors: requests that carry a Cookie header,
// for the account, cloud-play and file-box clients, and the upload of bytes.
// They build requests; none sends one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/value.h"
#include "qe_framework/QEHttpRequest.h"

namespace QEHttpRequest_FZ {

// GET of the address, with "?" and the query when the query is not empty;
// header "Cookie" set to the cookie text.
std::shared_ptr<QEHttpRequest> requestWithURLAndCookie(const std::string& url, const std::string& query,
                                                       const std::string& cookie);
// The query is the parameters' URL encoding and the cookie text
// fz_cookieEncodedWtihDictionary of the cookie dictionary.
std::shared_ptr<QEHttpRequest> requestWithURLAndCookie(const std::string& url, const ValueDictionary& params,
                                                       const ValueDictionary& cookie);
// POST to the address; a non-empty query is the body, with "Content-Length"
// its byte count; header "Cookie" set to the cookie text.
std::shared_ptr<QEHttpRequest> postRequestWithURLAndCookie(const std::string& url, const std::string& query,
                                                           const std::string& cookie);
std::shared_ptr<QEHttpRequest> postRequestWithURLAndCookie(const std::string& url, const ValueDictionary& params,
                                                           const ValueDictionary& cookie);
// POST of the bytes: cache policy 1, time-out 24 seconds, "Content-Length"
// the byte count and "Connection: Keep-alive".
std::shared_ptr<QEHttpRequest> uploadRequestWithURLAndData(const std::string& url, const std::vector<uint8_t>& data);

}  // namespace QEHttpRequest_FZ
