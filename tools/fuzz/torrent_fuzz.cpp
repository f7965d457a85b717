// libFuzzer harness: torrent summary reader (input written to a temp file).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/p2p/ozr_torrent.h"

static std::string g_path;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ozr_torrent_module_init();
    g_path = "/tmp/torrent_fuzz_" + std::to_string(getpid()) + ".torrent";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 18) return 0;
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    for (uint32_t mode = 1; mode <= 5; mode += 2) {
        OZR_TORRENT_INFO* info = nullptr;
        if (ozr_torrent_parse_file(g_path.c_str(), mode, &info) == 0) ozr_torrent_free_info(info);
    }
    return 0;
}
