// "http://" input through the stream layer's hooks, and the FLV keyframe table.
#include "qiv_decoder/qiv_ff_demux.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <new>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
}

#include "platform/log.h"
#include "qiv_player/qiv_platform.h"

namespace {

// Feeds FFmpeg's demultiplexer from callbacks instead of its own HTTP protocol, and finds FLV
// keyframes by parsing the file's metadata. Opening an input wraps the open hook's handle in a
// HookedInput, which FFmpeg hands back to hooked_read and hooked_seek as their opaque pointer. The
// hooks are library-wide and read without a lock, so install them before opening an input and keep
// them until it is closed. A counter under a mutex carries news of data to a waiting read. The FLV
// half builds two parallel arrays, times and positions, which the table seek then walks.
ff_http_hooks g_hooks{};
std::atomic<int32_t> g_flv_seek_mode{1};

constexpr int kIoBufferSize = 32768;
constexpr int32_t kMaxKeyframes = 32768;
// A "try again" answer is retried when the stream layer tells of new data
// (ff_http_data_arrived), at least every 20 ms, for at most 100 ms; then the
// read answers FFmpeg's try-again error. The stream answers it while a seek
// holds its reads, and the seek is made by the thread that reads: waiting
// longer would only hold the seek up.
constexpr int64_t kRetryLookUs = 20000;
constexpr int64_t kRetryLimitUs = 100000;

std::mutex g_data_lock;
std::condition_variable g_data_cv;
uint64_t g_data_count = 0;  // notices of new data so far

// Taken before the read hook is asked, so that wait_for_data can tell whether a notice came in
// between.
uint64_t data_count() {
    std::lock_guard<std::mutex> g(g_data_lock);
    return g_data_count;
}

// Waits until a notice after `seen` or the time-out.
void wait_for_data(uint64_t seen) {
    std::unique_lock<std::mutex> g(g_data_lock);
    // The predicate compares with the count taken before the read, so a notice that came between
    // the failed read and this wait ends it at once, and a spurious wake-up goes back to waiting.
    g_data_cv.wait_for(g, std::chrono::microseconds(kRetryLookUs), [seen] { return g_data_count != seen; });
}

struct HookedInput {
    qiv_stream* handle;
    // Kept here because SEEK_CUR offsets are resolved against it; the seek hook takes absolute
    // positions.
    int64_t position;
    AVIOContext* pb;
};

int hooked_read(void* opaque, uint8_t* buf, int size) {
    auto* in = static_cast<HookedInput*>(opaque);
    if (g_hooks.read == nullptr) return AVERROR_EOF;
    const int64_t start = qiv_time_us();
    for (;;) {
        const uint64_t seen = data_count();
        const int32_t n = g_hooks.read(buf, size, in->handle);
        if (n >= 1) {
            in->position += n;
            return n;
        }
        if (n != -2) return AVERROR_EOF;  // -1: the stream stopped; 0 and others: its end
        // The limit is tested only after a failed try, so the hook is asked at least once. Without
        // notices the tries come about 20 ms apart, and the first one to fail past 100 ms gives
        // up.
        if (qiv_time_us() - start > kRetryLimitUs) return AVERROR(EAGAIN);
        wait_for_data(seen);
    }
}

int64_t hooked_seek(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<HookedInput*>(opaque);
    if (g_hooks.size == nullptr || g_hooks.seek == nullptr) return -1;
    // AVSEEK_SIZE is a question, not a move: the position stays as it is.
    if (whence & AVSEEK_SIZE) return g_hooks.size(in->handle);
    int64_t target;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_CUR:
            target = in->position + offset;
            break;
        case SEEK_END:
            target = g_hooks.size(in->handle) + offset;
            break;
        case SEEK_SET:
            target = offset;
            break;
        default:
            return -1;
    }
    in->position = target;
    if (in->pb != nullptr) in->pb->error = 0;  // a try-again answer before the seek is over
    // The hook takes the position in two halves: 0x100000005 goes out as low 5 and high 1.
    const int64_t result = g_hooks.seek(static_cast<uint32_t>(target & 0xffffffffu),
                                        static_cast<uint32_t>(static_cast<uint64_t>(target) >> 32), in->handle);
    // The hook's answer, not the requested target, becomes the position, so later SEEK_CUR offsets
    // count from where the stream reports to be.
    in->position = result;
    return result;
}

