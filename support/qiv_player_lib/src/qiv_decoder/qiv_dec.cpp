// Decoder facade and tuning table.
#include "qiv_decoder/qiv_dec.h"

#include <array>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "platform/log.h"

#include "qiv_decoder/ios_h264_dec.h"
#include "qiv_decoder/qiv_sw_dec.h"
#include "qiv_player/qiv_platform.h"
#include "qiv_player/qiv_core.h"

qiv_dec_ops g_qiv_dec_ops{};

namespace {

const qiv_dec_ops* g_hw_ops = nullptr;

// ------------------------------------------------------------- tuning --

constexpr int kLevels = 7;
constexpr int kRows = 8;  // RV30, RV40, WMV1, WMV2, WMV3, VC1, MPEG-4 part 2, H.264

struct TuneRow {
    std::array<int8_t, kLevels> loop_filter;
    std::array<int8_t, kLevels> idct_frame;
};
using TuneTable = std::array<TuneRow, kRows>;
using Thresholds = std::array<int32_t, kLevels>;

constexpr AVCodecID kTuneCodecs[kRows] = {
    AV_CODEC_ID_RV30, AV_CODEC_ID_RV40, AV_CODEC_ID_WMV1,  AV_CODEC_ID_WMV2,
    AV_CODEC_ID_WMV3, AV_CODEC_ID_VC1,  AV_CODEC_ID_MPEG4, AV_CODEC_ID_H264,
};

constexpr Thresholds kDefaultThresholds = {168000, 307200, 374400, 480000, 921600, 1296000, 2073600};
constexpr Thresholds kDualThresholds = {216000, 307200, 403200, 480000, 921600, 1296000, 2073600};

constexpr TuneRow kWmvDefault = {{0, 16, 48, 32, 32, 32, 32}, {0, 16, 16, 32, 32, 32, 32}};
constexpr TuneTable kDefaultTable = {{
    {{48, 48, 48, 48, 48, 48, 48}, {0, 8, 8, 8, 8, 32, 32}},    // RV30
    {{48, 48, 48, 48, 48, 48, 48}, {8, 8, 8, 16, 16, 32, 32}},  // RV40
    kWmvDefault,
    kWmvDefault,
    kWmvDefault,                                                 // WMV1, WMV2, WMV3
    {{0, 16, 16, 32, 32, 32, 32}, {0, 16, 16, 32, 32, 32, 32}},  // VC1
    {{0, 0, 48, 48, 48, 48, 48}, {0, 0, 0, 16, 16, 32, 32}},     // MPEG-4 part 2
    {{8, 8, 8, 8, 48, 48, 48}, {8, 8, 8, 8, 8, 32, 32}},         // H.264
}};

constexpr TuneRow kWmvLarge = {{0, 16, 16, 32, 32, 32, 32}, {0, 16, 16, 32, 32, 32, 32}};
constexpr TuneTable kLargeTable = {{
    {{48, 48, 48, 48, 48, 48, 48}, {0, 8, 8, 8, 8, 32, 32}},  // RV30
    {{48, 48, 48, 48, 48, 48, 48}, {8, 8, 8, 8, 8, 32, 32}},  // RV40
    kWmvLarge,
    kWmvLarge,
    kWmvLarge,
    kWmvLarge,                                              // WMV1, WMV2, WMV3, VC1
    {{0, 0, 48, 48, 48, 48, 48}, {0, 0, 0, 8, 8, 32, 32}},  // MPEG-4 part 2
    {{0, 0, 0, 48, 48, 48, 48}, {0, 0, 0, 8, 8, 32, 32}},   // H.264
}};

constexpr TuneRow top(int8_t lf, int8_t idct) { return {{0, 0, 0, 0, 0, 0, lf}, {0, 0, 0, 0, 0, 0, idct}}; }
constexpr TuneTable kMiddleTable = {{
    top(48, 0),
    top(48, 0),
    top(32, 32),
    top(32, 32),
    top(32, 32),
    top(32, 32),
    top(48, 32),
    top(48, 32),
}};
constexpr TuneTable kDualTable = {{
    top(48, 0),
    top(48, 0),
    top(32, 32),
    top(32, 32),
    top(32, 32),
    top(32, 32),
    top(48, 8),
    top(48, 32),
}};

// A desktop keeps up with every size the table knows: nothing is skipped.
constexpr TuneTable kDesktopTable = {};

Thresholds g_thresholds = kDefaultThresholds;
TuneTable g_table = kDefaultTable;

// A machine without a main screen (the Linux default) and with more than
// one processor is a desktop.
bool is_desktop(int32_t cpu_count, int32_t screen_long_side) { return screen_long_side <= 0 && cpu_count >= 2; }

}  // namespace

