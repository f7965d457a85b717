// libFuzzer harness: the DHT's KRPC datagram reader, with a routing table
// (no endpoint: answers are built and dropped).
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/p2p/dk.h"
#include "engine/p2p/dk_dht.h"
#include "engine/p2p/dk_rt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        dk_init();
        dk_rt_create(DK_INDEX_DHT);
        return true;
    }();
    (void)ready;
    if (size > 4096) return 0;
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    dk_dht_handle_packet(0x0100007F, 6881, buf.data(), static_cast<uint32_t>(size));
    return 0;
}
