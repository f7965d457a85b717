// libFuzzer harness: the readers of peer-transport input: the datagram head,
// the four reliable-UDP packet readers (with a walk over every payload and
// bitmap byte they point at) and the head of a peer's first TCP command.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/kernel/ptl.h"
#include "engine/kernel/udt.h"

// Visible outside: the reads that feed it cannot be optimised away.
uint32_t peer_packet_fuzz_sink = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    // Exactly as long as the data, so that a read past the end is caught.
    std::vector<char> in(data, data + size);
    const char* p = in.data();
    const auto len = static_cast<uint32_t>(in.size());
    uint32_t sum = 0;

    uint32_t version = 0;
    uint8_t command = 0;
    if (ptl_read_dgram_head(p, len, &version, &command) == 0) sum += version + command;

    UDT_CONNECT_PKT connect;
    if (udt_parse_connect(p, len, &connect) == 0) sum += connect.seq + connect.window;
    UDT_CTRL_PKT ctrl;
    if (udt_parse_ctrl(p, len, &ctrl) == 0) sum += ctrl.sender_hash;
    UDT_DATA_PKT d;
    if (udt_parse_data(p, len, &d) == 0) {
        if (d.payload_len == 0 || d.payload_len > UDT_MAX_PAYLOAD || d.payload + d.payload_len != p + len)
            __builtin_trap();
        for (uint32_t i = 0; i < d.payload_len; ++i) sum += static_cast<uint8_t>(d.payload[i]);
    }
    UDT_ACK_PKT a;
    if (udt_parse_ack(p, len, &a) == 0) {
        const uint32_t bytes = (a.bitmap_bits + 7) / 8;
        if (bytes > len - UDT_ACK_HEAD_SIZE) __builtin_trap();
        for (uint32_t i = 0; i < a.bitmap_bits; ++i) sum += (a.bitmap[i / 8] >> (7 - i % 8)) & 1;
    }

    uint32_t total = 0;
    if (ptl_read_cmd_head(p, len, PTL_ACCEPT_BUFFER_SIZE, &version, &total, &command) == 0) {
        if (total < PTL_CMD_HEAD_SIZE || total > PTL_ACCEPT_BUFFER_SIZE) __builtin_trap();
        sum += total;
    }
    peer_packet_fuzz_sink = sum;
    return 0;
}
