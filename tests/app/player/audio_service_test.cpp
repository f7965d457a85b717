// The audio output on OpenAL Soft's loopback device: the format table,
// the ring of 100 buffers, the clock, the queued count and flush.
#include "player/audio_service.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio_test_support.h"

namespace {

// Drives the audio service against a loopback device whose time passes only when the test renders,
// so the moment a buffer finishes is under the test's control. The fixture installs the device
// opener first; a test then creates a service, writes chunks, renders, and compares the service's
// answers with the fields of its output record. The helpers and the teardown share one service
// pointer. The volume test at the end uses neither the fixture nor a device.
constexpr int32_t kChunkFrames = 441;  // 10 ms at 44.1 kHz

class AudioServiceTest : public ::testing::Test {
  protected:
    // Only registers the opener, so a test can still swap it before the device is opened. A failed
    // assertion here skips the test body, but the teardown still runs.
    void SetUp() override {
        ASSERT_NE(audio_test::loopback_open_fn(), nullptr) << "OpenAL Soft without ALC_SOFT_loopback";
        audio_device_set_opener(audio_test::open_loopback);
    }
    // The service goes before the device its output plays on, and the opener is reset last so that
    // the next test doesn't inherit it. The pointer may already be null here, as after the format
    // table test.
    void TearDown() override {
        audio_service_destroy(&service_);
        audio_device_close();
        audio_device_set_opener(nullptr);
    }

    void create(int32_t frequency, int32_t channels, int32_t bits) {
        int32_t ok = -1;
        // `ok` starts at -1, so reading 1 proves that the call wrote it.
        service_ = audio_service_create(frequency, channels, bits, &ok);
        ASSERT_NE(service_, nullptr);
        ASSERT_EQ(ok, 1);
        ASSERT_NE(service_->output, nullptr);
    }

    int32_t write_chunk(int64_t ts) {
        std::vector<int16_t> chunk(kChunkFrames, 1000);
        // The size is in bytes: 441 samples make 882. The chunk lasts 10 ms only as mono at 44.1
        // kHz.
        return audio_service_write(service_, chunk.data(), static_cast<int32_t>(chunk.size() * 2), ts);
    }

    ALint processed() {
        ALint n = 0;
        alGetSourcei(service_->output->m_source, AL_BUFFERS_PROCESSED, &n);
        return n;
    }

    // Renders in small steps until `n` buffers are processed (bounded).
    void render_until_processed(ALint n) {
        // A step of 64 frames is shorter than a 441-frame chunk, so at equal rates at most one
        // buffer finishes per step and the loop can stop at exactly `n`.
        for (int i = 0; i < 100000 && processed() < n; ++i) {
            audio_test::render(64);
        }
        ASSERT_EQ(processed(), n);
    }

    AUDIO_SERVICE* service_ = nullptr;
};

// The first three values are the request, which the service record keeps unchanged; the `want_`
// values are what the output really uses.
struct FormatCase {
    int32_t frequency, channels, bits;
    int32_t want_frequency, want_channels, want_bits, want_format;
};

TEST_F(AudioServiceTest, CreationTakesTheReplacementsAndTheFormatTable) {
    // Zero frequency becomes 44100, zero or three channels become mono, and 24 bits become 16.
    const FormatCase cases[] = {
        {0, 0, 16, 44100, 1, 16, AL_FORMAT_MONO16},       {48000, 2, 16, 48000, 2, 16, AL_FORMAT_STEREO16},
        {22050, 2, 24, 22050, 2, 16, AL_FORMAT_STEREO16}, {44100, 3, 16, 44100, 1, 16, AL_FORMAT_MONO16},
        {8000, 1, 8, 8000, 1, 8, AL_FORMAT_MONO8},        {8000, 2, 8, 8000, 2, 8, AL_FORMAT_STEREO8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frequency << "/" << c.channels << "/" << c.bits);
        create(c.frequency, c.channels, c.bits);
        EXPECT_EQ(service_->frequency, c.frequency);
        EXPECT_EQ(service_->channels, c.channels);
        EXPECT_EQ(service_->bits, c.bits);
        EXPECT_EQ(service_->output->m_frequency, c.want_frequency);
        EXPECT_EQ(service_->output->m_channels, c.want_channels);
        EXPECT_EQ(service_->output->m_bits, c.want_bits);
        EXPECT_EQ(service_->output->m_format, c.want_format);
        EXPECT_EQ(service_->output->m_volume, 100);
        EXPECT_EQ(service_->output->m_total_buffers, 100);
        EXPECT_EQ(audio_service_get_state(service_), 0);
        EXPECT_EQ(audio_service_get_queued(service_), 0);
        // Destroyed in each round because the next create overwrites the pointer.
        audio_service_destroy(&service_);
        EXPECT_EQ(service_, nullptr);
    }
}

TEST_F(AudioServiceTest, RateAndChannelChangesFollowTheFormatTable) {
    create(0, 0, 16);
    audio_service_set_frequency(service_, 48000);
    audio_service_set_channels(service_, 2);
    EXPECT_EQ(service_->frequency, 48000);
    EXPECT_EQ(service_->channels, 2);
    EXPECT_EQ(service_->output->m_frequency, 48000);
    EXPECT_EQ(service_->output->m_format, AL_FORMAT_STEREO16);
    audio_service_set_channels(service_, 5);  // becomes mono
    EXPECT_EQ(service_->output->m_channels, 1);
    EXPECT_EQ(service_->output->m_format, AL_FORMAT_MONO16);
    audio_service_set_frequency(service_, 0);
    EXPECT_EQ(service_->output->m_frequency, 44100);
}

TEST_F(AudioServiceTest, RingAdvancesByWritesAndFinishedBuffers) {
    create(44100, 1, 16);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(write_chunk(i * 10000), 0) << i;
    }
    EXPECT_EQ(audio_service_get_state(service_), 1);
    // Nothing was rendered, so no buffer is free, and 100 writes have brought the head round to 0.
    EXPECT_EQ(service_->output->m_head, 0u);
    EXPECT_EQ(audio_service_get_queued(service_), 100);
    // Full ring: the buffer at head is still queued; OpenAL refuses it.
    EXPECT_EQ(write_chunk(999), 1);
    EXPECT_EQ(service_->output->m_head, 0u);
    EXPECT_EQ(service_->output->m_tail, 0u);

