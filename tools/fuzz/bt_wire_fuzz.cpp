// libFuzzer harness: the BitTorrent peer wire readers of a peer's bytes:
// the framing reader over a stream, then every message's parser, the
// handshake, and the extension protocol's dictionaries.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/p2p/bencode.h"
#include "engine/p2p/bt_peer_wire.h"

// Treats the input first as a handshake and then, again from its first byte, as a stream of peer
// messages. Every framed message other than a keep-alive goes through all the parsers whatever its
// id says, so each one also meets payloads of the wrong kind and length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = bencode_module_init() == 0;
    if (!ready || size > (1u << 20)) return 0;
    std::vector<char> copy(data, data + size);
    const char* p = copy.data();
    const auto n = static_cast<uint32_t>(size);
    uint8_t reserved[8], hash[20], id[20];
    bt_parse_handshake(p, n, reserved, hash, id);
    uint32_t at = 0;
    while (at < n) {
        BT_WIRE_MSG m;
        uint32_t used = 0, need = 0;
        // Stopping when nothing was used guarantees that the loop moves forward.
        if (bt_wire_next(p + at, n - at, &m, &used, &need) != 0 || used == 0) break;
        at += used;
        if (m.keep_alive) continue;
        BT_BLOCK b;
        uint32_t piece = 0;
        uint16_t port = 0;
        bt_parse_have(m.payload, m.length, &piece);
        bt_parse_bitfield(m.payload, m.length, m.length * 8);
        bt_parse_request(m.payload, m.length, &b);
        bt_parse_piece_head(m.payload, m.length, &b);
        bt_parse_cancel(m.payload, m.length, &b);
        bt_parse_port(m.payload, m.length, &port);
        // The first payload byte is skipped as the extended message's own id, so at least one byte
        // must follow it.
        if (m.id == BT_MSG_EXTENDED && m.length > 1) {
            uint8_t ext = 0;
            uint64_t msize = 0, total = 0;
            bt_parse_extension_handshake(m.payload + 1, m.length - 1, &ext, &msize);
            uint32_t count = 0, plen = 0;
            bt_metadata_piece_count(msize, &count);
            const char* bytes = nullptr;
            bt_parse_metadata_data(m.payload + 1, m.length - 1, &piece, &total, &bytes, &plen);
        }
    }
    return 0;
}
