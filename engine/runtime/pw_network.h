// Network state of the platform layer (access point, open state, network
// type) and the carrier (WAP) proxy.
#pragma once

#include <cstdint>

constexpr uint32_t PW_NET_TYPE_NONE = 0;
constexpr uint32_t PW_NET_TYPE_WAP_PROXY = 0x10000;  // through the carrier proxy
constexpr uint32_t PW_NET_TYPE_CELLULAR = 0x40000;   // interface "pdp_ip0"
constexpr uint32_t PW_NET_TYPE_WIFI = 0x80000;       // interface "en0"

constexpr int32_t PW_NET_STATE_CLOSED = 0;
constexpr int32_t PW_NET_STATE_OPENING = 1;
constexpr int32_t PW_NET_STATE_OPEN = 2;

typedef void (*PW_NETWORK_CALLBACK)(uint32_t access_point_id, int32_t result, uint32_t network_type);

int32_t pw_network_init(uint32_t access_point_id, PW_NETWORK_CALLBACK callback);
int32_t pw_network_open(void);
int32_t pw_network_get_state(void);
int32_t pw_network_is_open(void);
int32_t pw_network_reset(void);
uint32_t pw_get_network_type(void);
int32_t pw_set_network_type(uint32_t type);

// The carrier proxy's IPv4 address (network order) and port, determined once
// and cached.
int32_t pw_get_wap_proxy(uint32_t* address, uint16_t* port);
// Forgets the cached proxy (tests, and a change of carrier).
void pw_clear_wap_proxy(void);
// Connects the socket to the carrier proxy; -2 while in progress.
int32_t pw_connect_wap_proxy(int32_t sock);
