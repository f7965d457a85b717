// QEHttpRequest: an HTTP request as the platform's mutable URL request has it
// (address, method, header fields, body or a body read from a file, cache
// policy, time-out), with a caller's token and user data that its response
// carries back, and a repeat flag: a request equal to one still being
// performed is dropped unless the flag is set (QEHttpManager).
//
// Two requests are equal when address, method, header fields (names compared
// without regard to case), body, body file, token and user data are.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

// Cache policies of the platform's URL request.
inline constexpr int NSURLRequestUseProtocolCachePolicy = 0;
inline constexpr int NSURLRequestReloadIgnoringLocalCacheData = 1;

// The platform's default time-out of a request, in seconds.
inline constexpr double QEHttpDefaultTimeoutInterval = 60.0;

// Header field names compare without regard to case, as HTTP has them.
struct QEHttpHeaderLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
using QEHttpHeaderFields = std::map<std::string, std::string, QEHttpHeaderLess>;

class QEHttpRequest : public NSObject {
  public:
    explicit QEHttpRequest(std::string url = std::string());

    // GET of the address, with "?" and the query when the query is not empty.
    static std::shared_ptr<QEHttpRequest> requestWithURL(const std::string& url, const std::string& query);
    // The same with the query made of the parameters (qe_urlEncodedWtihDictionary).
    static std::shared_ptr<QEHttpRequest> requestWithURL(const std::string& url, const ValueDictionary& params);
    // POST to the address; a non-empty query is the body (its UTF-8 bytes). No header is added.
    static std::shared_ptr<QEHttpRequest> postRequestWithURL(const std::string& url, const std::string& query);
    // The same with the body made of the parameters (qe_urlEncodedWtihDictionary).
    static std::shared_ptr<QEHttpRequest> postRequestWithURL(const std::string& url, const ValueDictionary& params);
    // POST of a file's bytes, read from the file when the request is sent:
    // cache policy 1, time-out 24 seconds, "Content-Length" the file's size
    // and "Connection: Keep-alive".
    static std::shared_ptr<QEHttpRequest> uploadRequestWithURL(const std::string& url,
                                                               const std::string& fileLocalPath);

    // The address text as given.
    std::string URL;
    std::string HTTPMethod = "GET";
    QEHttpHeaderFields allHTTPHeaderFields;
    std::vector<uint8_t> HTTPBody;
    // A file whose bytes are the body (the body stream); "" for none. When
    // set, it takes the place of HTTPBody.
    std::string HTTPBodyStreamPath;
    int cachePolicy = NSURLRequestUseProtocolCachePolicy;
    double timeoutInterval = QEHttpDefaultTimeoutInterval;

    // Sets or, with an empty value, removes a header field.
    void setValue(const std::string& value, const std::string& field);
    // The value of a header field; "" when absent.
    std::string valueForHTTPHeaderField(std::string_view field) const;

    int token() const { return token_; }
    void setToken(int token) { token_ = token; }
    const Value& userData() const { return userData_; }
    void setUserData(Value userData) { userData_ = std::move(userData); }
    bool repeated() const { return repeated_; }
    void setRepeated(bool repeated) { repeated_ = repeated; }

    bool isEqual(const QEHttpRequest& other) const;

  private:
    int token_ = 0;
    Value userData_;
    bool repeated_ = false;
};

// Equality of two possibly null requests: both null, or both set and equal.
bool QEHttpRequestsEqual(const std::shared_ptr<QEHttpRequest>& a, const std::shared_ptr<QEHttpRequest>& b);
