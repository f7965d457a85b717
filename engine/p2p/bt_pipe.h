// BitTorrent peer sources (resource type 104) and pipes (pipe type 204).
// A pipe is one TCP connection to one peer: it speaks the peer wire
// (engine/p2p/bt_peer_wire.h), downloads the units the dispatcher hands it
// as blocks, up to BT_PIPE_DEPTH consecutive 16 KiB units asked for at once,
// delivers whole units to the BT data manager through its interface and
// serves the peer's requests for pieces we have and have checked. In
// metadata mode it only fetches the torrent's info dictionary (metadata
// exchange) for a metadata sink.
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/data_pipe.h"
#include "engine/kernel/resource.h"
#include "engine/p2p/bt_peer_wire.h"
#include "engine/runtime/bitmap.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/speed_limit.h"

struct BT_DATA_MANAGER;
struct BT_READ_REQUEST;

struct BT_RESOURCE {
    RESOURCE base;  // type 104
    uint32_t ip;    // network order
    uint16_t port;  // host order
};

// Who receives a metadata-mode pipe's metadata: the info hash it must have,
// and a call with the verified info dictionary (valid during the call).
struct BT_METADATA_SINK {
    uint8_t info_hash[20];
    void (*on_metadata)(BT_METADATA_SINK* sink, DATA_PIPE* pipe, const char* data, uint32_t length);
    void* user_data;
    uint32_t pieces_received;  // metadata pieces any pipe took, counted by the pipes
};

constexpr uint32_t BT_PIPE_TIMER_MS = 10000;
constexpr uint32_t BT_PIPE_IDLE_MS = 120001;
constexpr uint32_t BT_PIPE_KEEP_ALIVE_MS = 50000;
constexpr uint32_t BT_PIPE_BUFFER_WAIT_MS = 1000;
constexpr uint32_t BT_PIPE_UPLOAD_QUEUE = 32;  // a request joins a queue holding at most this many
constexpr uint32_t BT_PIPE_MAX_PENDING = 64;   // blocks asked for and not yet come
// Units asked for at once: a peer that answers requests in rounds (a
// transmission-daemon sends what is queued when its output drains) always
// has the next ones queued.
constexpr uint32_t BT_PIPE_DEPTH = 64;
constexpr int32_t BT_PIPE_READ_ON = 15391;  // a handler waits for a buffer and reads on by itself
constexpr int32_t BT_PIPE_READ_ON_2 = 15409;

// Socket side of a pipe.
struct BT_PIPE_SOCKET {
    int32_t sock;  // -1 none
    struct BT_PIPE* pipe;
    char* buffer;  // received bytes not yet handled
    uint32_t capacity;
    uint32_t filled;
    SPEED_METER meter;
    uint32_t ops;      // socket operations outstanding
    uint32_t reading;  // 1 while a receive is outstanding
    uint32_t closing;  // released when the last operation completes
    uint32_t busy;     // 1 while received messages are handled (a close then waits for their end)
};

// A unit asked for: its bytes in the torrent stream, the blocks still to
// come and the buffer they are copied into (taken at the first block).
struct BT_PIPE_UNIT {
    uint32_t unit;
    uint64_t span_pos;
    uint32_t span_length;
    uint32_t blocks_left;
    char* buffer;
    uint32_t buffer_length;
};

struct BT_PIPE {
    DATA_PIPE base;  // type 204
    uint32_t state_time;
    uint32_t last_request_time;
    BT_PIPE_SOCKET* wrap;
    uint8_t peer_id[20];
    uint32_t last_receive_time;
    uint32_t last_send_time;
    uint32_t keep_alive_timer;
    uint32_t piece_length;
    uint32_t piece_count;
    uint64_t total_size;
    BITMAP peer_bits;
    BT_BLOCK pending[BT_PIPE_MAX_PENDING];
    uint32_t pending_count;
    BT_BLOCK upload[BT_PIPE_UPLOAD_QUEUE + 1];
    uint32_t upload_count;
    uint32_t serving;  // 1 while a read for the peer is outstanding
    uint32_t next_unit;
    uint32_t units_left;
    BT_PIPE_UNIT flight[BT_PIPE_DEPTH];  // units asked for, in unit order; cur_range spans them
    uint32_t flight_count;
    uint32_t buffer_timer;
    uint32_t unchoked;       // the peer unchoked us
    uint32_t peer_unchoked;  // we unchoked the peer (it said it is interested)
    uint32_t just_connected;
    uint32_t metadata_mode;
    uint32_t handshaken;
    // metadata mode
    BT_METADATA_SINK* sink;
    uint8_t peer_ut_metadata;
    uint64_t metadata_size;
    uint32_t metadata_pieces;
    char* metadata;
    BITMAP metadata_bits;
};

// ---- resources ----
int32_t bt_resource_create(RESOURCE** resource, uint32_t ip, uint16_t port);
// Frees it and nulls the pointer; -1 when it is not of type 104.
int32_t bt_resource_destroy(RESOURCE** resource);
// 31-bit key of a peer: ELF hash over the 20-byte key, the four address
// bytes (network order, taken as signed) and the port (low byte first, signed);
// also returned.
uint32_t bt_resource_hash(uint32_t ip, uint16_t port, const uint8_t key[20], uint32_t* hash);

// ---- pipes ----
// The pool of pipe records; made by the BitTorrent module's start, which
// also fills the BitTorrent interface tables and registers the pipe type
// with the connect manager (the stop unregisters it).
int32_t bt_pipe_module_init();
int32_t bt_pipe_module_uninit();
// Fills the BitTorrent sub-file and task interface tables
// (pipe_interface_get_bt_sub_ops, pipe_interface_get_bt_ops); 0.
int32_t bt_pipe_interface_tables_fill();
// The BitTorrent pipes' type table.
const PIPE_TYPE_OPS* bt_pipe_get_type();

int32_t bt_pipe_create(BT_DATA_MANAGER* dm, RESOURCE* resource, DATA_PIPE** pipe);
int32_t bt_pipe_open(DATA_PIPE* pipe);
// Opens the pipe on an accepted connection whose peer sent handshake
// (BT_HANDSHAKE_LEN bytes, its info hash already matched to the task): our
// handshake and bitfield go out and the peer wire runs as on a connection of
// ours. On success the pipe owns sock; on a failure it stays the caller's.
int32_t bt_pipe_open_accepted(DATA_PIPE* pipe, int32_t sock, const char* handshake);
// Ends the pipe and frees it (at once, or when its socket operations are cancelled).
int32_t bt_pipe_close(DATA_PIPE* pipe);
int32_t bt_pipe_set_metadata_mode(DATA_PIPE* pipe);
// Metadata mode for this sink (before opening).
int32_t bt_pipe_set_metadata_sink(DATA_PIPE* pipe, BT_METADATA_SINK* sink);
// Takes a dispatched range; restart 1 cancels outstanding requests first.
int32_t bt_pipe_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart);
uint32_t bt_pipe_get_speed(DATA_PIPE* pipe);
int32_t bt_pipe_is_unchoked(DATA_PIPE* pipe);
int32_t bt_pipe_send_have(DATA_PIPE* pipe, uint32_t piece);
int32_t bt_pipe_update_peer_ranges(DATA_PIPE* pipe);
