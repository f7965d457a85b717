// libFuzzer harness: the MP4 segment writer over media bytes. The input is an
// avcC record (its length in the first byte) and then samples, each with a
// 16-bit big-endian word before it: the top bit marks a keyframe, the other
// fifteen give the sample's length. Samples in Annex B form go
// through the start-code conversion. The segment is finished, then the writer
// is used again and discarded.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "qiv_decoder/qiv_mp4_writer.h"

namespace {

char g_dir[] = "/tmp/mp4_writer_fuzz_XXXXXX";

// The segment file and its folder go when the process ends.
void remove_segment_dir() {
    ::unlink((std::string(g_dir) + "/seg.m4v").c_str());
    ::rmdir(g_dir);
}

const std::string& segment_path() {
    static const std::string path = [] {
        if (::mkdtemp(g_dir) == nullptr) std::abort();
        std::atexit(remove_segment_dir);
        return std::string(g_dir) + "/seg.m4v";
    }();
    return path;
}

void write_segment(const uint8_t* data, size_t size, int32_t discard) {
    if (size < 1) return;
    const size_t avcc_length = data[0];
    if (size < 1 + avcc_length) return;
    qiv_mp4_writer* w = nullptr;
    if (qiv_mp4_create(&w, segment_path().c_str(), 64, 320, 240, data + 1, static_cast<int32_t>(avcc_length)) != 0) {
        return;
    }
    size_t at = 1 + avcc_length;
    int64_t time = 0;
    while (at + 2 <= size) {
        const size_t n = (size_t{data[at] & 0x7Fu} << 8) | data[at + 1];
        const bool key = (data[at] & 0x80) != 0;
        at += 2;
        if (n > size - at) break;
        std::vector<uint8_t> sample(data + at, data + at + n);
        at += n;
        qiv_mp4_add_sample(w, sample.data(), static_cast<int32_t>(sample.size()), key ? 1 : 0, time, time + 80);
        time += 40;
    }
    qiv_mp4_finish(w, discard);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    write_segment(data, size, 0);
    write_segment(data, size, 1);
    return 0;
}
