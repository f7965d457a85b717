// libFuzzer harness: what eD2k servers and the eMule hub send: a server.met
// image (emule_server_read_met_data), a server packet as the TCP connection
// reads it (emule_server_dispatch), a UDP server answer
// (emule_server_on_udp_answer), an eMule hub answer (emule_parse_hub_answer)
// and a NAT-traversal datagram (nat_on_udp, no stream open). The first byte
// picks the reader.
#include <cstdint>
#include <vector>

#include "engine/p2p/emule_module.h"
#include "engine/p2p/emule_nat.h"
#include "engine/p2p/emule_pool.h"
#include "engine/p2p/emule_server.h"
#include "engine/runtime/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = settings_init() == 0 && emule_pools_create() == 0 && nat_registry_init() == 0;
    if (!ready || size < 1 || size > 65536) return 0;
    std::vector<char> copy(data + 1, data + size);
    const auto n = static_cast<uint32_t>(copy.size());
    switch (data[0] % 5) {
        case 0:
            emule_server_read_met_data(copy.data(), n);
            break;
        case 1:
            emule_server_dispatch(copy.data(), n);
            break;
        case 2: {
            // Answers count from a listed server's UDP port: 127.0.0.1:4661 is listed first.
            static const char kOneServer[] = {'\xE0', 1, 0, 0, 0, 127, 0, 0, 1, '\x35', '\x12', 0, 0, 0, 0};
            emule_server_read_met_data(kOneServer, sizeof(kOneServer));
            emule_server_on_udp_answer(copy.data(), n, 0x0100007F, 4665);
            break;
        }
        case 4:
            copy.insert(copy.begin(), static_cast<char>(NAT_PROTOCOL));
            nat_on_udp(copy.data(), n + 1, 0x0100007F, 2004);
            break;
        default: {
            EMULE_HUB_ANSWER answer;
            emule_parse_hub_answer(copy.data(), n, &answer);
            break;
        }
    }
    return 0;
}
