// The thumbnail bridge's cache of small screenshots, which the list entries'
// screenshot getters read: the user default "vodScreenshotCache", a
// dictionary from a file's global content id (hexadecimal text) to the
// address of its small screenshot.
#pragma once

#include <string>

inline constexpr const char* FZVodScreenshotCacheKey = "vodScreenshotCache";

// The address cached for the global content id; empty when the id is empty,
// the cache is absent or holds no text for it.
std::string FZVodScreenshotCacheLookup(const std::string& gcid);
