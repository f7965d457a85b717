// Settings of the eMule module (engine settings store; each read returns the
// default when the key is absent), the user hash kept there, and the
// module's secure random bytes.
//
//   "emule.userid"                  text  empty  base64 of the 16-byte user hash
//   "emule.nickname"                text  EMULE_DEFAULT_NICKNAME
//   "emule.enable_p2sp"             bool  1      ask the service's hubs
//   "emule.enable_server"           bool  1      use eD2k servers
//   "emule.enable_obfuscation"      bool  0      obfuscated server connection
//   "emule.enable_source_exchange"  bool  1      ask peers for sources
//   "emule.server_ip"               text  empty  one server instead of server.met
//   "emule.server_port"             int   0      its port (both must be set)
//   "emule.enable_kad"              bool  1      Kad searches and contacts
//   "emule.enable_kelvash_tag"      bool  0      hello tag 0xD2 with the peer id
//   "emule.udp_socket_port"         int   4661   the UDP port to bind
#pragma once

#include <cstdint>

constexpr const char* EMULE_DEFAULT_NICKNAME = "[CHN]nimbera";
constexpr int32_t EMULE_DEFAULT_UDP_PORT = 4661;

int32_t emule_setting_enable_p2sp(void);
int32_t emule_setting_enable_server(void);
int32_t emule_setting_enable_obfuscation(void);
int32_t emule_setting_enable_source_exchange(void);
int32_t emule_setting_enable_kad(void);
int32_t emule_setting_enable_kelvash_tag(void);
// "emule.udp_socket_port" (4661); values outside 1..65535 read as the default.
uint16_t emule_setting_udp_port(void);
// The nickname into out (256 bytes).
int32_t emule_setting_nickname(char* out);

// 1 and the server (ip in network order, port in host order) when
// "emule.server_ip" holds a dotted address and "emule.server_port" is not 0;
// else 0.
int32_t emule_server_settings_server(uint32_t* ip, uint16_t* port);

// 0 and the 16 bytes when "emule.userid" holds the base64 of exactly 16
// bytes; -1 when it is empty or holds anything else.
int32_t emule_load_user_hash(uint8_t hash[16]);
// Stores the base64 of the 16 bytes under "emule.userid".
int32_t emule_store_user_hash(const uint8_t hash[16]);

// len bytes from the system's secure random source; 0, or -1 when it fails.
int32_t emule_secure_random(void* out, uint32_t len);
