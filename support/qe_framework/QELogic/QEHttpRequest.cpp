/*
 * Builds descriptions of HTTP requests and compares them; nothing here sends one. The factory
 * functions take a URL with either a ready query string or a dictionary, which is encoded first
 * and handed to the string overload. The query goes into the URL for a plain request and into the
 * body for a POST, while an upload records a file path to stream from. Headers sit in a map that
 * ignores case in names, and setting, lookup and comparison all depend on that ordering.
 */
#include "qe_framework/QEHttpRequest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "qe_framework/NSString_QE.h"

// Names that differ only in case are neither less nor greater, so "Content-Type" and
// "content-type" are one key. The cast matters because tolower is undefined for negative char
// values.
bool QEHttpHeaderLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

QEHttpRequest::QEHttpRequest(std::string url) : URL(std::move(url)) {}

std::shared_ptr<QEHttpRequest> QEHttpRequest::requestWithURL(const std::string& url, const std::string& query) {
    // An empty query adds no "?"; "/a" with "x=1" gives "/a?x=1".
    return std::make_shared<QEHttpRequest>(query.empty() ? url : url + "?" + query);
}

std::shared_ptr<QEHttpRequest> QEHttpRequest::requestWithURL(const std::string& url, const ValueDictionary& params) {
    return requestWithURL(url, qe_urlEncodedWtihDictionary(params));
}

std::shared_ptr<QEHttpRequest> QEHttpRequest::postRequestWithURL(const std::string& url,
                                                                 const ValueDictionary& params) {
    return postRequestWithURL(url, qe_urlEncodedWtihDictionary(params));
}

std::shared_ptr<QEHttpRequest> QEHttpRequest::postRequestWithURL(const std::string& url, const std::string& query) {
    auto request = std::make_shared<QEHttpRequest>(url);
    request->HTTPMethod = "POST";
    if (!query.empty()) request->HTTPBody.assign(query.begin(), query.end());
    return request;
}

std::shared_ptr<QEHttpRequest> QEHttpRequest::uploadRequestWithURL(const std::string& url,
                                                                   const std::string& fileLocalPath) {
    auto request = std::make_shared<QEHttpRequest>(url);
    request->cachePolicy = NSURLRequestReloadIgnoringLocalCacheData;
    request->timeoutInterval = 24;
    request->HTTPMethod = "POST";
    request->HTTPBodyStreamPath = fileLocalPath;
    struct stat st {};
    // The size is measured now but only the path is kept, so the file must not change before it is
    // streamed. If stat fails the length is 0 and the request is still returned.
    const unsigned long long size =
        ::stat(fileLocalPath.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
    request->setValue(std::to_string(size), "Content-Length");
    request->setValue("Keep-alive", "Connection");
    return request;
}

void QEHttpRequest::setValue(const std::string& value, const std::string& field) {
    // An empty value removes the header, so this method never stores an empty one.
    if (value.empty()) {
        allHTTPHeaderFields.erase(field);
        return;
    }
    // Keep the first spelling of the name, as the platform does.
    auto it = allHTTPHeaderFields.find(field);
    if (it != allHTTPHeaderFields.end()) {
        it->second = value;
    } else {
        allHTTPHeaderFields.emplace(field, value);
    }
}

std::string QEHttpRequest::valueForHTTPHeaderField(std::string_view field) const {
    auto it = allHTTPHeaderFields.find(field);
    return it != allHTTPHeaderFields.end() ? it->second : std::string();
}

// Cache policy and timeout take no part in equality.
bool QEHttpRequest::isEqual(const QEHttpRequest& other) const {
    if (URL != other.URL || HTTPMethod != other.HTTPMethod || HTTPBody != other.HTTPBody ||
        HTTPBodyStreamPath != other.HTTPBodyStreamPath || token_ != other.token_)
        return false;
    if (allHTTPHeaderFields.size() != other.allHTTPHeaderFields.size()) return false;
    // Equal sizes and the same ordering let both maps be walked in step. Names match when neither
    // sorts before the other; values must match exactly.
    for (auto a = allHTTPHeaderFields.begin(), b = other.allHTTPHeaderFields.begin(); a != allHTTPHeaderFields.end();
         ++a, ++b) {
        if (QEHttpHeaderLess()(a->first, b->first) || QEHttpHeaderLess()(b->first, a->first) || a->second != b->second)
            return false;
    }
    return userData_ == other.userData_;
}

bool QEHttpRequestsEqual(const std::shared_ptr<QEHttpRequest>& a, const std::shared_ptr<QEHttpRequest>& b) {
    if (!a || !b) return !a && !b;
    return a == b || a->isEqual(*b);
}