// -------------------------------------------------------- FFmpeg's log --

namespace {

int32_t our_level_of(int av_level) {
    if (av_level <= AV_LOG_ERROR) return LOG_LEVEL_ERROR;
    if (av_level <= AV_LOG_WARNING) return LOG_LEVEL_WARN;
    if (av_level <= AV_LOG_INFO) return LOG_LEVEL_INFO;
    return LOG_LEVEL_DEBUG;
}

// FFmpeg's messages go to the log (module "ffmpeg"), one line each.
void ffmpeg_log(void* avcl, int level, const char* format, va_list args) {
    const int32_t ours = our_level_of(level);
    if (!log_enabled(ours)) return;
    thread_local int print_prefix = 1;
    char line[1024];
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(avcl, level, format, copy, line, sizeof line, &print_prefix);
    va_end(copy);
    size_t n = strnlen(line, sizeof line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    if (n > 0) log_write(ours, "ffmpeg", "%s", line);
}

}  // namespace

int32_t qiv_dec_ffmpeg_log_level(int32_t level) {
    switch (level) {
        case LOG_LEVEL_ERROR:
            return AV_LOG_ERROR;
        case LOG_LEVEL_WARN:
            return AV_LOG_WARNING;
        case LOG_LEVEL_INFO:
            return AV_LOG_INFO;
        case LOG_LEVEL_DEBUG:
            return AV_LOG_DEBUG;
        default:
            return AV_LOG_QUIET;
    }
}

void qiv_dec_log_setup() {
    av_log_set_callback(ffmpeg_log);
    av_log_set_level(qiv_dec_ffmpeg_log_level(log_get_level()));
}

// --------------------------------------------------------- versions --

int32_t qiv_dec_compare_version(const char* a, const char* b) {
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    const char* pa = a;
    const char* pb = b;
    while (*pa != '\0' || *pb != '\0') {
        long va = 0;
        long vb = 0;
        if (*pa != '\0') {
            va = std::strtol(pa, nullptr, 10);
            const char* dot = std::strchr(pa, '.');
            pa = dot ? dot + 1 : pa + std::strlen(pa);
        }
        if (*pb != '\0') {
            vb = std::strtol(pb, nullptr, 10);
            const char* dot = std::strchr(pb, '.');
            pb = dot ? dot + 1 : pb + std::strlen(pb);
        }
        if (va != vb) return va > vb ? 1 : -1;
    }
    return 0;
}

// ---------------------------------------------------------- backend --

void qiv_dec_register_hw_backend(const qiv_dec_ops* hw) { g_hw_ops = hw; }

namespace {
// The hardware table: the platform H.264 backend's, unless another was registered.
const qiv_dec_ops& hw_table() {
    static const qiv_dec_ops platform = [] {
        qiv_dec_ops o{};
        qiv_hw_fill_ops(&o);
        return o;
    }();
    return g_hw_ops != nullptr ? *g_hw_ops : platform;
}
}  // namespace

void qiv_dec_select_backend_for(const char* version) {
    g_qiv_dec_ops = qiv_dec_ops{};
    qiv_dec_ops sw{};
    qiv_sw_fill_ops(&sw);
    if (qiv_dec_compare_version(version, "4.1") >= 0) {
        g_qiv_dec_ops = hw_table();
        g_qiv_dec_ops.free_packet = sw.free_packet;  // slot 35 is always the software one
        g_qiv_dec_ops.hardware = 1;
    } else {
        g_qiv_dec_ops = sw;
        g_qiv_dec_ops.hardware = 0;
    }
    g_qiv_dec_ops.filled = 0;
}

void qiv_dec_select_backend() { qiv_dec_select_backend_for(qiv_system_version()); }

int32_t qiv_dec_init(const tagMediaIO* io) {
    if (g_qiv_dec_ops.filled == 0) qiv_dec_select_backend();
    return g_qiv_dec_ops.init ? g_qiv_dec_ops.init(io) : 0;
}

void* qiv_dec_get_core(tagDecObj* instance) {
    if (instance == nullptr) return nullptr;
    void* dec = instance->decoder.load(std::memory_order_acquire);
    if (dec == nullptr) return nullptr;
    if (g_qiv_dec_ops.hardware != 0) {
        // The hardware backend's object begins with the wrapped software decoder.
        return *static_cast<void**>(dec);
    }
    return dec;
}

// ----------------------------------------------------------- tuning --

void qiv_dec_tune_reset() {
    g_thresholds = kDefaultThresholds;
    g_table = kDefaultTable;
}

void qiv_dec_tune_for(int32_t cpu_count, int32_t screen_long_side, int32_t codec_id, int32_t width, int32_t height,
                      AVCodecContext* ctx) {
    if (is_desktop(cpu_count, screen_long_side)) {
        g_thresholds = kDefaultThresholds;
        g_table = kDesktopTable;
    } else if (cpu_count == 2) {
        g_thresholds = kDualThresholds;
        g_table = kDualTable;
    } else if (screen_long_side >= 1024) {
        g_table = kLargeTable;
    } else if (screen_long_side >= 640) {
        g_table = kMiddleTable;
    }
    if (ctx == nullptr || width < 0 || height < 0) return;
    const int64_t pixels = static_cast<int64_t>(width) * height;
    int level = 0;
    for (int32_t threshold : g_thresholds) {
        if (pixels >= threshold) ++level;
    }
    if (level == 0) return;
    int lf = 0;
    int idct = 0;
    for (int row = 0; row < kRows; ++row) {
        if (kTuneCodecs[row] == codec_id) {
            lf = g_table[row].loop_filter[level - 1];
            idct = g_table[row].idct_frame[level - 1];
            break;
        }
    }
    ctx->skip_loop_filter = static_cast<AVDiscard>(lf);
    ctx->skip_idct = static_cast<AVDiscard>(idct);
    ctx->skip_frame = static_cast<AVDiscard>(idct);
}

void qiv_dec_tune(int32_t codec_id, int32_t width, int32_t height, AVCodecContext* ctx) {
    qiv_dec_tune_for(qiv_cpu_count(), qiv_screen_long_side(), codec_id, width, height, ctx);
}

int32_t qiv_dec_threads_for(int32_t cpu_count, int32_t screen_long_side) {
    return is_desktop(cpu_count, screen_long_side) ? 0 : 1;
}

int32_t qiv_dec_threads() { return qiv_dec_threads_for(qiv_cpu_count(), qiv_screen_long_side()); }

int32_t qiv_dec_drops_late_for(int32_t cpu_count, int32_t screen_long_side) {
    return is_desktop(cpu_count, screen_long_side) ? 0 : 1;
}

int32_t qiv_dec_drops_late() { return qiv_dec_drops_late_for(qiv_cpu_count(), qiv_screen_long_side()); }

// --------------------------------------------------------- wrappers --

namespace {
// The table, filled with the software backend when nothing filled it yet.
const qiv_dec_ops& ops() {
    if (g_qiv_dec_ops.init == nullptr) qiv_dec_select_backend();
    return g_qiv_dec_ops;
}
}  // namespace

void qiv_dec_uninit() {
    if (ops().uninit) ops().uninit();
}
void* qiv_dec_create(int32_t kind, const char* url, tagDecObj* owner) {
    return ops().create ? ops().create(kind, url, owner) : nullptr;
}
void qiv_dec_destroy(void* dec) {
    if (ops().destroy) ops().destroy(dec);
}
int32_t qiv_dec_get_kind(void* dec) { return ops().get_kind(dec); }
void qiv_dec_close(void* dec) { ops().close(dec); }
int32_t qiv_dec_get_output_format(void* dec) { return ops().get_output_format(dec); }
void qiv_dec_set_output_format(void* dec, int32_t type) { ops().set_output_format(dec, type); }
int32_t qiv_dec_open_input(void* dec, int32_t a, int32_t b) { return ops().open_input(dec, a, b); }
int32_t qiv_dec_get_video_codec(void* dec) { return ops().get_video_codec(dec); }
int32_t qiv_dec_get_audio_codec(void* dec) { return ops().get_audio_codec(dec); }
int32_t qiv_dec_get_bit_rate(void* dec) { return ops().get_bit_rate(dec); }
int64_t qiv_dec_get_file_size(void* dec) { return ops().get_file_size(dec); }
int32_t qiv_dec_get_width(void* dec) { return ops().get_width(dec); }
int32_t qiv_dec_get_height(void* dec) { return ops().get_height(dec); }
int32_t qiv_dec_get_sample_rate(void* dec) { return ops().get_sample_rate(dec); }
int32_t qiv_dec_get_channels(void* dec) { return ops().get_channels(dec); }
int64_t qiv_dec_get_duration(void* dec) { return ops().get_duration(dec); }
void qiv_dec_get_stream_indices(void* dec, int32_t* video, int32_t* audio, int32_t* subtitle) {
    ops().get_stream_indices(dec, video, audio, subtitle);
}
int64_t qiv_dec_seek(void* dec, int64_t seconds) { return ops().seek(dec, seconds); }
int64_t qiv_dec_time_of_position(void* dec, int64_t position) { return ops().time_of_position(dec, position); }
void qiv_dec_set_buffering_enter_hook(void* dec, qiv_buffering_enter_fn fn, void* context) {
    ops().set_buffering_enter_hook(dec, fn, context);
}
void qiv_dec_set_buffering_leave_hook(void* dec, qiv_buffering_leave_fn fn, void* argument) {
    ops().set_buffering_leave_hook(dec, fn, argument);
}
int32_t qiv_dec_get_buffered_percent(void* dec) { return ops().get_buffered_percent(dec); }
qiv_picture* qiv_dec_decode_video(void* dec, AVPacket* packet, qiv_frame_buffer_fn provider, tagDecObj* instance) {
    return ops().decode_video(dec, packet, provider, instance);
}
qiv_sound_chunk* qiv_dec_decode_audio(void* dec, AVPacket* packet) { return ops().decode_audio(dec, packet); }
int32_t qiv_dec_read_packet(void* dec, qiv_queue* video, qiv_queue* audio, qiv_queue* subtitle) {
    return ops().read_packet(dec, video, audio, subtitle);
}
void qiv_dec_free_packet(AVPacket* packet) {
    if (ops().free_packet) {
        ops().free_packet(packet);
    } else {
        qiv_sw_free_packet(packet);
    }
}
void qiv_dec_packet_time(void* dec, AVPacket* packet, int64_t* microseconds) {
    ops().packet_time(dec, packet, microseconds);
}
int32_t qiv_dec_control(void* dec, int32_t command, intptr_t argument) { return ops().control(dec, command, argument); }
int32_t qiv_dec_get_frame_layout(void* dec, int32_t which, qiv_frame_layout* layout) {
    return ops().get_frame_layout(dec, which, layout);
}
int32_t qiv_dec_get_input_kind(void* dec) { return ops().get_input_kind(dec); }
