// libFuzzer harness: the readers of the peer wire protocol and of the peer
// rendezvous: a peer's handshake and handshake reply, the block map of a 103,
// the rendezvous datagrams and the reverse-TCP hello and its answer. Every
// peer id and address text a reader returns is walked to its terminator.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/kernel/p2p_pipe.h"
#include "engine/kernel/ptl_rendezvous.h"

// Visible outside: the reads that feed it cannot be optimised away.
uint32_t peer_wire_fuzz_sink = 0;

namespace {

uint32_t walk(const char* text, size_t size) {
    const size_t n = strnlen(text, size);
    if (n == size) __builtin_trap();  // no terminator inside the field
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<uint8_t>(text[i]);
    return sum;
}

void on_block(void* user, uint64_t offset, uint64_t length) {
    if (offset + length < offset) __builtin_trap();
    *static_cast<uint32_t*>(user) += static_cast<uint32_t>(offset ^ length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    // Exactly as long as the data, so that a read past the end is caught.
    std::vector<char> in(data, data + size);
    const char* p = in.data();
    const auto len = static_cast<uint32_t>(in.size());
    uint32_t sum = 0;

    P2P_HANDSHAKE hs;
    if (p2p_parse_handshake(p, len, &hs) == 0)
        sum += walk(hs.peer_id, sizeof hs.peer_id) + walk(hs.addr_text, sizeof hs.addr_text);
    P2P_HANDSHAKE_RESP resp;
    if (p2p_parse_handshake_resp(p, len, &resp) == 0) sum += walk(resp.peer_id, sizeof resp.peer_id);
    if (len >= 9) p2p_parse_block_map(p + 9, len - 9, on_block, &sum);
    p2p_parse_block_map(p, len, on_block, &sum);

    PTL_RDV_MSG m;
    if (ptl_rdv_parse(p, len, &m) == 0)
        sum += walk(m.peer_id, sizeof m.peer_id) + walk(m.target_id, sizeof m.target_id) + m.ip + m.port;
    uint32_t v = 0;
    if (ptl_rdv_parse_hello(p, len, &v) == 0) sum += v;
    if (ptl_rdv_parse_hello_resp(p, len, &v) == 0) sum += v;
    if (len >= 13) sum += static_cast<uint32_t>(ptl_rdv_hello_check(p));
    peer_wire_fuzz_sink = sum;
    return 0;
}
