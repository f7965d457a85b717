/*
 * Keeps a process-wide list of property listeners, turns a hardware volume change into calls on
 * them, and reads and sets the player volume in percent. Reads go straight to the system volume,
 * while changes go through the current player bridge. A control puts its own raw pointer in the
 * list as user data, so its destructor has to take the entry out again. One mutex guards the list
 * and is not held while a listener runs.
 */
#include "player/FZLogicVolumeControl.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/FZModularManager.h"
#include "core/FZSupportCore.h"
#include "platform/run_loop.h"
#include "player/FZPlayerBridge.h"
#include "player/audio_service.h"

// ------------------------------------------------------- audio session --

namespace {

struct SessionListener {
    uint32_t propertyId;
    AudioSessionPropertyListener fn;
    void* userData;
};

std::mutex g_session_mutex;
std::vector<SessionListener> g_session_listeners;

// Null when a link in the chain from the core to the player is missing; callers then leave the
// volume as it is.
std::shared_ptr<FZPlayerBridge> currentBridge() {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->modularManager ? core->modularManager->playerModular : nullptr;
}

}  // namespace

int32_t AudioSessionInitialize(void* userData) {
    (void)userData;
    return 0;
}

int32_t AudioSessionAddPropertyListener(uint32_t propertyId, AudioSessionPropertyListener fn, void* userData) {
    if (fn == nullptr) return -1;
    std::lock_guard<std::mutex> lock(g_session_mutex);
    for (const SessionListener& l : g_session_listeners) {
        if (l.propertyId == propertyId && l.fn == fn && l.userData == userData) return 0;
    }
    g_session_listeners.push_back({propertyId, fn, userData});
    return 0;
}

int32_t AudioSessionRemovePropertyListenerWithUserData(uint32_t propertyId, AudioSessionPropertyListener fn,
                                                       void* userData) {
    std::lock_guard<std::mutex> lock(g_session_mutex);
    std::erase_if(g_session_listeners, [&](const SessionListener& l) {
        return l.propertyId == propertyId && l.fn == fn && l.userData == userData;
    });
    return 0;
}

void AudioSessionHardwareVolumeChanged(float volume) {
    RunLoop::main().performOnMain([volume] {
        audio_system_set_volume(volume);
        // Read back after setting, so that listeners get the volume the system now reports rather
        // than the one asked for.
        const float now = audio_system_get_volume();
        // Listeners removed before this pass are not called: the list is read
        // here, on the main thread, where listeners are added and removed.
        std::vector<SessionListener> listeners;
        {
            std::lock_guard<std::mutex> lock(g_session_mutex);
            listeners = g_session_listeners;
        }
        for (const SessionListener& l : listeners) {
            if (l.propertyId != kAudioSessionProperty_CurrentHardwareOutputVolume) continue;
            // A listener called earlier in this loop may have removed a later one, whose user data
            // may be gone, so each entry of the copy is looked up again just before its call. The
            // lock is released first, because a listener that adds or removes entries takes the
            // same non-recursive mutex.
            bool still = false;
            {
                std::lock_guard<std::mutex> lock(g_session_mutex);
                for (const SessionListener& c : g_session_listeners)
                    still = still || (c.propertyId == l.propertyId && c.fn == l.fn && c.userData == l.userData);
            }
            if (still) l.fn(l.userData, l.propertyId, sizeof now, &now);
        }
    });
}

// ------------------------------------------------------ volume control --

FZLogicVolumeControl::~FZLogicVolumeControl() { stopListerVolumeChange(); }

float FZLogicVolumeControl::getVolumeValue() { return audio_system_get_volume() * 100.0f; }

void FZLogicVolumeControl::setVolumeValue(float percent) {
    if (std::shared_ptr<FZPlayerBridge> bridge = currentBridge()) bridge->setVolume(percent / 100.0f);
}

void FZLogicVolumeControl::changeVolume(float change) {
    std::shared_ptr<FZPlayerBridge> bridge = currentBridge();
    if (!bridge) return;
    // At 95 percent a change of +10 gives 105, which is clamped to 100 and passed on as 1.0; at 5
    // a change of -10 ends at 0.
    const float volume = std::clamp(getVolumeValue() + change, 0.0f, 100.0f);
    bridge->setVolume(volume / 100.0f);
}

void FZLogicVolumeControl::listenerVolumeChange() {
    AudioSessionInitialize(this);
    AudioSessionAddPropertyListener(kAudioSessionProperty_CurrentHardwareOutputVolume, &hardwareVolumeListener, this);
    listening_ = true;
}

void FZLogicVolumeControl::stopListerVolumeChange() {
    // Makes a second stop, or the destructor after a stop, do nothing.
    if (!listening_) return;
    AudioSessionRemovePropertyListenerWithUserData(kAudioSessionProperty_CurrentHardwareOutputVolume,
                                                   &hardwareVolumeListener, this);
    listening_ = false;
}

void FZLogicVolumeControl::hardwareVolumeListener(void* userData, uint32_t propertyId, uint32_t size,
                                                  const void* value) {
    (void)size;
    (void)value;
    if (propertyId != kAudioSessionProperty_CurrentHardwareOutputVolume || userData == nullptr) return;
    auto* self = static_cast<FZLogicVolumeControl*>(userData);
    // The percent comes from the system volume at this moment, not from the value argument. A
    // delegate that has gone away is skipped.
    if (std::shared_ptr<PlayerVolumeListenerDelegate> d = self->volumeListenerDelegate.lock())
        d->playerVolumeChangeTo(audio_system_get_volume() * 100.0f);
}
