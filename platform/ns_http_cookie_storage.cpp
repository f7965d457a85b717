/*
 * Builds cookies from property dictionaries, holds them in memory and picks the ones that apply to
 * a URL. Input is checked once, when a cookie is made, and the matching and header code then
 * relies on those checks. A lookup parses the URL into scheme, host and path, tests each held
 * cookie against them, and sorts the matches before they are joined into a header. The list is
 * guarded by mutex_.
 */
#include "platform/ns_http_cookie_storage.h"

#include <algorithm>

#include "platform/app_environment.h"

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool hasControl(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20
        // without this cast.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// A text property: nullopt when missing or not text.
std::optional<std::string> textProperty(const ValueDictionary& properties, const char* key) {
    auto it = properties.find(key);
    if (it == properties.end() || it->second.isNil()) return std::nullopt;
    if (it->second.isString()) return it->second.stringValue();
    // Numbers are taken in their text form, so a value or version may be given as either type.
    if (it->second.isNumber()) return it->second.stringValue();
    return std::nullopt;
}

// Whether the request path lies at or below the cookie path.
bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
    // With cookie path "/app", the requests "/app" and "/app/x" match but "/apple" does not, since
    // the character after the prefix must be a slash. The cookie path must not be empty, because
    // back() is called on it. Past the prefix test the request path is the longer one, so the
    // index stays in range.
    if (requestPath == cookiePath) return true;
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// Name, domain and path together identify a cookie. The value is left out, which lets setCookie
// replace an old value and deleteCookie work with a cookie that carries a different one.
bool sameCookie(const NSHTTPCookie& a, const NSHTTPCookie& b) {
    return a.name() == b.name() && a.domain() == b.domain() && a.path() == b.path();
}

}  // namespace

std::shared_ptr<NSHTTPCookie> NSHTTPCookie::cookieWithProperties(const ValueDictionary& properties) {
    const std::optional<std::string> name = textProperty(properties, NSHTTPCookieName);
    const std::optional<std::string> value = textProperty(properties, NSHTTPCookieValue);
    const std::optional<std::string> domain = textProperty(properties, NSHTTPCookieDomain);
    if (!name || !value || !domain) return nullptr;
    // These characters would blur the borders between pairs in the header that cookieHeaderForURL
    // joins with "=" and "; ".
    if (name->empty() || hasControl(*name) || name->find_first_of("=; ") != std::string::npos) return nullptr;
    // A value may be empty or hold "=" and spaces; a semicolon would end the pair early.
    if (hasControl(*value) || value->find(';') != std::string::npos) return nullptr;
    // Stored in lower case because matchesURL compares it directly with a host that the parser has
    // lowered.
    const std::string host = lower(*domain);
    if (host.empty() || host == "." || hasControl(host) || host.find_first_of("/;, ") != std::string::npos)
        return nullptr;
    auto cookie = std::make_shared<NSHTTPCookie>();
    cookie->name_ = *name;
    cookie->value_ = *value;
    cookie->domain_ = host;
    // Without a path the cookie keeps the default of path_, while a path that is present but
    // malformed rejects the whole cookie.
    if (std::optional<std::string> path = textProperty(properties, NSHTTPCookiePath)) {
        if (path->empty() || (*path)[0] != '/' || hasControl(*path) || path->find(';') != std::string::npos)
            return nullptr;
        cookie->path_ = *path;
    }
    if (std::optional<std::string> version = textProperty(properties, NSHTTPCookieVersion)) cookie->version_ = *version;
    auto secure = properties.find(NSHTTPCookieSecure);
    if (secure != properties.end() && !secure->second.isNil()) {
        // Text is compared without regard to case, so "TRUE" and "Yes" switch the flag on and "no"
        // leaves it off. Other types go through boolValue.
        const std::string text = lower(secure->second.stringValue());
        cookie->secure_ = secure->second.isString() ? (text == "true" || text == "yes" || text == "1" || text.empty())
                                                    : secure->second.boolValue();
    }
    return cookie;
}

bool NSHTTPCookie::matchesURL(const std::string& url) const {
    const std::optional<NSHTTPCookieURLParts> parts = NSHTTPCookieParseURL(url);
    if (!parts) return false;
    if (secure_ && parts->scheme != "https") return false;
    // A leading dot makes the cookie valid for the domain and its subdomains; without one, the
    // host must be equal.
    const bool domainMatch =
        domain_[0] == '.' ? NSHTTPCookieHostInDomain(parts->host, domain_) : parts->host == domain_;
    return domainMatch && pathMatches(parts->path, path_);
}

