// libFuzzer harness: eD2k tag lists (u32 count as hellos and server.met
// carry them), written back after a successful read.
#include <cstdint>
#include <vector>

#include "engine/p2p/ed2k_tag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::vector<char> bytes(data, data + size);
    ED2K_TAG_LIST list;
    ed2k_tag_list_init(&list);
    BYTE_CURSOR c{bytes.data(), static_cast<int32_t>(bytes.size())};
    if (ed2k_tag_list_read(&list, &c) == 0) {
        std::vector<char> out(ed2k_tag_list_size(&list) + 4);
        BYTE_CURSOR w{out.data(), static_cast<int32_t>(out.size())};
        ed2k_tag_list_write(&list, &w);
    }
    ed2k_tag_list_clear(&list, 1);
    return 0;
}
