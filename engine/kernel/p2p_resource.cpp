#include "engine/kernel/p2p_resource.h"

namespace {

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
