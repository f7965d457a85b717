// Magnet metadata: a BitTorrent task that starts from a magnet link has only
// the info hash. Its metadata context asks the link's trackers and the DHT
// for peers, connects to them through a connect manager whose BT pipes run
// in metadata mode (the metadata exchange), and once one peer has sent the
// whole info dictionary, and its SHA-1 is the info hash, writes a .torrent
// from it and the link's trackers. The task then builds itself from that
// file like any torrent task. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/connect_manager.h"
#include "engine/p2p/bt_pipe.h"
#include "engine/runtime/list.h"

constexpr uint32_t BT_MAGNET_KIND = 3;  // first field: peer results tell it from a task by it

constexpr uint32_t BT_MAGNET_FETCHING = 0;
constexpr uint32_t BT_MAGNET_READY = 1;
constexpr uint32_t BT_MAGNET_FAILED = 2;

// States of the tracker and DHT searches for the magnet's peers.
constexpr uint32_t BT_MAGNET_QUERY_NONE = 0;
constexpr uint32_t BT_MAGNET_QUERY_ASKING = 1;
constexpr uint32_t BT_MAGNET_QUERY_ANSWERED = 2;
constexpr uint32_t BT_MAGNET_QUERY_FAILED = 3;

constexpr uint32_t BT_MAGNET_MAX_TRACKERS = 32;
constexpr uint32_t BT_MAGNET_ANNOUNCE_TEXT = 16384;  // the joined tracker text
constexpr uint32_t BT_MAGNET_ANNOUNCE_DICT = 16377;  // the encoded announce dictionary
constexpr uint32_t BT_MAGNET_PATH_MAX = 1024;

struct BT_MAGNET {
    uint32_t kind;  // BT_MAGNET_KIND
    LIST trackers;  // char* (pw_malloc'd)
    uint8_t info_hash[20];
    uint32_t state;
    uint32_t tracker_state;  // BT_MAGNET_QUERY_*
    uint32_t dht_state;      // BT_MAGNET_QUERY_*
    uint32_t polls;          // seconds since the last announce
    CONNECT_MANAGER cm;      // pipe interface kind 5: metadata mode
    uint32_t cm_ready;
    BT_METADATA_SINK sink;  // what the metadata-mode pipes deliver to
    // the metadata store
    char folder[BT_MAGNET_PATH_MAX];  // ends with "/"
    char file_name[64];               // "<info hash hex>.torrent"
    uint32_t peer_counter;            // numbers the peers' temporary files
    void* task;                       // the BT task waiting for it
    uint32_t quiet_since_ms;          // pw_now_ms of the last metadata piece (or of the first poll)
    uint32_t pieces_seen;             // sink.pieces_received at the last poll
    uint32_t polled;                  // 1 once polled
};

// Seconds without any metadata piece after which the fetch fails (state 2):
// the setting "bt.magnet_metadata_timeout", 300 when it is not stored or not
// above 0.
constexpr int32_t BT_MAGNET_METADATA_TIMEOUT_S = 300;

// A magnet link's info hash (btih, 40 hex digits or 32 base32 characters)
// and its "tr" tracker URLs (percent-decoded; at most BT_MAGNET_MAX_TRACKERS,
// each below 1024 bytes). 0, or 1624 for a link that is not a BitTorrent
// magnet link. trackers may be null; its strings are pw_malloc'd.
int32_t bt_magnet_parse(const char* link, uint32_t len, uint8_t info_hash[20], LIST* trackers);
// 1 when the text begins "magnet:?" (any case).
int32_t bt_magnet_is_link(const char* text, uint32_t len);

// A context for the link, storing into folder (the save folder); the
// trackers are announced and the DHT asked at once.
int32_t bt_magnet_create(BT_MAGNET** out, void* task, const char* link, uint32_t len, const char* folder,
                         uint32_t folder_len);
// Queries, pipes, temporary files and the record; null is allowed.
int32_t bt_magnet_release(BT_MAGNET* magnet);
uint32_t bt_magnet_get_state(const BT_MAGNET* magnet);
// The .torrent's path (folder, file name); at most cap bytes with the NUL.
int32_t bt_magnet_get_torrent_path(const BT_MAGNET* magnet, char* buf, uint32_t cap);
const char* bt_magnet_get_folder(const BT_MAGNET* magnet);
// A peer of a tracker or the DHT.
int32_t bt_magnet_add_peer(BT_MAGNET* magnet, uint32_t ip, uint16_t port);
// Once a second while the task waits; the state becomes BT_MAGNET_FAILED
// after the metadata time-out without a metadata piece.
int32_t bt_magnet_poll(BT_MAGNET* magnet);
// The sink of a metadata-mode pipe whose data owner is a metadata context
// (null for anything else).
BT_METADATA_SINK* bt_magnet_sink_of(void* owner);

// Assembles "<folder><file name>" from an info dictionary and the tracker
// list (step by step as the peer delivered it: the temporary file number is
// the peer's); 0 when written (or already there), else the error.
int32_t bt_magnet_build_torrent(BT_MAGNET* magnet, uint32_t peer_number, const char* info, uint32_t info_len);
