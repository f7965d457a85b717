// DHT messages: the KRPC protocol of the BitTorrent DHT (bencoded
// dictionaries in single UDP datagrams) for network 0 of the DHT and Kad
// module. A light node: it answers ping, find_node, get_peers and
// announce_peer with its own id and nodes of its routing table, stores no
// peers, and hands the peers its searches find to the DHT peer callback.
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/p2p/dk.h"
#include "engine/p2p/dk_rt.h"

constexpr uint32_t DK_DHT_MSG_SIZE = 1024;
constexpr uint32_t DK_DHT_NODE_INFO_LEN = 26;  // id, IPv4 address, port
constexpr uint32_t DK_DHT_PEER_INFO_LEN = 6;   // IPv4 address, port
constexpr uint32_t DK_DHT_TOKEN_LEN = 10;
// Longest transaction id copied into an answer, and longest token kept.
constexpr uint32_t DK_DHT_MAX_TID_LEN = 32;
constexpr uint32_t DK_DHT_MAX_TOKEN_LEN = 64;

// ---- query makers (a new buffer and its length; key = the transaction number) ----
int32_t dk_dht_ping(char** buf, uint32_t* len);
int32_t dk_dht_find_node(DK_CANDIDATE* candidate, const uint8_t* target, uint8_t kind, char** buf, uint32_t* len,
                         uint32_t* key);
int32_t dk_dht_get_peers(DK_CANDIDATE* candidate, const uint8_t* info_hash, uint8_t kind, char** buf, uint32_t* len,
                         uint32_t* key);
int32_t dk_dht_announce_peer(const uint8_t* info_hash, uint16_t port, const char* token, uint32_t token_len, char** buf,
                             uint32_t* len);

// ---- answer makers (t: the query's transaction id, copied) ----
int32_t dk_dht_answer_ping(const char* t, uint32_t t_len, char** buf, uint32_t* len);
int32_t dk_dht_answer_find_node(const char* t, uint32_t t_len, const uint8_t* nodes, uint32_t nodes_len, char** buf,
                                uint32_t* len);
int32_t dk_dht_answer_get_peers(const char* t, uint32_t t_len, const uint8_t* nodes, uint32_t nodes_len,
                                const char* token, uint32_t token_len, char** buf, uint32_t* len);

// ---- reader: the DHT endpoint's packet handler ----
// 0 when the datagram was read; an error when it was dropped.
int32_t dk_dht_handle_packet(uint32_t ip, uint16_t port, char* data, uint32_t len);

// ---- reply handlers of lookups (reply: the "r" dictionary) ----
void dk_dht_on_find_node_reply(DK_LOOKUP* lookup, uint32_t ip, uint16_t port, uint8_t version, void* reply);
void dk_dht_on_get_peers_reply(DK_LOOKUP* lookup, uint32_t ip, uint16_t port, uint8_t version, void* reply);

// ---- search operations of network 0 ----
int32_t dk_dht_search_alloc(DK_SEARCH** search);
int32_t dk_dht_search_start(DK_SEARCH* search);
int32_t dk_dht_search_tick(DK_SEARCH* search);
int32_t dk_dht_search_stop(DK_SEARCH* search);
int32_t dk_dht_search_free(DK_SEARCH* search);
// A torrent's node: a candidate of the search's lookup unless it is running.
int32_t dk_dht_search_add_node(DK_SEARCH* search, uint32_t ip, uint16_t port);
// The lookup of a DHT search.
DK_LOOKUP* dk_dht_search_lookup(DK_SEARCH* search);
