// FZModularManager: holds the player bridge of the video being played.
// playerModular is null until the player logic makes a bridge; setting it
// to null lets the bridge go (once its last close result has come back).
// Main thread.
#pragma once

#include <memory>

#include "platform/ns_object.h"

class FZModularPlayer;

class FZModularManager : public NSObject {
  public:
    FZModularManager() = default;

    std::shared_ptr<FZModularPlayer> playerModular;
    void setPlayerModular(std::shared_ptr<FZModularPlayer> v) { playerModular = std::move(v); }
};
