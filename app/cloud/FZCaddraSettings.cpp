/*
 * Keeps one process-wide record of settings behind a mutex, each accessor copying a single field
 * in or out. The checks work on their arguments alone, except addressWithinCookieDomain, which
 * also reads the cookie domain from the record. setCookieDomain and hostOfAddress both fold to
 * lower case, so the comparison itself can be exact. The cache name checks build on one another:
 * isCacheKey judges the first 40 characters and FZSafeExtensionOfName what follows.
 */
#include "cloud/FZCaddraSettings.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/FZModularBuffer.h"

namespace FZCaddraSettings {

namespace {

struct Values {
    std::string platformHost = "caddra.nimbera.invalid";
    std::string thumbnailHost = "caddra-img.nimbera.invalid";
    // A placeholder: the platform's id comes from the application's settings.
    std::string appId = "00000000000000000000000000000000";
    std::string cookieDomain = "nimbera.invalid";
    uint64_t quota = kDefaultQuotaBytes;
};

// A function-local static is built on first use, so a setting touched during another file's static
// initialisation still finds a live mutex.
std::mutex& lock() {
    static std::mutex m;
    return m;
}

Values& values() {
    static Values v;
    return v;
}

// The pointer to member picks the field, so one template serves texts and numbers. It returns a
// copy made under the lock; a reference would outlive the guard.
template <typename T>
T get(T Values::*field) {
    std::lock_guard<std::mutex> guard(lock());
    return values().*field;
}

template <typename T>
void put(T Values::*field, T value) {
    std::lock_guard<std::mutex> guard(lock());
    values().*field = std::move(value);
}

std::string lower(std::string text) {
    // The cast matters: std::tolower is undefined for a negative char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string platformHost() { return get(&Values::platformHost); }
void setPlatformHost(std::string host) { put(&Values::platformHost, std::move(host)); }
std::string thumbnailHost() { return get(&Values::thumbnailHost); }
void setThumbnailHost(std::string host) { put(&Values::thumbnailHost, std::move(host)); }
std::string appId() { return get(&Values::appId); }
void setAppId(std::string id) { put(&Values::appId, std::move(id)); }
std::string cookieDomain() { return get(&Values::cookieDomain); }
void setCookieDomain(std::string domain) { put(&Values::cookieDomain, lower(std::move(domain))); }
uint64_t quotaBytes() { return get(&Values::quota); }
void setQuotaBytes(uint64_t bytes) { put(&Values::quota, bytes); }

void reset() {
    // Writes the record directly because put() would lock the same non-recursive mutex again and
    // deadlock.
    std::lock_guard<std::mutex> guard(lock());
    values() = Values();
}

std::optional<std::string> hostOfAddress(const std::string& address) {
    const std::string head = lower(address.substr(0, 8));
    size_t start;
    if (head.compare(0, 7, "http://") == 0)
        start = 7;
    else if (head.compare(0, 8, "https://") == 0)
        start = 8;
    else
        return std::nullopt;
    const size_t end = address.find_first_of("/?#", start);
    std::string authority = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (authority.find('@') != std::string::npos) return std::nullopt;
    // A bracketed IPv6 host contains colons itself, so it is cut after the bracket instead:
    // "[::1]:80" gives "[::1]".
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        authority = authority.substr(0, close + 1);
    } else {
        const size_t colon = authority.find(':');
        if (colon != std::string::npos) authority.resize(colon);
    }
    if (authority.empty()) return std::nullopt;
    // Another URL reader could see a different host than this one around a blank, a control
    // character or a backslash, so none is accepted.
    for (char c : authority)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    return lower(authority);
}

bool addressWithinCookieDomain(const std::string& address) {
    const std::optional<std::string> host = hostOfAddress(address);
    const std::string domain = cookieDomain();
    if (!host || domain.empty()) return false;
    if (*host == domain) return true;
    // The length test comes first so the subtractions cannot wrap. With the 15-character domain
    // "nimbera.invalid", "a.nimbera.invalid" passes, while "notnimbera.invalid" has the right
    // ending but a "t" where the dot must be.
    return host->size() > domain.size() + 1 &&
           host->compare(host->size() - domain.size(), domain.size(), domain) == 0 &&
           (*host)[host->size() - domain.size() - 1] == '.';
}

bool isCookieSafe(const std::string& value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == ';';
    });
}

std::string localNameForServiceName(const std::string& name, const std::string& cid) {
    // Trailing slashes go first, or the part after the last slash would be empty: "/docs/a.txt/"
    // becomes "a.txt".
    std::string last = name;
    while (!last.empty() && last.back() == '/') last.pop_back();
    const size_t slash = last.find_last_of('/');
    if (slash != std::string::npos) last = last.substr(slash + 1);
    if (FZIsSafePathComponent(last)) return last;
    if (!FZIsSafePathComponent(cid) || cid.size() > 64) return std::string();
    const std::string ext = FZSafeExtensionOfName(name);
    return ext.empty() ? cid : cid + "." + ext;
}

bool isCacheKey(const std::string& key) { return key.size() == 40 && std::all_of(key.begin(), key.end(), isHexDigit); }

std::optional<std::string> cacheFileName(const std::string& key, const std::string& name) {
    if (!isCacheKey(key)) return std::nullopt;
    const std::string ext = FZSafeExtensionOfName(name);
    return ext.empty() ? key : key + "." + ext;
}

bool isCacheFileName(const std::string& name) {
    if (name.size() < 40 || !isCacheKey(name.substr(0, 40))) return false;
    if (name.size() == 40) return true;
    if (name[40] != '.') return false;
    const std::string ext = name.substr(41);
    // The extension must equal everything after the dot at position 40, so nothing extra can stand
    // between key and extension.
    return !ext.empty() && FZSafeExtensionOfName(name) == ext;
}

}  // namespace FZCaddraSettings
