// libFuzzer harness: hub reply envelope and decoders (shub, phub, peer
// tracker, BitTorrent hub, 1006) over an in-memory reply, plain and after
// deciphering, with a walk over every decoded record.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/kernel/hub_command_codec.h"

static void decode_all(const char* p, uint32_t len) {
    RES_QUERY_SHUB_REPLY shub;
    if (res_query_decode_shub_reply(p, len, &shub) == 0) {
        uint32_t off = 0;
        RES_QUERY_SERVER_RES res;
        while (res_query_shub_next_res(&shub, &off, &res) == 0) {
        }
    }
    res_query_free_shub_reply(&shub);
    RES_QUERY_PHUB_REPLY phub;
    if (res_query_decode_phub_reply(p, len, &phub) == 0) {
        uint32_t off = 0;
        RES_QUERY_PEER peer;
        while (res_query_phub_next_peer(&phub, &off, &peer) == 0) {
        }
    }
    RES_QUERY_TRACKER_REPLY tracker;
    if (res_query_decode_tracker_reply(p, len, &tracker) == 0) {
        RES_QUERY_PEER peer;
        for (uint32_t i = 0; i < tracker.peer_count; ++i) res_query_tracker_peer(&tracker, i, &peer);
    }
    RES_QUERY_BT_HUB_REPLY bt;
    res_query_decode_bt_hub_reply(p, len, &bt);
    res_query_decode_1006_reply(p, len);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    // Exactly as long as the data, so that a read past the end is caught.
    std::vector<char> plain(data, data + size);
    decode_all(plain.data(), static_cast<uint32_t>(plain.size()));
    std::vector<char> enveloped(data, data + size);
    uint32_t len = static_cast<uint32_t>(enveloped.size());
    if (res_query_decrypt(enveloped.data(), &len) == 0 && len <= enveloped.size()) {
        std::vector<char> deciphered(enveloped.begin(), enveloped.begin() + len);
        decode_all(deciphered.data(), len);
    }
    return 0;
}
