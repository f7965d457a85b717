// eD2k servers: "not built" answers until the server connection is.
#include "engine/p2p/emule_server.h"

#include "engine/runtime/errcode.h"

int32_t emule_server_on_udp_answer(const char*, uint32_t, uint32_t, uint16_t) { return ERR_NOT_SUPPORTED; }

int32_t emule_server_is_current(uint32_t, uint16_t) { return 0; }

int32_t emule_server_get_current(uint32_t* ip, uint16_t* port) {
    if (ip != nullptr) *ip = 0;
    if (port != nullptr) *port = 0;
    return 0;
}

int32_t emule_server_callback_request(uint32_t) { return ERR_NOT_SUPPORTED; }
