/*
 * Looks up a screenshot address in the user defaults, reading the dictionary afresh on each call,
 * so new entries are seen at once.
 */
#include "core/FZVodScreenshotCache.h"

#include "platform/user_defaults.h"

std::string FZVodScreenshotCacheLookup(const std::string& gcid) {
    if (gcid.empty()) return std::string();
    const ValueDictionary cache = NSUserDefaults::standardUserDefaults()->dictionaryForKey(FZVodScreenshotCacheKey);
    auto it = cache.find(gcid);
    if (it == cache.end() || !it->second.isString()) return std::string();
    return *it->second.string();
}
