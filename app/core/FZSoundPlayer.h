// FZSoundPlayer: plays short notification sounds (PCM WAV files of the
// bundle) once through OpenAL Soft, as the platform's system sounds do. The
// audio device is opened on the first play; without a device, or with a file
// that is missing or not a PCM WAV, nothing plays and play() answers false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FZSoundPlayer {
  public:
    FZSoundPlayer();
    virtual ~FZSoundPlayer();
    FZSoundPlayer(const FZSoundPlayer&) = delete;
    FZSoundPlayer& operator=(const FZSoundPlayer&) = delete;

    // Plays the bundle resource "name.type" once, without waiting.
    virtual bool playSystemSound(const std::string& name, const std::string& type);

    // A PCM WAV file's samples: 8 or 16 bits, 1 or 2 channels. False for
    // anything else or a damaged file.
    struct Pcm {
        int channels = 0;
        int bitsPerSample = 0;
        int sampleRate = 0;
        std::vector<uint8_t> data;
    };
    static bool readWav(const std::vector<uint8_t>& file, Pcm* out);

  private:
    struct Device;
    std::unique_ptr<Device> device_;
};
