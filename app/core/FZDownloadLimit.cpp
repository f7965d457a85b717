/*
 * Combines the download limits held by several owners into one engine setting, sent again after
 * each hold or release.
 */
#include "core/FZDownloadLimit.h"

#include <algorithm>

#include "core/FZOzr.h"

namespace {
constexpr int32_t kNoLimit = -1;
}

void FZDownloadLimit::holdDownloadLimit(const std::string& owner, int32_t kbps) {
    // A second hold by the same owner replaces its first.
    held_[owner] = kbps;
    apply();
}

void FZDownloadLimit::releaseDownloadLimit(const std::string& owner) {
    held_.erase(owner);
    apply();
}

// The strictest hold wins: with 300 and 100 held the answer is 100, and releasing the 100 brings
// back 300.
int32_t FZDownloadLimit::currentLimit() const {
    if (held_.empty()) return kNoLimit;
    return std::min_element(held_.begin(), held_.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->second;
}

void FZDownloadLimit::apply() const { FZOzr().ozr_set_download_limit_speed(currentLimit()); }
