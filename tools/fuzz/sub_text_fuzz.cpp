// libFuzzer harness: the subtitle file reader over an in-memory text (format
// detection in bytes and UTF-16, the seventeen format readers, end times,
// overlap stacking), then the time lookup over the records read.
#include <cstdint>
#include <cstring>

#include "qiv_sub/qiv_sub_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    // The first byte picks the frame rate of frame-based files (0: none).
    const float rates[] = {25.0f, 23.976f, 0.0f, 60.0f};
    const float fps = size > 0 ? rates[data[0] & 3] : 25.0f;
    subtitle_list_tag* list =
        qiv_sub_read_memory(reinterpret_cast<const char*>(data), static_cast<int64_t>(size), "fuzz.sub", fps);
    if (list == nullptr) return 0;
    for (int32_t i = 0; i < list->count && i < 64; ++i) {
        const subtitle_tag& s = list->subtitles[i];
        qiv_sub_find(list, static_cast<int32_t>(s.start));
        qiv_sub_find(list, static_cast<int32_t>(s.end) + 1);
    }
    qiv_sub_find(list, 0);
    qiv_sub_find(list, INT32_MAX);
    qiv_sub_free(list);
    return 0;
}
