/*
 * Plays blocks of PCM through one OpenAL source and reports the timestamp of the block that
 * finished last. The plain functions at the end check for a missing record or output and forward
 * to audio_service_impl. A write takes back the finished buffers, which advances m_tail, then
 * fills and queues the buffer at m_head and keeps its timestamp in the same slot, so the clock is
 * read just behind m_tail. The device and context sit behind g_device_mutex; they must exist
 * before an output is made and outlive it, because its OpenAL calls act on the current context.
 */
#include "player/audio_service.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "player/pw_memory.h"

namespace {

constexpr int32_t kDefaultFrequency = 44100;
// The stop loop of a flush ends by itself even when a source never reports
// stopped (a broken device): at most this many 10 ms rounds.
constexpr int32_t kMaxStopRounds = 200;

ALCdevice* open_default_device(const ALCint** attributes) {
    *attributes = nullptr;
    return alcOpenDevice(nullptr);
}

// A new opener takes effect when audio_device_open next finds no device; a device that is already
// open stays.
std::atomic<audio_device_opener_fn> g_opener{open_default_device};
// Device state: touched by the one open player's audio render thread.
ALCdevice* g_device = nullptr;
ALCcontext* g_context = nullptr;
// Set to 1 before the device is tried, so it records that an open was asked for. Whether there is
// a context to work on is judged from g_context.
std::atomic<int32_t> g_device_open{0};
std::mutex g_device_mutex;  // device and context pointers
std::atomic<float> g_system_volume{1.0f};

// ALuint list from the engine runtime's allocator; nullptr on failure.
ALuint* alloc_names(int32_t count) {
    void* p = nullptr;
    // A count of zero is refused here because pw_malloc answers size 0 with success and a null
    // pointer.
    if (count <= 0 || pw_malloc(sizeof(ALuint) * static_cast<size_t>(count), &p) != 0 || p == nullptr) {
        return nullptr;
    }
    // pw_malloc does not clear its memory. Zero is OpenAL's null buffer name, so an entry that is
    // never filled names no real buffer.
    pw_memset(p, 0, static_cast<uint32_t>(sizeof(ALuint) * static_cast<size_t>(count)));
    return static_cast<ALuint*>(p);
}

}  // namespace

// ------------------------------------------------------ audio_service_impl --

audio_service_impl* audio_service_impl::init(int32_t frequency, int32_t channels, int32_t bits) {
    auto* self = new (std::nothrow) audio_service_impl();
    if (self == nullptr) {
        return nullptr;
    }
    // Unusable values fall back instead of failing: init(0, 6, 24) gives 44100 Hz, mono, 16 bits.
    self->m_frequency = frequency == 0 ? kDefaultFrequency : frequency;
    self->m_channels = (channels == 1 || channels == 2) ? channels : 1;
    self->m_bits = bits == 8 ? 8 : 16;
    self->m_volume = 100;
    // Must follow the fallbacks above: with channels 1 or 2 and bits 8 or 16, one of the four
    // formats is sure to match.
    self->set_format();
    self->m_head = 0;
    self->m_tail = 0;
    self->m_render_flag = 0;
    self->m_total_buffers = AUDIO_SERVICE_BUFFERS;
    // -1 marks a slot without a timestamp, and it is what get_ts answers before the first write.
    for (auto& ts : self->m_ts) {
        ts = -1;
    }
    self->m_buffers = alloc_names(self->m_total_buffers);
    if (self->m_buffers == nullptr) {
        delete self;
        return nullptr;
    }
    // alGetError returns the pending error and clears it. Draining it first makes the next check
    // speak of the call in between and not of an older failure; the same pairing is used
    // throughout.
    alGetError();
    alGenBuffers(self->m_total_buffers, self->m_buffers);
    if (alGetError() != AL_NO_ERROR) {
        pw_free(self->m_buffers);
        // Nulled so that the destructor run by delete does not pass names that were never made to
        // alDeleteBuffers.
        self->m_buffers = nullptr;
        delete self;
        return nullptr;
    }
    alGetError();
    alGenSources(1, &self->m_source);
    if (alGetError() != AL_NO_ERROR) {
        // The buffers exist by now, so they are deleted before the list holding their names is
        // freed. m_source_made is still false, which keeps the destructor away from the source.
        alDeleteBuffers(self->m_total_buffers, self->m_buffers);
        pw_free(self->m_buffers);
        self->m_buffers = nullptr;
        delete self;
        return nullptr;
    }
    self->m_source_made = true;
    return self;
}

