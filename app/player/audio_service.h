// The player's audio output: a ring of 100 OpenAL buffers on one OpenAL
// source (audio_service_impl), wrapped in the plain record AUDIO_SERVICE and
// the plain functions that the player bridge's audio render slots call on
// the player library's audio render thread. The OpenAL device and context
// are process-wide; only one output exists at a time.
//
// The loudness the user sets is the system's music-player volume
// (audio_system_set_volume), never the source's gain.
#pragma once

#include <AL/al.h>
#include <AL/alc.h>

#include <cstdint>
#include <functional>

#include "qiv_api.h"

// The record the player library hands to its audio render slots: the leading
// part of qiv_audio_request.
using tagAudioRenderInfo = qiv_audio_request;

constexpr int32_t AUDIO_SERVICE_BUFFERS = 100;

class audio_service_impl {
  public:
    // nil (nullptr) when the buffer names, the buffers or the source cannot be had.
    static audio_service_impl* init(int32_t frequency, int32_t channels, int32_t bits);
    ~audio_service_impl();  // flush; delete the source and the buffers
    audio_service_impl(const audio_service_impl&) = delete;
    audio_service_impl& operator=(const audio_service_impl&) = delete;

    int32_t play_audio_buffer(const void* data, int32_t length, int64_t ts);  // 0, or 1 on failure
    void release_processed_buffers();
    int32_t empty_buffer_queue();  // 0, or 1 when a count cannot be read
    int64_t get_ts();
    int32_t get_frame_count();
    int32_t get_play_state();
    bool is_playing();
    int32_t replay();
    int32_t pause();
    void set_format();
    void set_frequency(int32_t frequency);
    void set_channels(int32_t channels);
    void set_bits(int32_t bits);
    int32_t set_volume(int32_t volume);  // clamped to 0..100; AL_GAIN volume/100
    bool check_error();                  // YES when alGetError reports no error

    int32_t m_frequency = 0;
    int32_t m_channels = 0;
    int32_t m_bits = 0;
    int32_t m_format = 0;
    int32_t m_volume = 100;
    ALuint m_source = 0;
    int32_t m_total_buffers = AUDIO_SERVICE_BUFFERS;
    ALuint* m_buffers = nullptr;  // from the engine runtime's allocator
    int64_t m_ts[AUDIO_SERVICE_BUFFERS] = {};
    uint32_t m_head = 0;
    uint32_t m_tail = 0;
    uint32_t m_render_flag = 0;
    // Rounds of the stop loop of the last flush (each one a 10 ms sleep).
    int32_t m_last_stop_rounds = 0;

  private:
    audio_service_impl() = default;
    bool m_source_made = false;
};

struct AUDIO_SERVICE {
    int32_t frequency;
    int32_t channels;
    int32_t bits;
    audio_service_impl* output;
};

// How audio_device_open gets its device: an opener answers a device (nullptr
// when none) and may set attributes for the context (nullptr: none). The
// default opens the default device (alcOpenDevice(NULL)); tests install
// OpenAL Soft's loopback device. nullptr restores the default.
using audio_device_opener_fn = ALCdevice* (*)(const ALCint** attributes);
void audio_device_set_opener(audio_device_opener_fn opener);
// The open device (nullptr when closed).
ALCdevice* audio_device_current();
// Runs fn with the open device (nullptr when closed) while the device cannot
// be opened or closed, e.g. to render a loopback device from another thread.
void audio_device_locked(const std::function<void(ALCdevice*)>& fn);

int32_t audio_device_is_open();
int32_t audio_device_open();   // 0, or 1 when the device or the context cannot be had
int32_t audio_device_close();  // 0

AUDIO_SERVICE* audio_service_create(int32_t frequency, int32_t channels, int32_t bits, int32_t* ok);
int32_t audio_service_destroy(AUDIO_SERVICE** service);
int32_t audio_service_write(AUDIO_SERVICE* service, const void* data, int32_t length, int64_t ts);
void audio_service_flush(AUDIO_SERVICE* service);
void audio_service_resume(AUDIO_SERVICE* service);
void audio_service_pause(AUDIO_SERVICE* service);
int64_t audio_service_get_clock(AUDIO_SERVICE* service);
int32_t audio_service_get_queued(AUDIO_SERVICE* service);
int32_t audio_service_get_state(AUDIO_SERVICE* service);
void audio_service_set_frequency(AUDIO_SERVICE* service, int32_t frequency);
void audio_service_set_channels(AUDIO_SERVICE* service, int32_t channels);

// The system's application music-player volume, 0.0 to 1.0 (1.0 at start);
// values outside are clamped. Main thread.
void audio_system_set_volume(float volume);
float audio_system_get_volume();
