// libFuzzer harness: the magnet link reader of a BitTorrent task (info hash
// in hex or base32, percent-decoded tracker URLs).
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/p2p/bt_magnet.h"
#include "engine/runtime/list.h"
#include "engine/runtime/mem_allocator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    std::vector<char> copy(data, data + size);
    uint8_t hash[20];
    LIST trackers;
    list_init(&trackers);
    bt_magnet_parse(copy.data(), static_cast<uint32_t>(size), hash, &trackers);
    while (list_size(&trackers) > 0) {
        void* s = nullptr;
        list_pop(&trackers, &s);
        if (s != nullptr && std::strlen(static_cast<char*>(s)) >= 1024) __builtin_trap();
        pw_free(s);
    }
    return 0;
}