// OpenAL refuses to delete a buffer that is still attached to a source, so the source is stopped,
// emptied and deleted before the buffers go.
audio_service_impl::~audio_service_impl() {
    if (m_source_made) {
        empty_buffer_queue();
        alDeleteSources(1, &m_source);
        m_source_made = false;
    }
    if (m_buffers != nullptr) {
        alDeleteBuffers(m_total_buffers, m_buffers);
        alGetError();
        pw_free(m_buffers);
        m_buffers = nullptr;
    }
}

// The format is read when a block is handed to alBufferData, so a change applies to later blocks;
// those already queued keep their own.
void audio_service_impl::set_format() {
    if (m_bits == 16) {
        if (m_channels == 2) {
            m_format = AL_FORMAT_STEREO16;
        } else if (m_channels == 1) {
            m_format = AL_FORMAT_MONO16;
        }
    } else if (m_bits == 8) {
        if (m_channels == 2) {
            m_format = AL_FORMAT_STEREO8;
        } else if (m_channels == 1) {
            m_format = AL_FORMAT_MONO8;
        }
    }
}

void audio_service_impl::set_frequency(int32_t frequency) {
    // Zero skips the early return so that it reaches the default below.
    if (frequency != 0 && frequency == m_frequency) {
        return;
    }
    m_frequency = frequency == 0 ? kDefaultFrequency : frequency;
}

// Leaves m_format as it was: the caller has to run set_format afterwards, as
// audio_service_set_channels does.
void audio_service_impl::set_channels(int32_t channels) {
    if (channels != 0 && channels == m_channels) {
        return;
    }
    m_channels = (channels == 1 || channels == 2) ? channels : 1;
}

void audio_service_impl::set_bits(int32_t bits) {
    if (bits != 0 && bits == m_bits) {
        return;
    }
    m_bits = bits == 8 ? 8 : 16;
}

bool audio_service_impl::check_error() { return alGetError() == AL_NO_ERROR; }

// OpenAL finishes and unqueues buffers in the order they were queued, which is ring order, so
// advancing m_tail by the count is enough. With m_tail at 98 and 5 finished buffers it becomes (98
// + 5) % 100 = 3, and slot 2 holds the newest finished block.
void audio_service_impl::release_processed_buffers() {
    ALint processed = 0;
    ALint queued = 0;
    alGetError();
    alGetSourcei(m_source, AL_BUFFERS_PROCESSED, &processed);
    if (alGetError() != AL_NO_ERROR) {
        return;
    }
    alGetSourcei(m_source, AL_BUFFERS_QUEUED, &queued);
    if (alGetError() != AL_NO_ERROR || processed <= 0) {
        return;
    }
    ALuint* names = alloc_names(processed);
    if (names == nullptr) {
        return;
    }
    alSourceUnqueueBuffers(m_source, processed, names);
    // When the unqueue fails m_tail stays put, so the ring still matches the source's queue. The
    // flag tells get_ts that the slot behind m_tail now belongs to a finished block.
    if (alGetError() == AL_NO_ERROR) {
        m_tail = (m_tail + static_cast<uint32_t>(processed)) % AUDIO_SERVICE_BUFFERS;
        m_render_flag = 1;
    }
    pw_free(names);
}

