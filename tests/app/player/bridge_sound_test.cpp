// Sound matches the decoder: ffmpeg-made clips played through the player
// library and the bridge onto OpenAL Soft's loopback device (at the clip's
// own rate, so that OpenAL does not resample); what the device rendered is
// aligned by cross-correlation with ffmpeg's own s16le decode of the same
// file, and each output channel is compared, after a least-squares gain fit
// (OpenAL pans a mono source onto both channels), within 1 % of the
// signal's RMS.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "bridge_test_support.h"

using bridge_test::BridgeTest;

namespace {

struct SoundCase {
    const char* name;
    int rate;
    int channels;
    const char* source;  // the lavfi sound source
};

// ffmpeg's decode of the clip's sound as interleaved s16le.
std::vector<int16_t> decodeS16(const std::string& path, int channels) {
    const std::string raw = path + ".s16";
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -i " + path + " -map 0:a -f s16le -ac " + std::to_string(channels) + " " + raw;
    std::vector<int16_t> out;
    if (std::system(cmd.c_str()) != 0) {
        return out;
    }
    FILE* f = std::fopen(raw.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    int16_t buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, sizeof(int16_t), 4096, f)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    std::fclose(f);
    return out;
}

// Drops the runs of at least 16 silent stereo frames (the device's output
// while the source waited for chunks), keeping the played sound contiguous.
std::vector<int16_t> dropSilence(const std::vector<int16_t>& rec) {
    std::vector<int16_t> out;
    const size_t frames = rec.size() / 2;
    size_t i = 0;
    while (i < frames) {
        size_t j = i;
        while (j < frames && rec[2 * j] == 0 && rec[2 * j + 1] == 0) {
            ++j;
        }
        if (j - i < 16) {
            for (size_t k = i; k < j; ++k) {
                out.push_back(0);
                out.push_back(0);
            }
        }
        if (j < frames) {
            out.push_back(rec[2 * j]);
            out.push_back(rec[2 * j + 1]);
            ++j;
        }
        i = j;
    }
    return out;
}

double channelAt(const std::vector<int16_t>& v, int channels, size_t frame, int c) {
    return v[frame * static_cast<size_t>(channels) + static_cast<size_t>(c)];
}

class BridgeSoundTest : public BridgeTest, public ::testing::WithParamInterface<SoundCase> {};

TEST_P(BridgeSoundTest, RenderedSoundMatchesFfmpegsDecodeE2E) {
    const SoundCase& c = GetParam();
    const std::string path =
        bridge_test::clip(std::string(c.name) + ".mp4",
                          std::string("-f lavfi -i testsrc2=size=160x120:rate=25 ") + "-f lavfi -i \"" + c.source +
                              "\" -t 2 " + bridge_test::kX264 + "-c:a aac -b:a 192k -ac " + std::to_string(c.channels));
    ASSERT_FALSE(path.empty());
    const std::vector<int16_t> ref = decodeS16(path, c.channels);
    ASSERT_GT(ref.size(), static_cast<size_t>(c.rate));

    audio_test::loopback_rate.store(c.rate);
    pump->record(true);
    ASSERT_EQ(bridge->load(path), 0);
    ASSERT_TRUE(waitFor("load"));
    ASSERT_EQ(codeOf("load"), 0);
    ASSERT_EQ(bridge->play(), 0);
    ASSERT_TRUE(waitFor("eof"));
    // The last chunks are still queued at the end of the input: play them out.
    ASSERT_TRUE(pollUntil([&] { return audio_service_get_queued(bridge->audioService) <= 0; }));
    pump->record(false);
    ASSERT_NE(bridge->audioService, nullptr);
    EXPECT_EQ(bridge->audioService->output->m_frequency, c.rate);
    EXPECT_EQ(bridge->audioService->output->m_channels, c.channels);

    const std::vector<int16_t> rec = dropSilence(pump->take());
    const size_t recFrames = rec.size() / 2;
    const size_t refFrames = ref.size() / static_cast<size_t>(c.channels);
    const size_t window = 8192;
    ASSERT_GT(recFrames, window * 2) << "too little sound rendered";

    // Align: the recorded window from a quarter in, against every offset of
    // the reference (left channel against the first channel), by normalised
    // cross-correlation on a short window first, then the full one.
    const size_t start = recFrames / 4;
    auto correlate = [&](size_t offset, size_t len) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < len; ++i) {
            const double x = channelAt(rec, 2, start + i, 0);
            const double y = channelAt(ref, c.channels, offset + i, 0);
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        return (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0.0;
    };
    ASSERT_GT(refFrames, window);
    size_t best = 0;
    double bestScore = -2;
    for (size_t off = 0; off + window <= refFrames; ++off) {
        const double s = correlate(off, 512);
        if (s > bestScore - 1e-9 && s > 0.99) {
            const double full = correlate(off, window);
            if (full > bestScore) {
                bestScore = full;
                best = off;
            }
        }
    }
    ASSERT_GT(bestScore, 0.999) << "no alignment found";

    // Each output channel as a least-squares mix of the reference channels.
    for (int out = 0; out < 2; ++out) {
        double a = 0, b = 0;
        if (c.channels == 1) {
            double xy = 0, xx = 0;
            for (size_t i = 0; i < window; ++i) {
                const double x = channelAt(ref, 1, best + i, 0);
                xy += x * channelAt(rec, 2, start + i, out);
                xx += x * x;
            }
            a = xy / xx;
        } else {
            double s11 = 0, s12 = 0, s22 = 0, t1 = 0, t2 = 0;
            for (size_t i = 0; i < window; ++i) {
                const double l = channelAt(ref, 2, best + i, 0);
                const double r = channelAt(ref, 2, best + i, 1);
                const double y = channelAt(rec, 2, start + i, out);
                s11 += l * l;
                s12 += l * r;
                s22 += r * r;
                t1 += l * y;
                t2 += r * y;
            }
            const double det = s11 * s22 - s12 * s12;
            a = (t1 * s22 - t2 * s12) / det;
            b = (s11 * t2 - s12 * t1) / det;
        }
        double err = 0, sig = 0;
        for (size_t i = 0; i < window; ++i) {
            const double want = a * channelAt(ref, c.channels, best + i, 0) +
                                (c.channels == 2 ? b * channelAt(ref, 2, best + i, 1) : 0.0);
            const double got = channelAt(rec, 2, start + i, out);
            err += (got - want) * (got - want);
            sig += want * want;
        }
        EXPECT_LT(std::sqrt(err / sig), 0.01) << "channel " << out << " gains " << a << ", " << b;
        EXPECT_GT(std::fabs(out == 0 || c.channels == 1 ? a : b), 0.5) << "channel " << out << " carries its sound";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, BridgeSoundTest,
    ::testing::Values(SoundCase{"sine_mono_44k", 44100, 1, "sine=frequency=1000:sample_rate=44100"},
                      SoundCase{"chirp_stereo_48k", 48000, 2,
                                "aevalsrc=0.5*sin(2*PI*(200+1500*t)*t)|0.4*sin(2*PI*440*t):s=48000"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
