// FZCaddraSettings: the file box's configuration and the checks that guard
// what goes from the service into headers and file names.
//
// The platform host (commands and uploads), the thumbnail host, the
// application id the platform issued, the domain within which the session
// cookie may be sent, and the quota. Defaults are placeholders under
// ".invalid": the real values come from the application's settings. Any
// thread (each value is read and written under a lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace FZCaddraSettings {

// Host (and optional ":port") of the platform's command endpoint.
std::string platformHost();
void setPlatformHost(std::string host);
// Host (and optional ":port") of the thumbnail endpoint.
std::string thumbnailHost();
void setThumbnailHost(std::string host);
// The application id sent as "appid" with every command.
std::string appId();
void setAppId(std::string id);
// The domain within which upload, download and cache addresses may receive
// the member's session cookie: the host itself or any host under it.
std::string cookieDomain();
void setCookieDomain(std::string domain);
// The file box's quota in bytes (5 GiB by default).
uint64_t quotaBytes();
void setQuotaBytes(uint64_t bytes);

// Puts every value back to its default.
void reset();

inline constexpr uint64_t kDefaultQuotaBytes = 5368709120ULL;

// The lower-cased host of an "http://" or "https://" address (no port, no
// user part); nullopt for anything else.
std::optional<std::string> hostOfAddress(const std::string& address);
// Whether the address is http(s) and its host is the cookie domain or lies
// under it.
bool addressWithinCookieDomain(const std::string& address);
// Whether a value may stand inside a Cookie header: no CR, LF, NUL, other
// control characters or ";".
bool isCookieSafe(const std::string& value);

// The name a file from the service gets on this device: the last path
// component of the name; an empty, ".", ".." or otherwise unusable name
// (a "/" or NUL left, longer than 200 bytes) becomes "<content id>.<extension>"
// (just the content id when the extension is not 1-16 letters or digits);
// empty when the content id cannot name a file either.
std::string localNameForServiceName(const std::string& name, const std::string& cid);
// The cache key rule: 40 hexadecimal characters.
bool isCacheKey(const std::string& key);
// The cache file's name for a key and a name: "<key>.<ext>" with ext 1-16
// ASCII letters or digits, else "<key>"; nullopt when the key is no cache key.
std::optional<std::string> cacheFileName(const std::string& key, const std::string& name);
// Whether a name read from the cache index may be joined to the cache folder:
// a cache key, optionally followed by "." and 1-16 letters or digits.
bool isCacheFileName(const std::string& name);

}  // namespace FZCaddraSettings