int32_t audio_service_impl::play_audio_buffer(const void* data, int32_t length, int64_t ts) {
    if (m_buffers == nullptr) {
        return 1;
    }
    // Has to come first: OpenAL rejects new data for a buffer that is still queued. With all 100
    // buffers waiting, m_head points at the oldest of them, alBufferData fails and the block is
    // refused with 1.
    release_processed_buffers();
    ALuint buffer = m_buffers[m_head];
    alGetError();
    alBufferData(buffer, m_format, data, length, m_frequency);
    if (alGetError() != AL_NO_ERROR) {
        return 1;
    }
    alSourceQueueBuffers(m_source, 1, &buffer);
    if (alGetError() != AL_NO_ERROR) {
        return 1;
    }
    // The slot is claimed only after queueing worked, so a refused block leaves m_head where it
    // was and the next write uses the same buffer.
    m_ts[m_head] = ts;
    m_head = (m_head + 1) % AUDIO_SERVICE_BUFFERS;
    ALint queued = 0;
    alGetSourcei(m_source, AL_BUFFERS_QUEUED, &queued);
    if (alGetError() != AL_NO_ERROR) {
        return 1;
    }
    // A source stops by itself when its queue runs dry, so this starts the first block and also
    // restarts after a gap. A paused source is set going again by the next write too.
    if (get_play_state() != 1) {
        alSourcePlay(m_source);
    }
    return 0;
}

int64_t audio_service_impl::get_ts() {
    // Reading the clock unqueues buffers and moves m_tail. The ring has no lock, so this belongs
    // on the same thread as the writes.
    release_processed_buffers();
    ALint queued = 0;
    alGetError();
    alGetSourcei(m_source, AL_BUFFERS_QUEUED, &queued);
    if (alGetError() != AL_NO_ERROR) {
        return 1;
    }
    // No block has finished since the start or the last flush: slot 0 holds the first block's
    // timestamp, or -1 when nothing was written.
    if (m_render_flag == 0) {
        return m_ts[0];
    }
    // The newest finished block lies one slot behind m_tail, wrapping at the start: m_tail 3 reads
    // slot 2, m_tail 0 reads slot 99.
    return m_ts[m_tail == 0 ? AUDIO_SERVICE_BUFFERS - 1 : m_tail - 1];
}

int32_t audio_service_impl::get_frame_count() {
    ALint processed = 0;
    ALint queued = 0;
    alGetError();
    alGetSourcei(m_source, AL_BUFFERS_QUEUED, &queued);
    if (alGetError() != AL_NO_ERROR) {
        std::fprintf(stderr, "audio output: cannot read the queued buffers\n");
        return 1;
    }
    alGetSourcei(m_source, AL_BUFFERS_PROCESSED, &processed);
    if (alGetError() != AL_NO_ERROR) {
        std::fprintf(stderr, "audio output: cannot read the processed buffers\n");
        return 1;
    }
    // The queued count includes finished buffers not yet taken back. With 12 queued and 4
    // processed, 8 blocks are still playing or waiting; the unit is buffers, not samples.
    return queued - processed;
}

int32_t audio_service_impl::get_play_state() {
    ALint state = 0;
    alGetSourcei(m_source, AL_SOURCE_STATE, &state);
    return state == AL_PLAYING ? 1 : 0;
}

bool audio_service_impl::is_playing() {
    ALint state = 0;
    alGetError();
    alGetSourcei(m_source, AL_SOURCE_STATE, &state);
    if (alGetError() != AL_NO_ERROR) {
        return false;
    }
    return state == AL_PLAYING;
}

int32_t audio_service_impl::replay() {
    // alSourcePlay on a source that is already playing would start its queue over from the
    // beginning, so it is called only when the source is not playing.
    if (get_play_state() != 1) {
        alSourcePlay(m_source);
    }
    return 0;
}

int32_t audio_service_impl::pause() {
    if (get_play_state() == 1) {
        alSourcePause(m_source);
    }
    return 0;
}

