// BitTorrent task: the selected files of one torrent downloaded into a save
// folder. It begins with the DOWNLOAD_TASK head that every kernel task
// shares and adds the torrent, the BT data manager, one record per selected
// file and the table of sub-file statuses that the download manager's
// thread reads. Peers come from the torrent's trackers and from the DHT
// through the resource queries; each becomes a BT peer resource and a BT
// pipe in the task's connect manager.
//
// A task may also start from a magnet link (bt_magnet.h): it then waits for
// the torrent's metadata before anything else is built.
//
// Engine thread only, except bt_task_get_sub_file_info.
#pragma once

#include <cstdint>

#include "engine/kernel/download_task.h"
#include "engine/p2p/bt_data_manager.h"
#include "engine/p2p/torrent.h"
#include "engine/runtime/flag_lock.h"
#include "engine/runtime/list.h"
#include "engine/runtime/rb_map.h"

struct BT_MAGNET;
struct CONNECT_MANAGER;

// Published status of one selected file of a BitTorrent task.
struct BT_SUB_FILE_INFO {
    uint32_t file_index;
    uint64_t size;
    uint64_t received_bytes;
    uint64_t written_bytes;
    uint32_t percent;
    uint32_t status;
    uint32_t hub_state;
    uint32_t error_code;
    uint32_t hub_data_valid;
    uint32_t acceleration_state;
};

// Query states of trackers, the DHT and the BT hub.
constexpr uint32_t BT_QUERY_NONE = 0;
constexpr uint32_t BT_QUERY_RUNNING = 1;
constexpr uint32_t BT_QUERY_ANSWERED = 2;
constexpr uint32_t BT_QUERY_FAILED = 3;
constexpr uint32_t BT_QUERY_ENDED = 4;  // cancelled; for the BT hub: answered without usable data

// Acceleration states of a sub-file.
constexpr uint32_t BT_ACCEL_NONE = 0;
constexpr uint32_t BT_ACCEL_RUNNING = 1;
constexpr uint32_t BT_ACCEL_ENDED = 4;  // not eligible, or over

constexpr uint32_t BT_REANNOUNCE_MS = 120000;
constexpr uint32_t BT_HUB_RETRY_MS = 120000;
constexpr int32_t BT_HUB_RETRY_CODE = 131;  // a failed BT-hub query waits for its retry

// Task side of one selected file.
struct BT_SUB_FILE {
    uint32_t file_index;
    const char* name;  // the torrent's text
    uint32_t name_len;
    uint64_t size;
    uint64_t received;
    uint64_t written;
    uint32_t percent;
    uint32_t status;  // BT_SUB_WAITING, _DOWNLOADING, _COMPLETED or _FAILED
    uint32_t hub_state;
    int32_t error_code;
    uint32_t hub_value;
    uint32_t hub_data_valid;
    uint32_t acceleration_state;
    uint32_t published;  // 1: copied into the published table at the next refresh
};

struct BT_TASK {
    DOWNLOAD_TASK head;  // type 1; file_size is the selected size
    uint32_t has_written;
    DOWNLOAD_TASK_REPORT_STAT hub_stat;  // the acceleration's hub queries
    BT_DATA_MANAGER data_manager;
    TORRENT* torrent;
    MAP sub_files;      // &file_index -> BT_SUB_FILE*
    MAP accelerations;  // &file_index -> acceleration record
    LIST hub_queries;   // pending BT-hub queries
    LIST* trackers;     // the torrent's announce URLs (borrowed)
    uint32_t tracker_state;
    uint32_t dht_state;
    uint32_t hub_retry_timer;
    uint32_t reannounce_timer;
    uint32_t hub_query_counter;
    // the published table
    FLAG_LOCK* table_lock;
    BT_SUB_FILE_INFO* table;
    uint32_t table_count;
    // magnet
    BT_MAGNET* magnet;
    uint32_t is_magnet;
    // kept for the task's life
    SET selection;       // u32* into selected
    uint32_t* selected;  // the selected indexes in the caller's order
    uint32_t selected_count;
    char* save_folder;
    uint32_t save_folder_len;
    int32_t slot;           // published-table slot, -1 none
    uint32_t data_ready;    // 1 once the torrent, data manager and dispatcher exist
    uint32_t data_closing;  // a failed build's data manager is closing
    uint32_t destroyed;     // bt_task_destroy ran
};

