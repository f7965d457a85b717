// DHT and Kad stand-in.
#include "engine/p2p/dk.h"

#include <atomic>

#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/errcode.h"

namespace {
std::atomic<DK_DHT_PEER_CALLBACK> g_dht_peer_callback{nullptr};
std::atomic<DK_KAD_SOURCE_CALLBACK> g_kad_source_callback{nullptr};
}  // namespace

int32_t dk_init() { return 0; }
int32_t dk_uninit() { return 0; }

int32_t dk_start_search(const uint8_t* key, uint32_t, void* owner, uint64_t, uint32_t) {
    if (key == nullptr || owner == nullptr) return ERR_INVALID_ARGUMENT;
    return ERR_NOT_SUPPORTED;
}

int32_t dk_stop_search(void*, uint32_t) { return 0; }
int32_t dk_add_dht_nodes(void*, LIST*) { return 0; }
int32_t dk_add_kad_node(uint32_t, uint16_t, uint32_t) { return DK_ERR_KAD_NOT_RUNNING; }

int32_t dk_set_dht_peer_callback(DK_DHT_PEER_CALLBACK callback) {
    g_dht_peer_callback.store(callback, std::memory_order_release);
    return 0;
}

int32_t dk_set_kad_source_callback(DK_KAD_SOURCE_CALLBACK callback) {
    g_kad_source_callback.store(callback, std::memory_order_release);
    return 0;
}
