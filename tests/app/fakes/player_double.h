// The file-open screen with the player left out, for the screens that play:
// what it was asked to play.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/FileOpenViewController.h"

class PlayerDouble : public FileOpenViewController {
  public:
    struct Play {
        std::string normal, high, name, cookie;
        int64_t start = 0;
        uint64_t size = 0;
    };
    void vodPlayWithStrURL(const std::string& normalUrl, const std::string& highUrl, int64_t startTime,
                           const std::shared_ptr<UIViewController>&) override {
        plays.push_back({normalUrl, highUrl, strFileName, strCookies, startTime, ullFileSize});
    }
    std::vector<Play> plays;
};
