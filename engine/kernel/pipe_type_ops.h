// PIPE_TYPE_OPS: what the connect manager and the dispatcher do with the
// pipes and sources of one type, defined in that pipe type's own file (HTTP,
// FTP and peer pipes in the kernel, BitTorrent and eMule pipes in p2p). Each
// pipe carries a pointer to its type's table; the connect manager keeps one
// table per source type (connect_manager_register_pipe_type), registered by
// the kernel's connect manager start for its own three types and by the
// BitTorrent and eMule modules at their start. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/runtime/range_list.h"

struct DATA_PIPE;
struct RESOURCE;

// What a source is made from; each type reads its own fields.
struct PIPE_SOURCE_ARGS {
    // HTTP and FTP servers
    const char* url;
    uint32_t url_len;
    const char* ref;  // referrer (HTTP), or null
    uint32_t ref_len;
    uint32_t origin;  // 1: the task's origin URL
    // peers of the service's network
    const char* peer_id;        // 16 characters
    const uint8_t* content_id;  // 20 bytes
    uint64_t file_size;
    uint8_t capability;
    uint8_t level;
    uint8_t kind;
    // peers of every network (BitTorrent: ip and tcp_port; eMule: client id or ip and tcp_port)
    uint32_t ip;
    uint16_t tcp_port;
    uint16_t udp_port;
    // eMule peers
    uint32_t server_ip;
    uint16_t server_port;
    const uint8_t* user_hash;  // 16 bytes, or null
    // BitTorrent peers: the task's info key (20 bytes), part of the peer's key
    const uint8_t* info_key;
};

struct PIPE_TYPE_OPS {
    const char* name;
    uint32_t resource_type;  // RESOURCE_TYPE_*: the sources this type connects to
    uint32_t pipe_type;      // PIPE_TYPE_*
    uint32_t server;         // 1: a server (server lists and keys), 0: a peer

    // ---- sources ----
    int32_t (*resource_create)(const PIPE_SOURCE_ARGS* args, RESOURCE** out);
    int32_t (*resource_destroy)(RESOURCE** res);
    // The key under which the connect manager holds a peer made from args
    // (its peer keys); null: the connect manager keys the type itself.
    uint32_t (*resource_key)(const PIPE_SOURCE_ARGS* args, uint32_t* key);

    // ---- pipes ----
    // A pipe on res for the connect manager's owner; kind is the manager's
    // interface kind (PIPE_KIND_*), which some types look at.
    int32_t (*create)(void* owner, uint32_t kind, RESOURCE* res, DATA_PIPE** out);
    int32_t (*open)(DATA_PIPE* pipe);
    // Closes and frees the pipe.
    int32_t (*close)(DATA_PIPE* pipe);
    // The current speed, bytes/s.
    uint32_t (*speed)(DATA_PIPE* pipe);
    // Peers that choke: their rank level (standard: the settings' level of a
    // BitTorrent peer) and whether they are unchoked. Null: never choked.
    uint32_t (*choke_level)(const DATA_PIPE* pipe, uint32_t standard);
    int32_t (*is_unchoked)(DATA_PIPE* pipe);
    // Slot 0 of the P2SP interface: the pipe takes a range (pipe
    // coordinates); null: the type takes none there.
    int32_t (*change_range)(DATA_PIPE* pipe, const RANGE* range, uint32_t restart);
    // 1: a pipe whose range is taken back at a restart is told at once (an
    // empty range with the restart flag).
    uint32_t cancel_on_restart;
    // BitTorrent peers: a piece completed, the data manager's ranges changed.
    int32_t (*send_have)(DATA_PIPE* pipe, uint32_t piece);
    int32_t (*refresh_peer_ranges)(DATA_PIPE* pipe);

    // ---- server sources ----
    // Non-zero: the server serves ranges, so several pipes may share it.
    uint32_t (*accepts_ranges)(RESOURCE* res);
    // Non-zero: a server on a private address (kept through a pause of all).
    int32_t (*is_lan_server)(RESOURCE* res);
    // Non-zero: one more CDN pipe may open on the source. Null: only while
    // it has none.
    int32_t (*cdn_can_open)(const RESOURCE* res);
    // The file name the URL names (to buffer, NUL-terminated); 1 when it
    // names one. Null: no URL.
    int32_t (*file_name)(RESOURCE* res, char* buffer, uint32_t size);
    // The name the server's own answer gives the file, for a task that has
    // none (to buffer, NUL-terminated); 1 when it gives one. Null: the type's
    // servers name no file.
    int32_t (*server_file_name)(RESOURCE* res, char* buffer, uint32_t size);
    // The server's host and its statistics query text, or null (HTTP only).
    const char* (*host)(RESOURCE* res);
    const char* (*stat_query)(RESOURCE* res);
    // A server given through the engine API: its cookie (or null) is sent
    // with its requests. Null: the type takes none.
    int32_t (*set_api_source)(RESOURCE* res, const char* cookie, uint32_t cookie_len);
    // The task's origin: the "Cookie:" lines given with its URL are sent with
    // its requests. Null: the type sends no cookie.
    int32_t (*set_origin_cookie)(RESOURCE* res, const char* cookie, uint32_t cookie_len);

    // ---- peers of the service's network ----
    // The kind the hub gave the peer (P2P_RESOURCE). Null for other types.
    uint32_t (*peer_kind)(const RESOURCE* res);
};

// ---- what a source is, read from its type's table ----
// The table of the source's type: the registered one
// (connect_manager_register_pipe_type), else, for the kernel's own types
// (HTTP, FTP, peers of the service's network), the kernel's table; null for
// a null source or a type without one. Kept beside the registry
// (connect_manager.cpp). The byte statistics and the correction limits ask
// it instead of the source's type number.
const PIPE_TYPE_OPS* pipe_type_of_source(const RESOURCE* res);
// A server (HTTP, FTP): its type says so.
inline bool pipe_type_is_server(const PIPE_TYPE_OPS* type) { return type != nullptr && type->server != 0; }
// A peer of the service's network (CDN peers too): its type reads the kind
// the hub gave it.
inline bool pipe_type_is_service_peer(const PIPE_TYPE_OPS* type) {
    return type != nullptr && type->peer_kind != nullptr;
}
