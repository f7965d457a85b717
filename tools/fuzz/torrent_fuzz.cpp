// libFuzzer harness: torrent summary reader, from memory.
#include <cstddef>
#include <cstdint>

#include "engine/p2p/ozr_torrent.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ozr_torrent_module_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 18) return 0;
    for (uint32_t mode = 1; mode <= 5; mode += 2) {
        OZR_TORRENT_INFO* info = nullptr;
        if (ozr_torrent_parse_buffer(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), mode, &info) ==
            0) {
            ozr_torrent_free_info(info);
        }
    }
    return 0;
}
