// eD2k server list and server connection of the eMule module.
//
// The list is read once from "server.met" in the engine's data folder (or
// one server is given by "emule.server_ip" and "emule.server_port"). One TCP
// connection at a time logs in to a server of the list (which gives the
// client id) and asks it for sources of each running task; every listed
// server is also asked over UDP. A connection that ends makes the next
// server be tried; once every listed server has failed in a row the next
// round waits, longer after each failed round (up to EMULE_SERVER_PAUSE_MAX_MS).
// A connection that ends within EMULE_SERVER_SHORT_SESSION_MS of its login
// counts as failed; only a longer session ends the pauses.
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/runtime/ozr_settings.h"

// One list entry.
struct EMULE_SERVER {
    uint32_t ip;  // network order
    uint16_t port;
    uint32_t udp_flags;  // server.met tag 0x92
    uint32_t tcp_flags;  // of the last ID change
    char name[33];       // at most 32 characters
};

constexpr uint32_t EMULE_SERVER_MAX_PACKET = 819200;  // opcode and payload of one packet at most
constexpr uint32_t EMULE_SERVER_PAUSE_MIN_MS = 1000;
constexpr uint32_t EMULE_SERVER_PAUSE_MAX_MS = 300000;
constexpr uint32_t EMULE_SERVER_SHORT_SESSION_MS = 60000;
constexpr uint64_t EMULE_SERVER_SIZE_32_LIMIT = 4290048000ULL;  // 441 parts of 9,728,000 bytes
constexpr int32_t EMULE_SERVER_ERR_BAD_MET = -1;                // wrong version byte or a cut-off entry

// The folder server.met is read from; by default the engine's data folder
// (ozr_get_system_path).
int32_t emule_server_set_path_source(OZR_SYSTEM_PATH_FN fn);

int32_t emule_server_init(void);
int32_t emule_server_uninit(void);
// Reads server.met into the set: 0 (also for a missing or empty file), or
// EMULE_SERVER_ERR_BAD_MET / an allocation status; a file that does not
// parse leaves the set as it was.
int32_t emule_server_read_met(void);
// Reads a server.met image into the set (the same rules).
int32_t emule_server_read_met_data(const char* data, uint32_t length);
uint32_t emule_server_count(void);
// The listed server with this ip (network order), or null.
EMULE_SERVER* emule_server_find(uint32_t ip);

// Sources of one file: over TCP when logged in, and over UDP from every
// listed server. Nothing when "emule.enable_server" is off.
int32_t emule_server_query_sources(const uint8_t hash[16], uint64_t size);
// The TCP get-sources packet (0x19, or 0x23 with obfuscation) and the UDP
// one for a server with these flags (0x94 with flag 0x20, else 0x9A);
// pw_malloc'd.
int32_t emule_server_build_tcp_query(const uint8_t hash[16], uint64_t size, int32_t obfuscated, char** buf,
                                     uint32_t* length);
int32_t emule_server_build_udp_query(const uint8_t hash[16], uint64_t size, uint32_t udp_flags, char** buf,
                                     uint32_t* length);
// A callback request for a low-id peer over the connection; 0, or -1 when
// not logged in.
int32_t emule_server_callback_request(uint32_t client_id);
// 1 when ip:port is the server being connected to or connected; 0.
int32_t emule_server_is_current(uint32_t ip, uint16_t port);
// The current server for the hello: 0 and 0 when none.
int32_t emule_server_get_current(uint32_t* ip, uint16_t* port);
// 1 once an ID change came on the present connection.
int32_t emule_server_is_logged_in(void);
// A datagram of a server (the bytes after the protocol byte 0xE3), from ip
// (network order) and port (host order); read only when it comes from a
// listed server's UDP port (its TCP port + 4), else dropped.
int32_t emule_server_on_udp_answer(const char* data, uint32_t length, uint32_t ip, uint16_t port);
// One server packet (opcode and payload) as if the connection had read it;
// 0, or the status that closes the connection.
int32_t emule_server_dispatch(const char* packet, uint32_t length);