    render_until_processed(60);
    EXPECT_EQ(audio_service_get_queued(service_), 40);
    for (int i = 100; i < 150; ++i) {
        ASSERT_EQ(write_chunk(i * 10000), 0) << i;
    }
    // 150 accepted writes modulo 100 give head 50, and the 60 finished buffers move the tail to
    // 60.
    EXPECT_EQ(service_->output->m_head, 50u);
    EXPECT_EQ(service_->output->m_tail, 60u);
    EXPECT_EQ(service_->output->m_render_flag, 1u);
    // The clock is the time stamp of the chunk that finished last (index 59).
    EXPECT_EQ(audio_service_get_clock(service_), 59 * 10000);
    // 40 left over plus 50 new ones; the ring agrees, as 50 - 60 + 100 = 90.
    EXPECT_EQ(audio_service_get_queued(service_), 90);
}

TEST_F(AudioServiceTest, ClockBeforeAnyPlayAfterAFlush) {
    create(44100, 1, 16);
    EXPECT_EQ(audio_service_get_clock(service_), -1);  // nothing queued yet
    ASSERT_EQ(write_chunk(5000), 0);
    ASSERT_EQ(write_chunk(15000), 0);
    render_until_processed(1);
    // Only the first chunk has finished, so its stamp counts and not the 15000 of the one playing.
    EXPECT_EQ(audio_service_get_clock(service_), 5000);

    audio_service_flush(service_);
    EXPECT_EQ(audio_service_get_state(service_), 0);
    EXPECT_EQ(audio_service_get_queued(service_), 0);
    EXPECT_EQ(audio_service_get_clock(service_), -1);
    ASSERT_EQ(write_chunk(777000), 0);
    // Queued, none finished since the flush: the first chunk's time stamp.
    EXPECT_EQ(audio_service_get_clock(service_), 777000);
}

TEST_F(AudioServiceTest, FlushOnAStoppedSourceSleepsOnceAndResetsTheRing) {
    create(44100, 1, 16);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(write_chunk(i), 0);
    }
    audio_service_pause(service_);
    EXPECT_EQ(audio_service_get_state(service_), 0);
    audio_service_resume(service_);
    EXPECT_EQ(audio_service_get_state(service_), 1);
    audio_service_flush(service_);
    EXPECT_EQ(audio_service_get_state(service_), 0);
    audio_service_flush(service_);  // already stopped
    // The count comes from the second flush: even a source that is already stopped costs one
    // round.
    EXPECT_EQ(service_->output->m_last_stop_rounds, 1);
    EXPECT_EQ(service_->output->m_head, 0u);
    EXPECT_EQ(service_->output->m_tail, 0u);
    EXPECT_EQ(service_->output->m_render_flag, 0u);
}

TEST_F(AudioServiceTest, NoDeviceGivesARecordWithoutOutput) {
    // Replaces the opener from the setup, which works because no device has been opened yet.
    audio_device_set_opener(audio_test::open_nothing);
    EXPECT_EQ(audio_device_open(), 1);
    // Counts as open although the opener returned null, so this answer doesn't prove that there is
    // a device.
    EXPECT_EQ(audio_device_is_open(), 1);
    int32_t ok = -1;
    service_ = audio_service_create(0, 0, 16, &ok);
    ASSERT_NE(service_, nullptr);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(service_->output, nullptr);
    int16_t sample = 0;
    // The same code as for a full ring, whereas the queries below answer -1 to set a missing
    // output apart from an empty one.
    EXPECT_EQ(audio_service_write(service_, &sample, 2, 0), 1);
    EXPECT_EQ(audio_service_get_clock(service_), -1);
    EXPECT_EQ(audio_service_get_queued(service_), -1);
    EXPECT_EQ(audio_service_get_state(service_), -1);
    audio_service_flush(service_);
    audio_device_close();
    EXPECT_EQ(audio_device_is_open(), 0);
}

TEST(AudioSystemVolume, StandInKeepsTheUserVolumeClamped) {
    // Values outside 0 to 1 land on the nearer limit: 1.5 reads back as 1.0 and -0.5 as 0.0.
    const struct { float in, want; } cases[] = {{0.25f, 0.25f}, {1.5f, 1.0f}, {-0.5f, 0.0f}, {1.0f, 1.0f}};
    for (const auto& c : cases) {
        audio_system_set_volume(c.in);
        EXPECT_FLOAT_EQ(audio_system_get_volume(), c.want);
    }
}

}  // namespace
