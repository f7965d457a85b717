// libFuzzer harness: the Kad packet reader, with a routing table (no
// endpoint: answers are built and dropped), and the tag reader over the
// same bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/p2p/dk.h"
#include "engine/p2p/dk_kad.h"
#include "engine/p2p/ed2k_tag.h"
#include "engine/p2p/dk_rt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        dk_init();
        dk_rt_create(DK_INDEX_KAD);
        return true;
    }();
    (void)ready;
    if (size > 4096) return 0;
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    dk_kad_handle_packet(0x0100007F, 4672, buf.data(), static_cast<uint32_t>(size));
    ED2K_TAG_LIST tags;
    ed2k_tag_list_init(&tags);
    BYTE_CURSOR c{buf.data(), static_cast<int32_t>(size)};
    ed2k_tag_list_read_tags(&tags, &c, 255);
    ed2k_tag_list_clear(&tags, 1);
    return 0;
}
