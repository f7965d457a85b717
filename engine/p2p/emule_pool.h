// Object pools of the eMule module: made at module start in this order,
// removed at module stop. Every object is a plain allocation of its pool's
// object size, not zeroed. Engine thread only.
#pragma once

#include <cstdint>

enum EMULE_POOL : uint32_t {
    EMULE_POOL_TAG = 0,         // eD2k tags (Kad and the module take theirs from the engine allocator)
    EMULE_POOL_SERVER,          // server list entries
    EMULE_POOL_UDP_BUFFER,      // UDP receive buffers (EMULE_UDP_BUFFER_SIZE bytes)
    EMULE_POOL_UPLOAD_BLOCK,    // blocks a peer asked for
    EMULE_POOL_CONNECTION,      // connection wrappers
    EMULE_POOL_SOCKET_RECORD,   // TCP socket records of the wrappers
    EMULE_POOL_NAT_STREAM,      // NAT-traversal streams
    EMULE_POOL_RUDP_SEGMENT,    // reliable-UDP segments
    EMULE_POOL_RUDP_HELD,       // held received segments
    EMULE_POOL_RUDP_RECEIVER,   // reliable-UDP receivers
    EMULE_POOL_RUDP_SENDER,     // reliable-UDP senders
    EMULE_POOL_RUDP_USER_SEND,  // pending user sends
    EMULE_POOL_COUNT
};

constexpr uint32_t EMULE_UDP_BUFFER_SIZE = 1600;

// Object sizes: the records of the original 32-bit build (16, 52, 1,600,
// 24, 20, 8, 60, 1,320, 16, 64, 84, 24 bytes) widened for 64-bit pointers;
// each module that pools a record checks that it fits.
constexpr uint32_t EMULE_POOL_OBJECT_SIZE[EMULE_POOL_COUNT] = {
    32, 64, EMULE_UDP_BUFFER_SIZE, 24, 64, 16, 128, 1344, 32, 128, 160, 48};

// 0, or the first failure (the pools made so far are removed again).
int32_t emule_pools_create(void);
int32_t emule_pools_destroy(void);
// 1 while the pools exist.
int32_t emule_pools_ready(void);
uint32_t emule_pool_object_size(uint32_t pool);
// 0, 1025, or 1624 for an unknown pool or before the pools exist.
int32_t emule_pool_alloc(uint32_t pool, void** out);
int32_t emule_pool_free(uint32_t pool, void* object);
