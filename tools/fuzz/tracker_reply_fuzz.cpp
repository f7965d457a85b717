// libFuzzer harness: a BitTorrent tracker's announce reply as the tracker
// client reads one delivered buffer (bencode, "failure reason", compact and
// dictionary peer lists), with the peers counted against their bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/p2p/bt_tracker.h"
#include "engine/p2p/bt_tracker_test_hooks.h"

static uint32_t g_peers = 0;

static void count_peer(void*, uint32_t, uint16_t) { ++g_peers; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bt_tracker_init();
    bt_tracker_set_peer_callback(count_peer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    // The buffer is exactly as long as the data (at least the reader's 16 bytes).
    std::vector<char> buf(data, data + size);
    if (buf.size() < 16) buf.resize(16, 'e');
    BT_TRACKER_REQ req{};
    std::strcpy(req.announce_url, "http://127.0.0.1:6969/announce");
    g_peers = 0;
    bt_tracker_parse_reply(&req, buf.data(), static_cast<uint32_t>(size), static_cast<uint32_t>(buf.size()));
    if (req.status != BT_TRACKER_PARSED && req.status != BT_TRACKER_FAILED) std::abort();
    if (g_peers > BT_TRACKER_MAX_PEERS || (req.status == BT_TRACKER_FAILED && g_peers != 0)) std::abort();
    return 0;
}