// Reads the AMF strict array that follows the property `name` in `body`.
int32_t read_amf_array(const uint8_t* body, size_t size, const char* name, std::vector<double>* out) {
    const size_t len = std::strlen(name);
    // For "times" this looks for 00 05, the five letters, the marker 10 and a 32-bit count. The 5
    // in the bound is that marker and count, so both can be read without a further check.
    for (size_t i = 0; i + 2 + len + 5 <= size; ++i) {
        if (AV_RB16(body + i) != len || std::memcmp(body + i + 2, name, len) != 0) continue;
        size_t p = i + 2 + len;
        if (body[p] != 10) continue;  // strict array
        const uint32_t count = AV_RB32(body + p + 1);
        p += 5;
        out->clear();
        // Each element takes 9 bytes, a type byte (0 for a number) and a big-endian double. The
        // declared count is not relied on: the loop also ends where the body does.
        for (uint32_t k = 0; k < count && p + 9 <= size; ++k, p += 9) {
            if (out->size() >= static_cast<size_t>(kMaxKeyframes)) continue;  // further elements skipped
            if (body[p] != 0) break;                                          // not a number
            out->push_back(av_int2double(AV_RB64(body + p + 1)));
        }
        return static_cast<int32_t>(out->size());
    }
    return 0;
}

}  // namespace

void ff_http_data_arrived() {
    {
        // The count changes under the lock, so a reader cannot miss it between testing the
        // predicate and going to sleep.
        std::lock_guard<std::mutex> g(g_data_lock);
        ++g_data_count;
    }
    g_data_cv.notify_all();
}

void ff_http_set_io_hooks(ff_http_hooks* table, ff_http_open_fn open, ff_http_close_fn close, ff_http_read_fn read,
                          ff_http_size_fn size, ff_http_seek_fn seek) {
    g_hooks = ff_http_hooks{open, close, read, size, seek};
    if (table != nullptr) *table = g_hooks;
}

int32_t ff_http_hooked(const char* url) {
    return (g_hooks.open != nullptr && url != nullptr && strncasecmp(url, "http://", 7) == 0) ? 1 : 0;
}

AVIOContext* ff_http_open_input(const char* url, void** state) {
    *state = nullptr;
    if (g_hooks.open == nullptr) return nullptr;
    auto* in = static_cast<HookedInput*>(av_mallocz(sizeof(HookedInput)));
    if (in == nullptr) return nullptr;
    in->handle = g_hooks.open(url);
    if (in->handle == nullptr) {
        av_free(in);
        return nullptr;
    }
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (buffer != nullptr) {
        in->pb = avio_alloc_context(buffer, kIoBufferSize, 0, in, hooked_read, nullptr, hooked_seek);
    }
    // Covers a missing buffer as well as a missing context, since pb is still zero from av_mallocz
    // in both cases. The stream handle was opened before, so it is closed here too.
    if (in->pb == nullptr) {
        av_free(buffer);
        if (g_hooks.close) g_hooks.close(in->handle);
        av_free(in);
        return nullptr;
    }
    *state = in;
    return in->pb;
}

void ff_http_close_input(void* state) {
    auto* in = static_cast<HookedInput*>(state);
    if (in == nullptr) return;
    if (in->pb != nullptr) {
        // The buffer is freed through the context because FFmpeg may have replaced the one it was
        // given, and before the context because avio_context_free leaves it alone.
        av_freep(&in->pb->buffer);
        avio_context_free(&in->pb);
    }
    if (in->handle != nullptr && g_hooks.close != nullptr) g_hooks.close(in->handle);
    av_free(in);
}

