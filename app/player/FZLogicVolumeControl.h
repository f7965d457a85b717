// FZLogicVolumeControl: the player's volume in percent (0..100) on the
// system music-player volume (a fraction 0..1, audio_system_get_volume),
// and a listener told when the device's hardware output volume changes.
// Volumes are set through the player bridge held by the modular manager;
// without a bridge (no player screen open) they are dropped.
//
// The audio session below stands in for the platform's: property listeners
// that the session calls on the main thread. Main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/ns_object.h"

// ------------------------------------------------------- audio session --
using AudioSessionPropertyListener = void (*)(void* userData, uint32_t propertyId, uint32_t size, const void* value);
inline constexpr uint32_t kAudioSessionProperty_CurrentHardwareOutputVolume = 0x63686f76;  // 'chov'

// Initialises the session (no run loop, no interruption listener). 0.
int32_t AudioSessionInitialize(void* userData);
// Adds a listener for a property; the same function and user data twice is
// one listener. 0, or -1 for a null function.
int32_t AudioSessionAddPropertyListener(uint32_t propertyId, AudioSessionPropertyListener fn, void* userData);
// Removes the listeners matched by property, function and user data. 0.
int32_t AudioSessionRemovePropertyListenerWithUserData(uint32_t propertyId, AudioSessionPropertyListener fn,
                                                       void* userData);
// The device's volume buttons: sets the system volume (0..1, clamped) and
// calls the hardware-volume listeners on the main thread, in a later pass,
// with the new volume (a float). Any thread.
void AudioSessionHardwareVolumeChanged(float volume);

// ------------------------------------------------------ volume control --
class PlayerVolumeListenerDelegate {
  public:
    virtual ~PlayerVolumeListenerDelegate() = default;
    virtual void playerVolumeChangeTo(float percent) = 0;
};

class FZLogicVolumeControl : public NSObject {
  public:
    FZLogicVolumeControl() = default;
    ~FZLogicVolumeControl() override;

    // The system volume times 100.
    float getVolumeValue();
    // The bridge's setVolume with percent / 100.
    void setVolumeValue(float percent);
    // The current volume plus the change, clamped to 0..100, through the bridge.
    void changeVolume(float change);

    // Starts listening for hardware volume changes (session initialised,
    // listener added with this module as user data).
    void listenerVolumeChange();
    void stopListerVolumeChange();

    void setVolumeListenerDelegate(const std::shared_ptr<PlayerVolumeListenerDelegate>& d) {
        volumeListenerDelegate = d;
    }
    std::weak_ptr<PlayerVolumeListenerDelegate> volumeListenerDelegate;

    // The session's listener: for the hardware volume, tells the listener
    // delegate the system volume times 100.
    static void hardwareVolumeListener(void* userData, uint32_t propertyId, uint32_t size, const void* value);

  private:
    bool listening_ = false;
};
