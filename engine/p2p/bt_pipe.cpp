// BitTorrent peers and pipes; "not built" answers until the BitTorrent
// subsystem is (the key hash is the real one).
#include "engine/p2p/bt_pipe.h"

#include "engine/kernel/resource.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"

namespace {

uint32_t elf_step(uint32_t h, int32_t byte) {
    h = (h << 4) + static_cast<uint32_t>(byte);
    uint32_t g = h & 0xF0000000u;
    if (g != 0) {
        h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

}  // namespace

int32_t bt_resource_create(RESOURCE** resource, uint32_t, uint16_t) {
    if (resource != nullptr) *resource = nullptr;
    return ERR_NOT_SUPPORTED;
}

int32_t bt_resource_destroy(RESOURCE** resource) {
    if (resource == nullptr || *resource == nullptr || (*resource)->type != RESOURCE_TYPE_BT) return -1;
    pw_free(*resource);
    *resource = nullptr;
    return 0;
}

uint32_t bt_resource_hash(uint32_t ip, uint16_t port, const uint8_t key[20], uint32_t* hash) {
    uint32_t h = 0;
    if (key != nullptr)
        for (int i = 0; i < 20; ++i) h = elf_step(h, key[i]);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&ip);  // network order as it lies in memory
    for (int i = 0; i < 4; ++i) h = elf_step(h, static_cast<int8_t>(a[i]));
    h = elf_step(h, static_cast<int8_t>(port & 0xFF));
    h = elf_step(h, static_cast<int8_t>(port >> 8));
    h &= 0x7FFFFFFF;
    if (hash != nullptr) *hash = h;
    return h;
}

int32_t bt_pipe_create(BT_DATA_MANAGER*, RESOURCE*, DATA_PIPE** pipe) {
    if (pipe != nullptr) *pipe = nullptr;
    return ERR_NOT_SUPPORTED;
}

int32_t bt_pipe_open(DATA_PIPE*) { return ERR_INVALID_ARGUMENT; }
int32_t bt_pipe_close(DATA_PIPE*) { return 0; }
int32_t bt_pipe_set_metadata_mode(DATA_PIPE*) { return 0; }
int32_t bt_pipe_change_range(DATA_PIPE*, const RANGE*, uint32_t) { return ERR_INVALID_ARGUMENT; }
uint32_t bt_pipe_get_speed(DATA_PIPE*) { return 0; }
int32_t bt_pipe_is_unchoked(DATA_PIPE*) { return 0; }
int32_t bt_pipe_send_have(DATA_PIPE*, uint32_t) { return 0; }
int32_t bt_pipe_update_peer_ranges(DATA_PIPE*) { return 0; }