std::optional<NSHTTPCookieURLParts> NSHTTPCookieParseURL(const std::string& url) {
    const size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    NSHTTPCookieURLParts parts;
    parts.scheme = lower(url.substr(0, colon));
    for (char c : parts.scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
    const size_t start = colon + 3;
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // User information is cut off before the port is looked for, since it may hold a colon of its
    // own. The last "@" is used, so one inside the password does not end up in the host.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    // An IPv6 host has colons inside its brackets, so it ends at the bracket and not at the first
    // colon: "[::1]:8080" gives "::1".
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        parts.host = authority.substr(1, close - 1);
    } else {
        parts.host = authority.substr(0, authority.find(':'));
    }
    parts.host = lower(parts.host);
    if (parts.host.empty() || hasControl(parts.host)) return std::nullopt;
    // A URL with nothing after the host, or with a query or fragment straight after it, gets the
    // path "/".
    if (end != std::string::npos && url[end] == '/') {
        const size_t pathEnd = url.find_first_of("?#", end);
        parts.path = url.substr(end, pathEnd == std::string::npos ? std::string::npos : pathEnd - end);
    } else {
        parts.path = "/";
    }
    return parts;
}

bool NSHTTPCookieHostInDomain(const std::string& host, const std::string& domain) {
    const std::string h = lower(host);
    std::string d = lower(domain);
    if (!d.empty() && d[0] == '.') d.erase(0, 1);
    if (h.empty() || d.empty()) return false;
    if (h == d) return true;
    return h.size() > d.size() + 1 && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
           h[h.size() - d.size() - 1] == '.';
}

NSHTTPCookieStorage& NSHTTPCookieStorage::sharedHTTPCookieStorage() {
    // Allocated once and not deleted, so the pointer held by the reset step stays valid until the
    // process ends.
    static NSHTTPCookieStorage* storage = [] {
        auto* made = new NSHTTPCookieStorage();
        addAppEnvironmentResetStep("NSHTTPCookieStorage", [made] { made->removeAllCookies(); });
        return made;
    }();
    return *storage;
}

void NSHTTPCookieStorage::setCookie(const std::shared_ptr<NSHTTPCookie>& cookie) {
    if (!cookie) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& held : cookies_)
        if (sameCookie(*held, *cookie)) {
            // Replacing in place keeps the cookie's position, which decides the order among paths
            // of equal length in cookiesForURL.
            held = cookie;
            return;
        }
    cookies_.push_back(cookie);
}

void NSHTTPCookieStorage::deleteCookie(const std::shared_ptr<NSHTTPCookie>& cookie) {
    if (!cookie) return;
    std::lock_guard<std::mutex> lock(mutex_);
    cookies_.erase(
        std::remove_if(cookies_.begin(), cookies_.end(),
                       [&](const std::shared_ptr<NSHTTPCookie>& held) { return sameCookie(*held, *cookie); }),
        cookies_.end());
}

std::vector<std::shared_ptr<NSHTTPCookie>> NSHTTPCookieStorage::cookies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The caller gets its own list, but the cookies in it are shared with the storage.
    return cookies_;
}

std::vector<std::shared_ptr<NSHTTPCookie>> NSHTTPCookieStorage::cookiesForURL(const std::string& url) const {
    std::vector<std::shared_ptr<NSHTTPCookie>> found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& cookie : cookies_)
            if (cookie->matchesURL(url)) found.push_back(cookie);
    }
    // Longer, more specific paths come first. The sort is stable, so cookies with equally long
    // paths stay in the order they were stored.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a->path().size() > b->path().size(); });
    return found;
}

// Gives text such as "a=1; b=2", or an empty string when no cookie matches.
std::string NSHTTPCookieStorage::cookieHeaderForURL(const std::string& url) const {
    std::string header;
    for (const auto& cookie : cookiesForURL(url)) {
        if (!header.empty()) header += "; ";
        header += cookie->name() + "=" + cookie->value();
    }
    return header;
}

void NSHTTPCookieStorage::removeAllCookies() {
    std::lock_guard<std::mutex> lock(mutex_);
    cookies_.clear();
}
