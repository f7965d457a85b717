// Kad messages: eMule's Kademlia protocol (128-bit ids over UDP, versions 1
// and 2) for network 1 of the DHT and Kad module. A Kad search runs its
// lookup towards the file hash with find requests and asks every node that
// answered for sources of the file (publishing this device as a source of a
// file it has). Engine thread only.
#pragma once

#include <cstdint>

#include "engine/p2p/dk.h"
#include "engine/p2p/ed2k_tag.h"
#include "engine/p2p/dk_rt.h"

constexpr uint32_t DK_KAD_PACKET_SIZE = 1024;
constexpr uint8_t DK_KAD_PROTO = 0xE4;
constexpr uint8_t DK_KAD_PROTO_PACKED = 0xE5;
constexpr uint8_t DK_KAD_PROTO_EMULE = 0xC5;
constexpr uint8_t DK_KAD_PROTO_OTHER = 0xF1;
constexpr uint32_t DK_KAD_CONTACT_LEN = 25;  // id, ip, UDP port, TCP port, version
constexpr uint16_t DK_KAD_OWN_TCP_PORT = 22;
constexpr uint8_t DK_KAD_OWN_VERSION = 4;

// Opcodes.
constexpr uint8_t DK_KAD1_BOOTSTRAP_REQ = 0x00;
constexpr uint8_t DK_KAD2_BOOTSTRAP_REQ = 0x01;
constexpr uint8_t DK_KAD1_BOOTSTRAP_RES = 0x08;
constexpr uint8_t DK_KAD2_BOOTSTRAP_RES = 0x09;
constexpr uint8_t DK_KAD1_HELLO_REQ = 0x10;
constexpr uint8_t DK_KAD2_HELLO_REQ = 0x11;
constexpr uint8_t DK_KAD1_HELLO_RES = 0x18;
constexpr uint8_t DK_KAD2_HELLO_RES = 0x19;
constexpr uint8_t DK_KAD1_FIND_REQ = 0x20;
constexpr uint8_t DK_KAD2_FIND_REQ = 0x21;
constexpr uint8_t DK_KAD1_FIND_RES = 0x28;
constexpr uint8_t DK_KAD2_FIND_RES = 0x29;
constexpr uint8_t DK_KAD1_SEARCH_SOURCE_REQ = 0x30;
constexpr uint8_t DK_KAD2_SEARCH_SOURCE_REQ = 0x34;
constexpr uint8_t DK_KAD1_SEARCH_RES = 0x38;
constexpr uint8_t DK_KAD2_SEARCH_RES = 0x3B;
constexpr uint8_t DK_KAD1_PUBLISH_REQ = 0x40;
constexpr uint8_t DK_KAD2_PUBLISH_SOURCE_REQ = 0x44;

// Tag names (one byte).
constexpr char DK_KAD_TAG_FILESIZE[] = "\x02";
constexpr char DK_KAD_TAG_SOURCEIP[] = "\xFE";
constexpr char DK_KAD_TAG_SOURCEPORT[] = "\xFD";
constexpr char DK_KAD_TAG_SOURCETYPE[] = "\xFF";
constexpr uint64_t DK_KAD_U32_SIZE_MAX = 4290048000ull;

// One contact entry of a find or bootstrap answer.
struct DK_KAD_ENTRY {
    uint8_t id[DK_KAD_ID_LEN];
    uint32_t ip;  // network order
    uint16_t udp_port;
    uint16_t tcp_port;
    uint8_t version;
};

// The entries of a find answer, handed to a lookup's reply handler.
struct DK_KAD_ENTRIES {
    const DK_KAD_ENTRY* entries;
    uint32_t count;
};

// ---- packet makers (a new buffer and its length) ----
// A bootstrap request while the Kad table is not ready, else a hello request,
// in the contact's version.
int32_t dk_kad_make_contact_packet(const DK_CONTACT* contact, char** buf, uint32_t* len);
// A find request (19459 without the candidate's id; 19457 for a kind without a find type).
int32_t dk_kad_make_request(DK_CANDIDATE* candidate, const uint8_t* target, uint8_t kind, char** buf, uint32_t* len,
                            uint32_t* key);
int32_t dk_kad_make_search_source(uint8_t version, const uint8_t* file_hash, uint64_t size, char** buf, uint32_t* len,
                                  uint32_t* key);
int32_t dk_kad_make_publish_source(uint8_t version, const uint8_t* file_hash, ED2K_TAG_LIST* tags, char** buf,
                                   uint32_t* len);
// The tags a publish-source request carries for a file of the given size
// (none while the local address is private).
int32_t dk_kad_make_publish_tags(uint64_t size, ED2K_TAG_LIST* tags);

// Request keys.
uint32_t dk_kad_find_key(const uint8_t* target);
uint32_t dk_kad_source_key(const uint8_t* file_hash);

// ---- reader: the Kad endpoint's packet handler ----
int32_t dk_kad_handle_packet(uint32_t ip, uint16_t port, char* data, uint32_t len);

// ---- reply handlers (reply: a DK_KAD_ENTRIES) ----
void dk_kad_on_find_reply(DK_LOOKUP* lookup, uint32_t ip, uint16_t port, uint8_t version, void* reply);
void dk_kad_on_search_find_reply(DK_LOOKUP* lookup, uint32_t ip, uint16_t port, uint8_t version, void* reply);

// ---- search operations of network 1 ----
int32_t dk_kad_search_alloc(DK_SEARCH** search);
int32_t dk_kad_search_start(DK_SEARCH* search);
int32_t dk_kad_search_tick(DK_SEARCH* search);
int32_t dk_kad_search_stop(DK_SEARCH* search);
int32_t dk_kad_search_free(DK_SEARCH* search);
int32_t dk_kad_search_set_file_size(DK_SEARCH* search, uint64_t size);
DK_LOOKUP* dk_kad_search_lookup(DK_SEARCH* search);
uint32_t dk_kad_search_source_count(DK_SEARCH* search);
