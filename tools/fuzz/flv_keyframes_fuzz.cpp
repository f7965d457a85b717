// libFuzzer harness: the FLV keyframe table, read from an FLV input in memory
// (header, the first tags, the script-data tag) and from a script tag's body.
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include "qiv_decoder/qiv_ff_demux.h"

namespace {

// Cursor over the input bytes, shared by the two AVIO callbacks: read_packet copies from at and
// advances it, seek moves it. The bytes are borrowed, so they must outlive the AVIOContext.
struct Input {
    const uint8_t* data;
    int64_t size;
    int64_t at;
};

int read_packet(void* opaque, uint8_t* buf, int size) {
    auto* in = static_cast<Input*>(opaque);
    const int64_t left = in->size - in->at;
    if (left <= 0) return AVERROR_EOF;
    const int n = left < size ? static_cast<int>(left) : size;
    std::memcpy(buf, in->data + in->at, static_cast<size_t>(n));
    in->at += n;
    return n;
}

// AVSEEK_SIZE asks for the length and leaves the cursor alone; AVSEEK_FORCE is masked off before
// whence is compared. With size 100, SEEK_END and offset -10 give 90. A target past the end is
// accepted, and the next read then returns AVERROR_EOF.
int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<Input*>(opaque);
    if (whence & AVSEEK_SIZE) return in->size;
    int64_t to = offset;
    if ((whence & ~AVSEEK_FORCE) == SEEK_CUR) to = in->at + offset;
    if ((whence & ~AVSEEK_FORCE) == SEEK_END) to = in->size + offset;
    if (to < 0) return -1;
    in->at = to;
    return to;
}

void read_table(const uint8_t* data, size_t size) {
    Input in{data, static_cast<int64_t>(size), 0};
    auto* buffer = static_cast<uint8_t*>(av_malloc(4096));
    if (buffer == nullptr) return;
    AVIOContext* pb = avio_alloc_context(buffer, 4096, 0, &in, read_packet, nullptr, seek);
    if (pb == nullptr) {
        av_free(buffer);
        return;
    }
    double* times = nullptr;
    double* positions = nullptr;
    ff_flv_read_keyframes(pb, &times, &positions);
    av_freep(&times);
    av_freep(&positions);
    // Freed through pb because libavformat may have replaced the buffer allocated above, and
    // before the context because avio_context_free does not release it.
    av_freep(&pb->buffer);
    avio_context_free(&pb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    read_table(data, size);
    double* times = nullptr;
    double* positions = nullptr;
    ff_flv_keyframes_from_script(data, size, &times, &positions);
    av_freep(&times);
    av_freep(&positions);
    return 0;
}