// The creation parameters (the engine API's call record).
struct BT_TASK_PARAM {
    const char* torrent_path;  // a .torrent path, or a magnet link
    uint32_t torrent_path_len;
    const char* save_folder;
    uint32_t save_folder_len;
    const uint32_t* selected;
    uint32_t selected_count;
    uint32_t encoding_mode;
    uint32_t* task_id;
};

int32_t bt_task_module_init();
int32_t bt_task_module_uninit();

// 0 and a zeroed task with empty maps and list; 1025 when the pool is empty.
int32_t bt_task_alloc(BT_TASK** task);
// call: the engine API call record of oz_create_bt_task (OZ_CREATE_BT_CALL).
// pending: a failed creation finishes asynchronously (bt_task_finish_release).
int32_t bt_task_create(void* call, BT_TASK* task, uint32_t* pending);
int32_t bt_task_create_with(const BT_TASK_PARAM* param, BT_TASK* task, uint32_t* pending);
int32_t bt_task_start(BT_TASK* task);
int32_t bt_task_stop(BT_TASK* task);
// 4120 when the release completes later.
int32_t bt_task_destroy(BT_TASK* task);
// Once a second, before bt_task_on_timer.
int32_t bt_task_update_info(BT_TASK* task);
// The data manager's tick (once a second, after the refresh).
int32_t bt_task_on_timer(BT_TASK* task);
int32_t bt_task_register_sub_file_table(BT_TASK* task, uint32_t slot);
// Any thread. 0; 15364 when the index is not selected; 1174 when the engine
// thread holds the table.
int32_t bt_task_get_sub_file_info(uint32_t slot, int32_t file_index, BT_SUB_FILE_INFO* out);
int32_t bt_task_is_same_info_hash(BT_TASK* task, const uint8_t info_hash[20]);
int32_t bt_task_has_sub_file_gcid(BT_TASK* task, const uint8_t gcid[20]);
// The task's connect manager for the sub-file with this gcid, or null.
CONNECT_MANAGER* bt_task_find_sub_file_by_gcid(BT_TASK* task, const uint8_t gcid[20], int32_t* file_index);

// Trackers and DHT.
int32_t bt_task_announce_trackers(BT_TASK* task);
int32_t bt_task_start_dht(BT_TASK* task);
// A peer of a tracker or the DHT; owner is a task or a magnet context.
void bt_task_on_peer_found(void* owner, uint32_t ip, uint16_t port);
// A peer that connected to us and sent handshake (BT_HANDSHAKE_LEN bytes)
// from ip (network order) and port (host order): the started task of the
// handshake's info hash takes it as a peer, a pipe opened on sock in its
// connect manager. 0: the socket is the pipe's; otherwise it stays the
// caller's (7169 when no started task has the hash).
int32_t bt_task_accept_peer(int32_t sock, uint32_t ip, uint16_t port, const char* handshake);

// What a task's data manager calls back (bt_data_manager.h).
int32_t bt_task_on_sub_file_started(BT_TASK* task, uint32_t file_index);
int32_t bt_task_notify_have(BT_TASK* task, uint32_t piece);
int32_t bt_task_refresh_peer_ranges(BT_TASK* task);
int32_t bt_task_report_sub_file(BT_TASK* task, uint32_t file_index, int32_t ok);
// A sub-file that was not opened for a play read closed: its per-file report.
int32_t bt_task_report_sub_file_closed(BT_TASK* task, uint32_t file_index);
// A played sub-file's statistics (REPORTER_PLAY_STAT_COUNT words, or null
// for none) go to the reporter when its play ends.
int32_t bt_task_report_play(BT_TASK* task, uint32_t file_index, const uint32_t* play_stat);
int32_t bt_task_report_done(BT_TASK* task);
int32_t bt_task_finish_release(BT_TASK* task);
