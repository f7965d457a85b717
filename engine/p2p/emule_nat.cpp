// NAT traversal of the eMule module: "not built" answers until it is.
#include "engine/p2p/emule_nat.h"

#include "engine/runtime/errcode.h"

int32_t nat_on_udp(char*, uint32_t, uint32_t, uint16_t) { return 0; }

int32_t nat_stream_create(NAT_STREAM** stream, void*) {
    if (stream != nullptr) *stream = nullptr;
    return ERR_NOT_SUPPORTED;
}

int32_t nat_registry_init(void) { return 0; }
int32_t nat_server_init(void) { return 0; }
int32_t nat_server_uninit(void) { return 0; }
