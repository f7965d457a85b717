// Decoder facade: backend choice, version comparison, tuning table.
#include "qiv_decoder/qiv_dec.h"

#include <gtest/gtest.h>

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "qiv_decoder/ios_h264_dec.h"
#include "qiv_decoder/qiv_sw_dec.h"
#include "qiv_player/qiv_core.h"

namespace {

// Versions are compared part by part as numbers: "4.10" ranks above "4.9", which a plain text
// comparison would reverse. Absent parts count as 0, so "4" equals "4.0.0", and a null version
// ranks below a real one.
TEST(QivDec, CompareVersion) {
    struct Case {
        const char* a;
        const char* b;
        int32_t want;
    };
    const Case cases[] = {
        {"4.0.2", "4.1", -1}, {"4.1", "4.1.0", 0},  {"5.0", "4.1", 1},   {"4.1", "4.1", 0}, {"4.10", "4.9", 1},
        {"6.1.3", "4.1", 1},  {nullptr, "4.1", -1}, {"4.1", nullptr, 1}, {"4", "4.0.0", 0}, {"4.0.1", "4", 1},
    };
    for (const Case& c : cases) {
        // Streaming a null char pointer would put the message stream in a failed state, so nulls
        // are spelled out.
        EXPECT_EQ(qiv_dec_compare_version(c.a, c.b), c.want) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
    }
    const char* same = "x.y";
    // One pointer passed twice gives 0 even for text without digits, and so do two nulls.
    EXPECT_EQ(qiv_dec_compare_version(same, same), 0);
    EXPECT_EQ(qiv_dec_compare_version(nullptr, nullptr), 0);
}

// A stand-in hardware table: every slot distinct from the software one.
int32_t fake_kind(void*) { return QIV_DEC_KIND_HW_H264; }
// Only the address counts: the test below compares it with the selected slot and does not call it.
void fake_free_packet(AVPacket*) {}

// The selected table g_qiv_dec_ops is global, so each step here sees what the previous selection
// left and has to replace it in full, in both directions.
TEST(QivDec, SelectBackendByPlatformVersion) {
    qiv_dec_ops hw{};
    // Starting from the software functions leaves no slot null; two slots are then replaced so
    // that the selected table shows where it came from.
    qiv_sw_fill_ops(&hw);
    hw.get_kind = fake_kind;
    hw.free_packet = fake_free_packet;

    qiv_dec_register_hw_backend(&hw);
    // Registering alone must not switch: 4.0 is below the 4.1 limit, so the software table stays
    // although a hardware one is known.
    qiv_dec_select_backend_for("4.0");
    EXPECT_EQ(g_qiv_dec_ops.hardware, 0);
    EXPECT_EQ(g_qiv_dec_ops.get_kind, &qiv_sw_get_kind);

    // 4.1 is the lowest version that takes the hardware table, and 6.1.3 has a later part that
    // must not disturb the result.
    for (const char* v : {"4.1", "6.1.3"}) {
        qiv_dec_select_backend_for(v);
        EXPECT_EQ(g_qiv_dec_ops.hardware, 1) << v;
        EXPECT_EQ(g_qiv_dec_ops.get_kind, &fake_kind) << v;
        EXPECT_EQ(g_qiv_dec_ops.free_packet, &qiv_sw_free_packet) << "slot 35 stays software";
        EXPECT_EQ(g_qiv_dec_ops.filled, 0);
    }

    // Without another table the platform H.264 backend serves from 4.1 on.
    qiv_dec_register_hw_backend(nullptr);
    qiv_dec_select_backend_for("6.1.3");
    EXPECT_EQ(g_qiv_dec_ops.hardware, 1);
    EXPECT_EQ(g_qiv_dec_ops.get_kind, &qiv_hw_get_kind);
    EXPECT_EQ(g_qiv_dec_ops.decode_video, &qiv_hw_decode_video);
    EXPECT_EQ(g_qiv_dec_ops.free_packet, &qiv_sw_free_packet);
    // Even without an object the kind follows the selected backend. The platform backend answers
    // passthrough, unlike fake_kind, so the earlier registered table is really gone.
    EXPECT_EQ(qiv_dec_get_kind(nullptr), QIV_DEC_KIND_HW_PASSTHROUGH);
    // Going back below 4.1 (4.0.2 has second part 0) must undo the hardware selection.
    qiv_dec_select_backend_for("4.0.2");
    EXPECT_EQ(g_qiv_dec_ops.hardware, 0);
    EXPECT_EQ(qiv_dec_get_kind(nullptr), QIV_DEC_KIND_SOFTWARE);
}

// With the software backend the stored decoder pointer is itself the core; with a hardware backend
// the core is the first pointer inside the stored object. A null object or an empty decoder field
// gives null.
TEST(QivDec, GetCoreFollowsBackend) {
    auto obj = std::make_unique<tagDecObj>();
    qiv_dec_select_backend_for("4.0");
    EXPECT_EQ(qiv_dec_get_core(nullptr), nullptr);
    EXPECT_EQ(qiv_dec_get_core(obj.get()), nullptr);

    int core = 0;
    void* wrapper[2] = {&core, nullptr};  // a hardware object begins with the software decoder
    obj->decoder.store(wrapper);
    EXPECT_EQ(qiv_dec_get_core(obj.get()), static_cast<void*>(wrapper));

    // These are all software functions, so the different core below follows from the hardware
    // selection, not from a hardware function.
    qiv_dec_ops hw{};
    qiv_sw_fill_ops(&hw);
    qiv_dec_register_hw_backend(&hw);
    qiv_dec_select_backend_for("4.1");
    EXPECT_EQ(qiv_dec_get_core(obj.get()), static_cast<void*>(&core));
    // The selection outlives this test, so the software table is put back for whatever runs next.
    qiv_dec_register_hw_backend(nullptr);
    qiv_dec_select_backend_for("4.0");
    // wrapper is a local that ends before obj does, so its address is taken out first.
    obj->decoder.store(nullptr);
}

// One device and stream with the skip levels expected for it. Processor count and screen size are
// passed in, so the result does not depend on the machine running the test.
struct TuneCase {
    const char* what;
    int32_t cpus;
    int32_t screen;
    AVCodecID codec;
    int32_t width;
    int32_t height;
    // Compared as plain numbers with FFmpeg's AVDiscard values: 0 is the default, 8 skips
    // non-reference frames, 32 all but key frames, 48 everything.
    int lf;
    // Expected for skip_idct and for skip_frame alike.
    int idct;
};

TEST(QivDec, TuningTable) {
    const TuneCase cases[] = {
        {"640x360 H.264 single core small screen: level 1", 1, 480, AV_CODEC_ID_H264, 640, 360, 8, 8},
        {"320x240 is not tuned", 1, 480, AV_CODEC_ID_H264, 320, 240, 0, 0},
        {"1280x720 H.264 default: level 5", 4, 480, AV_CODEC_ID_H264, 1280, 720, 48, 8},
        {"1920x1080 H.264 default: level 7", 4, 480, AV_CODEC_ID_H264, 1920, 1080, 48, 32},
        {"1920x1080 H.264 on a desktop: nothing skipped", 8, 0, AV_CODEC_ID_H264, 1920, 1080, 0, 0},
        {"1280x720 H.264 on a two-processor desktop", 2, 0, AV_CODEC_ID_H264, 1280, 720, 0, 0},
        {"1920x1080 H.264 one processor without a screen: default", 1, 0, AV_CODEC_ID_H264, 1920, 1080, 48, 32},
        {"unlisted codec sets 0", 1, 480, AV_CODEC_ID_VP8, 1920, 1080, 0, 0},
        {"WMV2 level 3 default", 1, 480, AV_CODEC_ID_WMV2, 600, 624, 48, 16},
        {"RV40 level 4 default", 1, 480, AV_CODEC_ID_RV40, 800, 600, 48, 16},
        {"MPEG-4 level 2 default", 1, 480, AV_CODEC_ID_MPEG4, 640, 480, 0, 0},
    };
    for (const TuneCase& c : cases) {
        // A table once chosen stays in force for later calls, so each row needs a reset to be
        // judged by its own device.
        qiv_dec_tune_reset();
        AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
        ASSERT_NE(ctx, nullptr);
        // AVDISCARD_NONE is -16, not 0, so a field that was left alone can be told from one that
        // was tuned to 0.
        ctx->skip_loop_filter = ctx->skip_idct = ctx->skip_frame = AVDISCARD_NONE;
        qiv_dec_tune_for(c.cpus, c.screen, c.codec, c.width, c.height, ctx);
        // Only 320x240 (76,800 pixels) falls under this limit, so the zeros in its row are not
        // compared; the next smallest, 640x360, has 230,400.
        if (c.width * c.height < 168000) {
            EXPECT_EQ(ctx->skip_loop_filter, AVDISCARD_NONE) << c.what;  // untouched
        } else {
            EXPECT_EQ(ctx->skip_loop_filter, c.lf) << c.what;
            EXPECT_EQ(ctx->skip_idct, c.idct) << c.what;
            EXPECT_EQ(ctx->skip_frame, c.idct) << c.what;
        }
        avcodec_free_context(&ctx);
    }
}

TEST(QivDec, TuningTablesByDevice) {
    // One context serves the whole test and keeps the values of the previous call, which is why
    // the field is set to AVDISCARD_NONE before a call that must change nothing.
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    ASSERT_NE(ctx, nullptr);

    qiv_dec_tune_reset();
    qiv_dec_tune_for(2, 320, AV_CODEC_ID_WMV3, 1920, 1080, ctx);  // dual core: level 7
    EXPECT_EQ(ctx->skip_loop_filter, 32);
    EXPECT_EQ(ctx->skip_idct, 32);
    // Same device, table and size as the call before; only the codec differs, and with it the
    // levels.
    qiv_dec_tune_for(2, 320, AV_CODEC_ID_MPEG4, 1920, 1080, ctx);
    EXPECT_EQ(ctx->skip_loop_filter, 48);
    EXPECT_EQ(ctx->skip_frame, 8);
    // Dual-core thresholds: 213,000 pixels stay below the first one (216,000).
    ctx->skip_loop_filter = AVDISCARD_NONE;
    qiv_dec_tune_for(2, 320, AV_CODEC_ID_H264, 500, 426, ctx);
    EXPECT_EQ(ctx->skip_loop_filter, AVDISCARD_NONE);
    qiv_dec_tune_for(2, 320, AV_CODEC_ID_H264, 1280, 720, ctx);  // level 5 of 7: all 0
    EXPECT_EQ(ctx->skip_loop_filter, 0);
    EXPECT_EQ(ctx->skip_idct, 0);

    qiv_dec_tune_reset();
    // The reset above lets the 1024 screen choose a new table; without it the dual-core one would
    // still apply.
    qiv_dec_tune_for(4, 1024, AV_CODEC_ID_H264, 1280, 720, ctx);  // large screen: level 5
    EXPECT_EQ(ctx->skip_loop_filter, 48);
    EXPECT_EQ(ctx->skip_idct, 8);
    qiv_dec_tune_for(4, 1024, AV_CODEC_ID_H264, 640, 480, ctx);  // level 2
    EXPECT_EQ(ctx->skip_loop_filter, 0);

    qiv_dec_tune_reset();
    qiv_dec_tune_for(4, 640, AV_CODEC_ID_MPEG4, 1920, 1080, ctx);  // middle table: level 7
    EXPECT_EQ(ctx->skip_loop_filter, 48);
    EXPECT_EQ(ctx->skip_idct, 32);
    // The chosen table stays in force on a small screen.
    qiv_dec_tune_for(4, 320, AV_CODEC_ID_H264, 640, 360, ctx);
    EXPECT_EQ(ctx->skip_loop_filter, 0);

    // Negative sizes change nothing.
    ctx->skip_loop_filter = AVDISCARD_NONE;
    qiv_dec_tune_for(4, 320, AV_CODEC_ID_H264, -1, 1080, ctx);
    EXPECT_EQ(ctx->skip_loop_filter, AVDISCARD_NONE);
    qiv_dec_tune_reset();
    avcodec_free_context(&ctx);
}

// A desktop (no main screen, two processors or more) decodes with FFmpeg's
// threads; a phone or a single processor with one thread.
TEST(QivDec, ThreadsWhereTheTuningAllowsThem) {
    // 0 leaves the thread count to FFmpeg, 1 keeps decoding on one thread. Two processors are the
    // least that count as a desktop, and {4, 1024} shows that a screen rules threads out however
    // many processors there are.
    const struct {
        int32_t cpus;
        int32_t screen;
        int32_t threads;
    } cases[] = {{8, 0, 0}, {2, 0, 0}, {1, 0, 1}, {4, 1024, 1}, {2, 480, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(qiv_dec_threads_for(c.cpus, c.screen), c.threads) << c.cpus << " " << c.screen;
}

}  // namespace
