/*
 * Makes, compares, refreshes and frees the records of peers that can supply a file, and computes a
 * peer's 31-bit map key. A record begins with a plain RESOURCE and is handed out as a pointer to
 * that part; as_peer checks the type before the peer fields behind it are read. p2p_peer_key
 * stands apart: it works from raw values and needs no record.
 */
#include "engine/kernel/p2p_resource.h"

#include <strings.h>

#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"

namespace {

// The cast relies on base being the first member of P2P_RESOURCE. Null stands for both a null
// pointer and another type, so callers need a single test.
const P2P_RESOURCE* as_peer(const RESOURCE* res) {
    if (res == nullptr || res->type != RESOURCE_TYPE_PEER) return nullptr;
    return reinterpret_cast<const P2P_RESOURCE*>(res);
}

}  // namespace

uint32_t p2p_resource_get_kind(const RESOURCE* res) {
    const P2P_RESOURCE* peer = as_peer(res);
    return peer != nullptr ? peer->kind : 5;
}

uint8_t p2p_resource_get_capability(const RESOURCE* res) {
    const P2P_RESOURCE* peer = as_peer(res);
    return peer != nullptr ? peer->capability : 0;
}

int32_t p2p_resource_create(RESOURCE** out, const char* peer_id, const uint8_t* content_id, uint64_t file_size,
                            uint8_t capability, uint32_t ip, uint16_t tcp_port, uint16_t udp_port, uint8_t level,
                            uint8_t kind) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (peer_id == nullptr || content_id == nullptr) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    if (pw_malloc(sizeof(P2P_RESOURCE), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* res = static_cast<P2P_RESOURCE*>(mem);
    std::memset(res, 0, sizeof *res);
    resource_init(&res->base, RESOURCE_TYPE_PEER);
    std::memcpy(res->content_id, content_id, sizeof res->content_id);
    res->file_size = file_size;
    res->ip = ip;
    res->tcp_port = tcp_port;
    res->udp_port = udp_port;
    // Copies at most 16 characters; the 17th byte stays zero from the memset, so a longer id is
    // cut but still terminated.
    std::strncpy(res->peer_id, peer_id, P2P_PEER_ID_SIZE - 1);
    res->capability = capability;
    res->level = level;
    res->kind = kind;
    resource_set_level(&res->base, level);
    *out = &res->base;
    return 0;
}

int32_t p2p_resource_destroy(RESOURCE** res) {
    if (res == nullptr || as_peer(*res) == nullptr) return ERR_GENERIC;
    resource_uninit(*res);
    pw_free(*res);
    *res = nullptr;
    return 0;
}

int32_t p2p_resource_equal(const RESOURCE* a, const RESOURCE* b) {
    const P2P_RESOURCE* x = as_peer(a);
    const P2P_RESOURCE* y = as_peer(b);
    if (x == nullptr || y == nullptr) return ERR_GENERIC;
    // Sizes are compared as plain numbers: two records of unknown size (0) can match, while 0
    // against 1000 does not.
    if (x->file_size != y->file_size || std::memcmp(x->content_id, y->content_id, sizeof(x->content_id)) != 0) return 0;
    return strncasecmp(x->peer_id, y->peer_id, P2P_PEER_ID_SIZE - 1) == 0 ? 1 : 0;
}

int32_t p2p_resource_update(RESOURCE* res, const RESOURCE* from) {
    const P2P_RESOURCE* src = as_peer(from);
    if (as_peer(res) == nullptr || src == nullptr) return 0;
    auto* dst = reinterpret_cast<P2P_RESOURCE*>(res);
    dst->capability = src->capability;
    dst->level = src->level;
    // The level lives in the record and in its base, so both copies have to move together.
    dst->base.level = src->base.level;
    dst->ip = src->ip;
    dst->tcp_port = src->tcp_port;
    dst->udp_port = src->udp_port;
    return 1;
}

int32_t p2p_peer_key(const char* peer_id, uint32_t id_len, uint32_t ip, uint16_t port, uint32_t* key) {
    if (peer_id == nullptr || id_len != P2P_PEER_ID_SIZE - 1) return ERR_GENERIC;
    uint32_t h = 0;
    auto step = [&h](uint8_t byte) { h = pw_hash_step(h, pw_hash_signed(byte)); };
    for (uint32_t i = 0; i < id_len; ++i) step(static_cast<uint8_t>(peer_id[i]));
    const auto* a = reinterpret_cast<const uint8_t*>(&ip);  // network order as it lies in memory
    for (int i = 0; i < 4; ++i) step(a[i]);
    // Low byte first whatever the machine's byte order: port 8080 (0x1F90) feeds 0x90, then 0x1F.
    step(static_cast<uint8_t>(port & 0xFF));
    step(static_cast<uint8_t>(port >> 8));
    if (key != nullptr) *key = h & 0x7FFFFFFF;
    return 0;
}
