/*
 * Decodes a WAV file and plays its samples through an OpenAL source that is kept until it has
 * finished. playSystemSound finds and checks the file before it opens the device, so a bad file
 * opens nothing. Stopped sources are freed at the next play, the rest when the player is
 * destroyed. OpenAL calls act on the current context, so playing and destruction both switch to
 * the player's own context first and put the earlier one back.
 */
#include "core/FZSoundPlayer.h"

#include <AL/al.h>
#include <AL/alc.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/log.h"
#include "ui/NSBundle.h"

namespace {

// Reads little-endian bytes on any host: 44 AC 00 00 gives 0xAC44, which is 44100. The top byte is
// widened to unsigned before the shift, since 0x80 or more shifted by 24 would not fit a signed
// int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

// The open device and context, and the sources still playing (a source is
// reused once it has stopped).
struct FZSoundPlayer::Device {
    ALCdevice* device = nullptr;
    ALCcontext* context = nullptr;
    struct Voice {
        ALuint source = 0;
        ALuint buffer = 0;
    };
    std::vector<Voice> voices;

    // The order matters: a source holds its buffer, so it goes first; the context follows its
    // sources, and the device comes last because it cannot close while it still has a context.
    // After a failed context creation only the device is closed.
    ~Device() {
        if (context) {
            ALCcontext* previous = alcGetCurrentContext();
            alcMakeContextCurrent(context);
            for (Voice& v : voices) {
                alSourceStop(v.source);
                alDeleteSources(1, &v.source);
                alDeleteBuffers(1, &v.buffer);
            }
            alcMakeContextCurrent(previous == context ? nullptr : previous);
            alcDestroyContext(context);
        }
        if (device) alcCloseDevice(device);
    }
    // Frees the voices that have finished.
    void reap() {
        for (auto it = voices.begin(); it != voices.end();) {
            ALint state = AL_STOPPED;
            alGetSourcei(it->source, AL_SOURCE_STATE, &state);
            if (state == AL_PLAYING) {
                ++it;
                continue;
            }
            alDeleteSources(1, &it->source);
            alDeleteBuffers(1, &it->buffer);
            it = voices.erase(it);
        }
    }
};

FZSoundPlayer::FZSoundPlayer() = default;
FZSoundPlayer::~FZSoundPlayer() = default;

bool FZSoundPlayer::readWav(const std::vector<uint8_t>& file, Pcm* out) {
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
        return false;
    // Filled aside, so *out is untouched when the file is refused.
    Pcm pcm;
    bool haveFormat = false, haveData = false;
    size_t at = 12;
    while (at + 8 <= file.size()) {
        const uint8_t* chunk = file.data() + at;
        uint32_t size = le32(chunk + 4);
        // Compared with the bytes left rather than added to at; the loop condition keeps the
        // subtraction from wrapping.
        if (size > file.size() - at - 8) return false;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || le16(chunk + 8) != 1) return false;  // PCM only
            pcm.channels = le16(chunk + 10);
            pcm.sampleRate = static_cast<int>(le32(chunk + 12));
            pcm.bitsPerSample = le16(chunk + 22);
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            pcm.data.assign(chunk + 8, chunk + 8 + size);
            haveData = true;
        }
        // Chunks are padded to an even length: a 16-byte "fmt " at 12 leads to 36, while a 5-byte
        // chunk advances 14.
        at += 8 + size + (size & 1);
    }
    if (!haveFormat || !haveData || pcm.sampleRate <= 0) return false;
    if ((pcm.channels != 1 && pcm.channels != 2) || (pcm.bitsPerSample != 8 && pcm.bitsPerSample != 16)) return false;
    *out = std::move(pcm);
    return true;
}

bool FZSoundPlayer::playSystemSound(const std::string& name, const std::string& type) {
    std::optional<std::string> path = NSBundle::mainBundle()->pathForResource(name, type);
    if (!path) {
        log_write(LOG_LEVEL_WARN, "sound", "no sound %s.%s", name.c_str(), type.c_str());
        return false;
    }
    std::ifstream in(*path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Pcm pcm;
    if (!readWav(file, &pcm)) {
        log_write(LOG_LEVEL_WARN, "sound", "not a PCM WAV file: %s", path->c_str());
        return false;
    }
    if (!device_) {
        auto d = std::make_unique<Device>();
        d->device = alcOpenDevice(nullptr);
        if (!d->device) return false;
        d->context = alcCreateContext(d->device, nullptr);
        if (!d->context) return false;
        device_ = std::move(d);
    }
    // The player's audio output may have its context current: put it back.
    ALCcontext* previous = alcGetCurrentContext();
    alcMakeContextCurrent(device_->context);
    device_->reap();
    Device::Voice voice;
    // Clears an older error, so that the check after alSourcePlay speaks for this sound alone.
    alGetError();
    alGenBuffers(1, &voice.buffer);
    alGenSources(1, &voice.source);
    ALenum format = pcm.channels == 1 ? (pcm.bitsPerSample == 8 ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16)
                                      : (pcm.bitsPerSample == 8 ? AL_FORMAT_STEREO8 : AL_FORMAT_STEREO16);
    alBufferData(voice.buffer, format, pcm.data.data(), static_cast<ALsizei>(pcm.data.size()), pcm.sampleRate);
    alSourcei(voice.source, AL_BUFFER, static_cast<ALint>(voice.buffer));
    alSourcePlay(voice.source);
    bool ok = alGetError() == AL_NO_ERROR;
    // Stored even after an error, so that a later reap can free it.
    device_->voices.push_back(voice);
    alcMakeContextCurrent(previous);
    return ok;
}
