// Peer transport layer: the choice of the connect type.
#include "engine/kernel/ptl.h"

#include "engine/runtime/local_info.h"
#include "engine/runtime/pw_network.h"

uint32_t ptl_choose_connect_type(uint8_t capability) {
    uint32_t type;
    const bool peer_nat = peer_cap_is_nat(capability) != 0;
    const bool peer_udt = peer_cap_udt(capability) != 0;
    if (peer_cap_bit2(capability) != 0) {
        type = PTL_CONNECT_SAME_NAT;
    } else if (peer_cap_bit4(capability) != 0) {
        type = PTL_CONNECT_TCP;
    } else if (is_private_ip(pw_get_local_ip()) == 0) {
        if (peer_nat) {
            type = peer_udt ? PTL_CONNECT_UDP_BROKER : PTL_CONNECT_TCP_BROKER;
        } else {
            type = peer_udt ? PTL_CONNECT_UDT : PTL_CONNECT_TCP;
        }
    } else {
        if (peer_nat) {
            type = peer_udt ? PTL_CONNECT_PUNCH_HOLE : PTL_CONNECT_NONE;
        } else {
            type = PTL_CONNECT_TCP;
        }
    }
    if ((pw_get_network_type() & PW_NET_TYPE_WAP_PROXY) != 0 && type >= 4 && type <= 9) type = PTL_CONNECT_NONE;
    return type;
}
