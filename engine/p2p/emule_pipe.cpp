// eMule peers and pipes; "not built" answers until they are.
#include "engine/p2p/emule_pipe.h"

#include <initializer_list>

#include "engine/kernel/resource.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"

int32_t emule_resource_create(RESOURCE** resource, uint32_t, uint16_t, uint32_t, uint16_t) {
    if (resource != nullptr) *resource = nullptr;
    return ERR_NOT_SUPPORTED;
}

int32_t emule_resource_destroy(RESOURCE** resource) {
    if (resource == nullptr || *resource == nullptr || (*resource)->type != RESOURCE_TYPE_EMULE) return -1;
    pw_free(*resource);
    *resource = nullptr;
    return 0;
}

uint32_t emule_resource_hash(uint32_t ip, uint16_t port, uint32_t* hash) {
    uint8_t bytes[6];
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&ip);
    for (int i = 0; i < 4; ++i) bytes[i] = a[i];
    bytes[4] = static_cast<uint8_t>(port & 0xFF);
    bytes[5] = static_cast<uint8_t>(port >> 8);
    uint32_t h = 0;
    for (uint8_t b : bytes) {
        h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
        uint32_t g = h & 0xF0000000u;
        if (g != 0) {
            h ^= g >> 24;
            h &= ~g;
        }
    }
    h &= 0x7FFFFFFF;
    if (hash != nullptr) *hash = h;
    return h;
}

int32_t emule_pipe_create(DATA_PIPE** pipe, EMULE_DATA_MANAGER*, RESOURCE*) {
    if (pipe != nullptr) *pipe = nullptr;
    return ERR_NOT_SUPPORTED;
}

int32_t emule_pipe_open(DATA_PIPE*) { return ERR_INVALID_ARGUMENT; }
int32_t emule_pipe_destroy(DATA_PIPE*) { return 0; }
uint32_t emule_pipe_get_speed(DATA_PIPE*) { return 0; }

int32_t emule_pipe_on_reask_answer(const char*, uint32_t, uint32_t, uint16_t) { return ERR_NOT_SUPPORTED; }
