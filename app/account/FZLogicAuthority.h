// FZLogicAuthority: what the signed-in member may do with the offline space
// and its acceleration, from the membership flags of the user data and the
// offline space's used size; and, after every login, the member's offline
// speed-up choice from the per-user value stored on the device. No state;
// main thread.
#pragma once

#include <cstdint>

#include "platform/ns_object.h"

// User default: user id ("%llu") -> the member's speed-up choice (Boolean).
inline constexpr const char* FZOstrelSpeedUpKey = "ostrelspeedup";
// The offline space a non-member may fill and still create tasks: 8 GiB.
inline constexpr uint64_t FZOstrelFreeSpaceLimit = 8589934592ull;

class FZLogicAuthority : public NSObject {
  public:
    FZLogicAuthority() = default;

    // A member always; otherwise while the used offline space is at most 8 GiB.
    virtual bool ostrelRenewalAndCreatLimit();
    // A member always; otherwise when a user is signed in.
    virtual bool ostrelAuthority();
    // Cloud play of offline files is not limited: NO.
    virtual bool ostrelVodPlayLimit();
    // The offline speed-up is not refused: NO.
    virtual bool ostrelSpeedUpLimit();
    // After a successful sign-in: bOstrelSpeedUp from the member's stored
    // choice (YES without one), then statistics event 37 with the choice.
    virtual void setLoginResponseOstrelSpeedUpAuthority();
};
