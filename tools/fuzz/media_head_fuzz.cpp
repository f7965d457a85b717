// libFuzzer harness: the media head parsers (RealMedia, ASF, FLV and the
// default) over the same bytes, and the FLV metadata walk over all of them.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "engine/manager/media_head.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    settings_init();
    range_module_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const uint32_t len = static_cast<uint32_t>(size);
    for (uint32_t type : {MEDIA_TYPE_RM, MEDIA_TYPE_ASF, MEDIA_TYPE_FLV, MEDIA_TYPE_OTHER}) {
        RANGE_LIST ranges;
        range_list_init(&ranges);
        uint32_t rate = 0;
        vod_parse_media_head(data, len, uint64_t(len) * 3 + 1, type, &ranges, &rate, nullptr);
        range_list_clear(&ranges);
    }
    FLV_METADATA md;
    flv_parse_metadata(data, len, &md);
    return 0;
}
