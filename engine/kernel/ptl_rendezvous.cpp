// Peer rendezvous; not built yet: no net-server login, no super-node queries,
// no punches or relayed requests.
#include "engine/kernel/ptl_rendezvous.h"

#include "engine/runtime/errcode.h"

int32_t ptl_rdv_settings_init(void) { return 0; }
int32_t ptl_rdv_query_init(void) { return 0; }
int32_t ptl_rdv_query_uninit(void) { return 0; }
int32_t ptl_rdv_login(void) { return 0; }
int32_t ptl_rdv_sets_init(void) { return 0; }
int32_t ptl_rdv_sets_uninit(void) { return 0; }

int32_t ptl_rdv_connect(PTL_CONN*, uint32_t, const char*, uint32_t, uint16_t, uint16_t) { return ERR_GENERIC; }
int32_t ptl_rdv_detach(PTL_CONN*) { return 0; }

int32_t ptl_rdv_on_datagram(uint8_t, const char*, uint32_t, uint32_t, uint16_t) { return ERR_NOT_SUPPORTED; }

int32_t ptl_rdv_claim_connect(const UDT_CONNECT_PKT*, uint32_t, uint16_t, int32_t* claimed) {
    if (claimed != nullptr) *claimed = 0;
    return 0;
}

int32_t ptl_rdv_on_reverse_hello(PTL_ACCEPT*, const char*, uint32_t, int32_t* taken) {
    if (taken != nullptr) *taken = 0;
    return 0;
}

int32_t ptl_rdv_on_hello_sent(PTL_ACCEPT*, int32_t) { return 0; }
int32_t ptl_rdv_accept_ended(PTL_ACCEPT*) { return 0; }