void ff_flv_set_seek_mode(int32_t mode) { g_flv_seek_mode.store(mode, std::memory_order_release); }
int32_t ff_flv_get_seek_mode() { return g_flv_seek_mode.load(std::memory_order_acquire); }

int32_t ff_flv_keyframes_from_script(const uint8_t* body, size_t size, double** times, double** positions) {
    *times = nullptr;
    *positions = nullptr;
    if (body == nullptr) return 0;
    std::vector<double> fp;
    std::vector<double> tm;
    try {
        const int32_t nfp = read_amf_array(body, size, "filepositions", &fp);
        const int32_t nt = read_amf_array(body, size, "times", &tm);
        const int32_t count = std::min(nfp, nt);
        if (count <= 0) return 0;
        *times = static_cast<double*>(av_malloc_array(count, sizeof(double)));
        *positions = static_cast<double*>(av_malloc_array(count, sizeof(double)));
        if (*times == nullptr || *positions == nullptr) {
            av_freep(times);
            av_freep(positions);
            return 0;
        }
        std::copy(tm.begin(), tm.begin() + count, *times);
        std::copy(fp.begin(), fp.begin() + count, *positions);
        return count;
    } catch (const std::bad_alloc&) {
        // Only the vectors throw, and they are filled before the arrays are allocated, so both
        // outputs are still NULL here.
        return 0;
    }
}

int32_t ff_flv_read_keyframes(AVIOContext* pb, double** times, double** positions) {
    *times = nullptr;
    *positions = nullptr;
    if (pb == nullptr || !(pb->seekable & AVIO_SEEKABLE_NORMAL)) return 0;
    const int64_t saved = avio_tell(pb);
    int32_t count = 0;
    uint8_t head[9];
    if (avio_seek(pb, 0, SEEK_SET) == 0 && avio_read(pb, head, 9) == 9 && std::memcmp(head, "FLV", 3) == 0) {
        // The header's data offset leads to the first "previous tag size" field, so each step
        // reads those 4 bytes and the 11-byte tag header together.
        int64_t pos = AV_RB32(head + 5);
        // Look at the first few tags for the script-data tag.
        for (int tag = 0; tag < 8; ++tag) {
            uint8_t th[15];  // previous tag size + tag header
            if (avio_seek(pb, pos, SEEK_SET) != pos || avio_read(pb, th, 15) != 15) break;
            const int type = th[4] & 0x1f;
            const uint32_t size = AV_RB24(th + 5);
            if (type == 18) {
                if (size < 19 || size > (16u << 20)) break;
                std::vector<uint8_t> body(size);
                if (avio_read(pb, body.data(), static_cast<int>(size)) != static_cast<int>(size)) break;
                count = ff_flv_keyframes_from_script(body.data(), body.size(), times, positions);
                break;
            }
            pos += 15 + size;
        }
    }
    avio_seek(pb, saved, SEEK_SET);
    LOG_DEBUG("qiv_ff", "FLV keyframe table: %d entries", count);
    return count;
}

int64_t ff_flv_table_seek(AVFormatContext* fmt, const double* times, const double* positions, int32_t count,
                          int64_t timestamp_ms) {
    if (fmt == nullptr || fmt->pb == nullptr) return -1;
    if (timestamp_ms < 0 || times == nullptr || positions == nullptr || count <= 0) return 0;
    int32_t i = 0;
    // With times 0, 2 and 4 s, 3000 ms picks entry 1 (2 s). A time at or before the first entry
    // keeps entry 0, and one past the last keeps count - 1.
    if (static_cast<double>(timestamp_ms) > times[0] * 1000.0) {
        i = count - 1;
        for (int32_t k = 0; k + 1 < count; ++k) {
            if (times[k] * 1000.0 <= static_cast<double>(timestamp_ms) &&
                times[k + 1] * 1000.0 > static_cast<double>(timestamp_ms)) {
                i = k;
                break;
            }
        }
    }
    avformat_flush(fmt);
    return avio_seek(fmt->pb, static_cast<int64_t>(positions[i]), SEEK_SET);
}
