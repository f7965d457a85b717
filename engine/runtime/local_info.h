// Small facts about the device that the protocols put on the wire: the local
// IPv4 address and mask, the LAN flag, the hardware (MAC) address, the peer id
// and the peer capability byte. Computed on demand and cached.
#pragma once

#include <cstdint>

constexpr uint8_t PW_LAN_FLAG_PRIVATE = 107;
constexpr uint8_t PW_LAN_FLAG_PUBLIC = 106;
constexpr uint32_t PW_PEER_ID_LEN = 16;

// The cached local address (network order), else looked up; 0 when none.
uint32_t pw_get_local_ip(void);
int32_t pw_set_local_ip(uint32_t address);
// 1 for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16 (address in network order).
int32_t is_private_ip(uint32_t address);
// The mask of the Wi-Fi interface (network order) while on Wi-Fi, else 0.
uint32_t pw_get_netmask(void);
// 107 when the local address was private at the first call, else 106.
uint8_t pw_get_lan_flag(void);

// Capability byte: bit 0 from flag1, bits 1 to 6 from flag2..flag7.
int32_t peer_cap_make(uint8_t* out, int32_t flag1, int32_t flag2, int32_t flag3, int32_t flag4, int32_t flag5,
                      int32_t flag6, int32_t flag7);
int32_t peer_cap_is_nat(uint8_t capability);
int32_t peer_cap_bit2(uint8_t capability);
int32_t peer_cap_bit4(uint8_t capability);
int32_t peer_cap_udt(uint8_t capability);

// out: 6 bytes; length: capacity in (at least 6), 6 out. 1724 when none found.
int32_t pw_get_mac_address(uint8_t* out, uint32_t* length);
// Copies min(length, 17) bytes of the 16-character peer id; 0 or 1925.
int32_t pw_get_peer_id(char* out, uint32_t length);

// Hooks of the platform start and stop (nothing to do).
int32_t pw_local_info_init(void);
int32_t pw_local_info_uninit(void);
// Forgets every cached fact (tests, and a host whose device changed).
void pw_local_info_clear_cache(void);