int32_t audio_service_impl::set_volume(int32_t volume) {
    if (volume < 0) {
        volume = 0;
    }
    if (volume > 100) {
        volume = 100;
    }
    alGetError();
    alSourcef(m_source, AL_GAIN, static_cast<float>(volume) / 100.0f);
    if (alGetError() != AL_NO_ERROR) {
        return 1;
    }
    m_volume = volume;
    return 0;
}

// Blocks the caller for at least one 10 ms sleep, and for about 2 seconds (200 rounds) when the
// source keeps reporting that it plays.
int32_t audio_service_impl::empty_buffer_queue() {
    m_last_stop_rounds = 0;
    do {
        alSourceStop(m_source);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ++m_last_stop_rounds;
    } while (get_play_state() == 1 && m_last_stop_rounds < kMaxStopRounds);

    ALint queued = 0;
    alGetError();
    alGetSourcei(m_source, AL_BUFFERS_QUEUED, &queued);
    if (alGetError() != AL_NO_ERROR) {
        return 1;
    }
    if (queued > 0) {
        ALuint* names = alloc_names(queued);
        if (names == nullptr) {
            return 1;
        }
        // Stopping the source marks its whole queue as processed, which is why all the buffers can
        // be taken off in one call.
        alSourceUnqueueBuffers(m_source, queued, names);
        pw_free(names);
        if (alGetError() != AL_NO_ERROR) {
            return 1;
        }
    }
    // Timestamps, indices and flag are reset together; get_ts then answers -1 until the next block
    // is written.
    for (auto& ts : m_ts) {
        ts = -1;
    }
    m_head = 0;
    m_tail = 0;
    m_render_flag = 0;
    alGetSourcei(m_source, AL_BUFFERS_QUEUED, &queued);
    if (alGetError() != AL_NO_ERROR) {
        return 1;
    }
    std::printf("empty_buffer_queue m_head = %d,m_tail = %d,queued_buffers = %d \n", m_head, m_tail, queued);
    return 0;
}

// ------------------------------------------------------------------ device --

void audio_device_set_opener(audio_device_opener_fn opener) {
    g_opener.store(opener != nullptr ? opener : open_default_device);
}

ALCdevice* audio_device_current() {
    std::lock_guard<std::mutex> lock(g_device_mutex);
    return g_device;
}

void audio_device_locked(const std::function<void(ALCdevice*)>& fn) {
    // The mutex is held while fn runs and is not recursive, so fn must not call audio_device_open,
    // audio_device_close or audio_device_current.
    std::lock_guard<std::mutex> lock(g_device_mutex);
    fn(g_device);
}

int32_t audio_device_is_open() { return g_device_open.load(); }

int32_t audio_device_open() {
    g_device_open.store(1);
    std::lock_guard<std::mutex> lock(g_device_mutex);
    if (g_device != nullptr && g_context != nullptr) {
        return 0;
    }
    const ALCint* attributes = nullptr;
    if (g_device == nullptr) {
        g_device = g_opener.load()(&attributes);
    }
    if (g_device == nullptr) {
        return 1;
    }
    g_context = alcCreateContext(g_device, attributes);
    if (g_context == nullptr) {
        // Closing the device here keeps the pair consistent: once the lock is released, device and
        // context are both set or both null.
        alcCloseDevice(g_device);
        g_device = nullptr;
        return 1;
    }
    // The current context is process-wide in OpenAL, so the al calls of other threads act on it as
    // well.
    alcMakeContextCurrent(g_context);
    return 0;
}

int32_t audio_device_close() {
    g_device_open.store(0);
    std::lock_guard<std::mutex> lock(g_device_mutex);
    // The order matters: a context should not be current when it is destroyed, and a device cannot
    // be closed while it still has contexts.
    alcMakeContextCurrent(nullptr);
    if (g_context != nullptr) {
        alcDestroyContext(g_context);
        g_context = nullptr;
    }
    if (g_device != nullptr) {
        alcCloseDevice(g_device);
        g_device = nullptr;
    }
    return 0;
}

// ------------------------------------------------------------------ record --

