// The application's cookie store, beside the HTTP manager: NSHTTPCookie, one
// cookie, and NSHTTPCookieStorage, the shared store of them. A cookie is
// made from its properties (name, value, domain, path, version, secure) and
// lives for the session: the store keeps it in memory until it is deleted
// or replaced, or the application environment is reset.
//
// Matching follows the cookie rules of the web: a domain with a leading dot
// (".example.com") covers that host and every host under it, a domain
// without one only that host; a path covers itself and the paths below it;
// a secure cookie goes only to https addresses. Host names compare without
// regard to case. Any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

// Property keys of cookieWithProperties.
inline constexpr const char* NSHTTPCookieName = "Name";
inline constexpr const char* NSHTTPCookieValue = "Value";
inline constexpr const char* NSHTTPCookieDomain = "Domain";
inline constexpr const char* NSHTTPCookiePath = "Path";
inline constexpr const char* NSHTTPCookieVersion = "Version";
inline constexpr const char* NSHTTPCookieSecure = "Secure";

class NSHTTPCookie {
  public:
    // A cookie from its properties; nil when the name, the value or the
    // domain is missing, when the name is empty or holds "=", ";", a space
    // or a control character, or when the value holds ";" or a control
    // character. The path defaults to "/", the version to "0".
    static std::shared_ptr<NSHTTPCookie> cookieWithProperties(const ValueDictionary& properties);

    const std::string& name() const { return name_; }
    const std::string& value() const { return value_; }
    // As given (lower case), with its leading dot when it has one.
    const std::string& domain() const { return domain_; }
    const std::string& path() const { return path_; }
    const std::string& version() const { return version_; }
    bool isSecure() const { return secure_; }

    // Whether the cookie goes with a request to the address.
    bool matchesURL(const std::string& url) const;

  private:
    std::string name_;
    std::string value_;
    std::string domain_;
    std::string path_ = "/";
    std::string version_ = "0";
    bool secure_ = false;
};

// The parts of an address the cookie rules read.
struct NSHTTPCookieURLParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, without brackets or port
    std::string path;    // "/" when the address has none
};
// nullopt for an address without a scheme or a host.
std::optional<NSHTTPCookieURLParts> NSHTTPCookieParseURL(const std::string& url);
// Whether the host lies within the domain ("a.b.c" within ".b.c" and "b.c";
// "b.c" within ".b.c"), ignoring case.
bool NSHTTPCookieHostInDomain(const std::string& host, const std::string& domain);

class NSHTTPCookieStorage {
  public:
    // The shared store; emptied when the application environment is reset.
    static NSHTTPCookieStorage& sharedHTTPCookieStorage();

    // Adds the cookie, replacing one of the same name, domain and path.
    void setCookie(const std::shared_ptr<NSHTTPCookie>& cookie);
    // Removes the cookie of the same name, domain and path, if there is one.
    void deleteCookie(const std::shared_ptr<NSHTTPCookie>& cookie);
    // Every cookie, in the order they were first set.
    std::vector<std::shared_ptr<NSHTTPCookie>> cookies() const;
    // The cookies to send to the address: longer paths first, then in the
    // order they were set. None for an address that cannot be read.
    std::vector<std::shared_ptr<NSHTTPCookie>> cookiesForURL(const std::string& url) const;
    // The Cookie header of those cookies ("a=1; b=2"), "" when none.
    std::string cookieHeaderForURL(const std::string& url) const;
    // Removes every cookie.
    void removeAllCookies();

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<NSHTTPCookie>> cookies_;
};
