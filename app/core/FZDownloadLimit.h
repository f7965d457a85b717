// FZDownloadLimit: the download engine's speed limit, shared by every module
// that throttles local downloads (the upload bridge, opening cloud files,
// pausing local downloads). Each holder names itself; the engine gets the
// lowest value held, or no limit (-1) when nobody holds one, so one holder
// releasing its limit never lifts another's. Main thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class FZDownloadLimit {
  public:
    // Holds (or changes) owner's limit in KB/s and passes the lowest held
    // value to the engine.
    void holdDownloadLimit(const std::string& owner, int32_t kbps);
    // Lets go of owner's limit (nothing when it holds none) and passes the
    // lowest value still held, or -1, to the engine.
    void releaseDownloadLimit(const std::string& owner);
    // The value the engine gets now: the lowest held, -1 when none.
    int32_t currentLimit() const;
    // Passes the current value to the engine again (after an engine start).
    void apply() const;

  private:
    std::map<std::string, int32_t> held_;
};