AUDIO_SERVICE* audio_service_create(int32_t frequency, int32_t channels, int32_t bits, int32_t* ok) {
    if (ok != nullptr) {
        *ok = 0;
    }
    if (audio_device_is_open() == 0) {
        audio_device_open();
    }
    void* p = nullptr;
    // The record is raw memory without a constructor, so each field has to be assigned below.
    if (pw_malloc(sizeof(AUDIO_SERVICE), &p) != 0 || p == nullptr) {
        return nullptr;
    }
    auto* service = static_cast<AUDIO_SERVICE*>(p);
    service->frequency = frequency;
    service->channels = channels;
    service->bits = bits;
    bool have_context = false;
    {
        std::lock_guard<std::mutex> lock(g_device_mutex);
        have_context = g_context != nullptr;
    }
    // Without a context there is nothing to make buffers on.
    service->output = have_context ? audio_service_impl::init(frequency, channels, bits) : nullptr;
    // The record is returned even when the output could not be made. The caller tells by *ok and
    // still has to destroy it; writes to it then answer 1 and queries -1.
    if (ok != nullptr) {
        *ok = service->output != nullptr ? 1 : 0;
    }
    return service;
}

int32_t audio_service_destroy(AUDIO_SERVICE** service) {
    if (service == nullptr || *service == nullptr) {
        return 0;
    }
    // The output came from new and the record from pw_malloc, so each goes back its own way.
    // Clearing the caller's pointer makes a second call do nothing.
    delete (*service)->output;
    pw_free(*service);
    *service = nullptr;
    return 0;
}

int32_t audio_service_write(AUDIO_SERVICE* service, const void* data, int32_t length, int64_t ts) {
    if (service == nullptr || service->output == nullptr) {
        return 1;
    }
    return service->output->play_audio_buffer(data, length, ts);
}

void audio_service_flush(AUDIO_SERVICE* service) {
    if (service != nullptr && service->output != nullptr) {
        service->output->empty_buffer_queue();
    }
}

void audio_service_resume(AUDIO_SERVICE* service) {
    if (service != nullptr && service->output != nullptr) {
        service->output->replay();
    }
}

void audio_service_pause(AUDIO_SERVICE* service) {
    if (service != nullptr && service->output != nullptr) {
        service->output->pause();
    }
}

int64_t audio_service_get_clock(AUDIO_SERVICE* service) {
    if (service == nullptr || service->output == nullptr) {
        return -1;
    }
    return service->output->get_ts();
}

int32_t audio_service_get_queued(AUDIO_SERVICE* service) {
    if (service == nullptr || service->output == nullptr) {
        return -1;
    }
    return service->output->get_frame_count();
}

int32_t audio_service_get_state(AUDIO_SERVICE* service) {
    if (service == nullptr || service->output == nullptr) {
        return -1;
    }
    return service->output->get_play_state();
}

void audio_service_set_frequency(AUDIO_SERVICE* service, int32_t frequency) {
    if (service == nullptr) {
        return;
    }
    if (service->output != nullptr) {
        service->output->set_frequency(frequency);
        service->output->set_format();
    }
    // The record keeps the value as given while the output applies its fallback: a 0 stays 0 here
    // and becomes 44100 there.
    service->frequency = frequency;
}

void audio_service_set_channels(AUDIO_SERVICE* service, int32_t channels) {
    if (service == nullptr) {
        return;
    }
    if (service->output != nullptr) {
        service->output->set_channels(channels);
        // Needed after the channel change, or later blocks would still be labelled with the old
        // mono or stereo format.
        service->output->set_format();
    }
    service->channels = channels;
}

void audio_system_set_volume(float volume) {
    // Written as a negated test so that NaN, which fails every comparison, ends up as 0 too.
    if (!(volume >= 0.0f)) {
        volume = 0.0f;
    }
    if (volume > 1.0f) {
        volume = 1.0f;
    }
    g_system_volume.store(volume);
}

float audio_system_get_volume() { return g_system_volume.load(); }
