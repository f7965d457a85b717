// Sub-file manager of a BitTorrent task: one record per selected file, of
// which at most "bt.sub_file_max_num" are open and downloading at once, and
// only while the sizes of the open ones stay below
// "bt.max_cur_downloading_size" (a larger file is downloaded in windows of
// that size). An open sub-file is a kernel FILE_INFO writing "<name>.vx"
// beside its state file "<name>.vx.cfg"; the manager recognises files already
// complete or partly downloaded, opens, fills and closes sub-files, fails idle
// ones, verifies finished files by their content ids and gives them their
// names. It sits at the start of the BT data manager and is driven by it.
//
// Every name and folder comes from the torrent reader, which makes each path
// element a single name; the manager joins them under the save folder only.
//
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/file_info.h"
#include "engine/runtime/rb_map.h"
#include "engine/runtime/speed_limit.h"

struct BT_DATA_MANAGER;
struct TORRENT;
struct RESOURCE;

// Sub-file statuses.
constexpr uint32_t BT_SUB_WAITING = 0;
constexpr uint32_t BT_SUB_DOWNLOADING = 1;
constexpr uint32_t BT_SUB_COMPLETED = 2;
constexpr uint32_t BT_SUB_FAILED = 3;

// Open states.
constexpr uint32_t BT_SUB_OPENING = 0;
constexpr uint32_t BT_SUB_OPEN = 1;
constexpr uint32_t BT_SUB_CLOSING = 2;
constexpr uint32_t BT_SUB_CLOSED = 3;

constexpr uint32_t BT_SAVE_FOLDER_MAX = 511;
constexpr uint32_t BT_FULL_PATH_MAX = 1015;  // below 1016 characters

struct BT_SUB_FILE_MANAGER;

struct BT_SUB_FILE_STATE {
    uint32_t file_index;
    uint32_t status;
    FILE_INFO* file_info;  // null while closed
    uint32_t started;
    BT_SUB_FILE_MANAGER* manager;
    uint64_t size;
    uint64_t received;
    uint64_t written;
    int32_t phase;  // phase while open, or the failure code
    uint32_t hub_hashes;
    uint32_t acceleration_over;
    uint32_t completing;
    uint32_t open_state;
    SPEED_METER speed;
    uint32_t idle_ticks;
    uint32_t start_time;
    uint32_t download_seconds;
    uint64_t from_server;
    uint64_t from_peer;
    uint64_t from_peer_2_3;
    uint64_t from_other;
    uint32_t vod_requested;
};

struct BT_SUB_FILE_MANAGER {
    MAP files;  // &file_index -> BT_SUB_FILE_STATE*
    uint32_t open_count;
    BT_DATA_MANAGER* dm;
    TORRENT* torrent;
    char save_folder[BT_SAVE_FOLDER_MAX + 1];
    uint32_t folder_len;
    uint64_t received_total;
    uint64_t written_total;
    uint64_t torrent_size;
    uint64_t selected_size;
    uint64_t current_downloading_size;
    uint32_t tick_posted;
    uint32_t closing_all;
    uint32_t window_number;
    int32_t windowed_file;  // -1 none
    uint32_t all_complete_reported;
    uint32_t complete_reported_once;
    uint64_t from_server;
    uint64_t from_peer;
    uint64_t from_peer_2_3;
    uint32_t phases_timer;  // a phases pass right after a piece verdict (0: none pending)
};

// Settings "bt.sub_file_max_num" (3), "bt.max_cur_downloading_size"
// (314572800) and "bt.sub_file_idle_ticks" (300).
int32_t bt_sub_file_manager_load_settings();

// 15364 for an index at or beyond the file count, 6152 for a save folder too
// long; files found complete, partial or stale on disk are taken, resumed or
// removed here.
int32_t bt_sub_file_manager_init(BT_SUB_FILE_MANAGER* m, BT_DATA_MANAGER* dm, TORRENT* torrent,
                                 const uint32_t* selected, uint32_t count, const char* save_folder,
                                 uint32_t folder_len);
// Closes every sub-file; once all are closed the records are freed and the
// data manager ends its release.
int32_t bt_sub_file_manager_close_all(BT_SUB_FILE_MANAGER* m);
// The two passes of the data manager's tick.
int32_t bt_sub_file_manager_tick_phases(BT_SUB_FILE_MANAGER* m);
// A phases pass right after the caller returns (a piece passed: a file that
// waits for its pieces may finish now rather than at the next tick).
int32_t bt_sub_file_manager_phases_soon(BT_SUB_FILE_MANAGER* m);
int32_t bt_sub_file_manager_tick(BT_SUB_FILE_MANAGER* m);

// 15364 not selected, 15403 closing or closed, 15384 no file record; else
// file_info_put_data's result (6176 already received). A refused buffer is
// the caller's to free.
int32_t bt_sub_file_manager_put_data(BT_SUB_FILE_MANAGER* m, uint32_t file_index, const RANGE* range, char** buffer,
                                     uint32_t data_length, uint32_t buffer_length, RESOURCE* resource);
// 15364, 15403 unless open, 15384; else file_info_read_data.
int32_t bt_sub_file_manager_read(BT_SUB_FILE_MANAGER* m, uint32_t file_index, RANGE_DATA_BUFFER* request,
                                 FM_READ_CALLBACK callback, void* user);
// 15364, 15410 when complete; else it becomes the play file.
int32_t bt_sub_file_manager_select_vod_file(BT_SUB_FILE_MANAGER* m, uint32_t file_index);
// 0 finishes the sub-file; another code fails it with that code.
int32_t bt_sub_file_manager_set_result(BT_SUB_FILE_MANAGER* m, uint32_t file_index, int32_t code);
int32_t bt_sub_file_manager_flush_all(BT_SUB_FILE_MANAGER* m);
// 1 and the next window opened when a sub-file is downloaded in windows.
int32_t bt_sub_file_manager_next_window(BT_SUB_FILE_MANAGER* m);

// ---- content ids ----
int32_t bt_sub_file_manager_set_cid(BT_SUB_FILE_MANAGER* m, uint32_t file_index, const uint8_t cid[20]);
// 1 when available (computed from the file and stored when none is).
int32_t bt_sub_file_manager_get_cid(BT_SUB_FILE_MANAGER* m, uint32_t file_index, uint8_t out[20]);
int32_t bt_sub_file_manager_set_gcid(BT_SUB_FILE_MANAGER* m, uint32_t file_index, const uint8_t gcid[20]);
int32_t bt_sub_file_manager_get_gcid(BT_SUB_FILE_MANAGER* m, uint32_t file_index, uint8_t out[20]);
int32_t bt_sub_file_manager_calc_gcid(BT_SUB_FILE_MANAGER* m, uint32_t file_index, uint8_t out[20]);
// 1 with the block count and hashes when the table came from outside or is complete.
int32_t bt_sub_file_manager_get_bcid(BT_SUB_FILE_MANAGER* m, uint32_t file_index, uint32_t* count,
                                     const uint8_t** hashes);
// Block hashes from the service's hub: 15384 without a file record; ignored
// while closing.
int32_t bt_sub_file_manager_set_bcid(BT_SUB_FILE_MANAGER* m, uint32_t file_index, uint64_t size, uint32_t hub_word,
                                     const uint8_t* hashes, uint32_t count, uint32_t block_size);

// ---- facts ----
BT_SUB_FILE_STATE* bt_sub_file_manager_find(BT_SUB_FILE_MANAGER* m, uint32_t file_index);
uint32_t bt_sub_file_manager_get_status(BT_SUB_FILE_MANAGER* m, uint32_t file_index);
int32_t bt_sub_file_manager_get_err_code(BT_SUB_FILE_MANAGER* m, uint32_t file_index);
uint32_t bt_sub_file_manager_get_percent(BT_SUB_FILE_MANAGER* m, uint32_t file_index);
uint64_t bt_sub_file_manager_get_received(BT_SUB_FILE_MANAGER* m, uint32_t file_index);
uint64_t bt_sub_file_manager_get_written(BT_SUB_FILE_MANAGER* m, uint32_t file_index);
uint32_t bt_sub_file_manager_get_download_time(BT_SUB_FILE_MANAGER* m, uint32_t file_index);
// 1 when open and not checked against hub hashes: its data may be read for uploads.
int32_t bt_sub_file_manager_is_readable(BT_SUB_FILE_MANAGER* m, uint32_t file_index);
// 1 when the sub-file was downloaded, checked and closed under its own name:
// its bytes are read from that file (bt_sub_file_manager_read_done_file).
int32_t bt_sub_file_manager_is_done_file(BT_SUB_FILE_MANAGER* m, uint32_t file_index);
// Reads length bytes at offset of a done file into out (no symbolic link is
// followed); 0, or the open or read failure.
int32_t bt_sub_file_manager_read_done_file(BT_SUB_FILE_MANAGER* m, uint32_t file_index, uint64_t offset,
                                           uint32_t length, char* out);
// 0 when downloading and not closing, else 15378.
int32_t bt_sub_file_manager_is_downloading_open(BT_SUB_FILE_MANAGER* m, uint32_t file_index);
// Totals.
uint32_t bt_sub_file_manager_get_total_percent(BT_SUB_FILE_MANAGER* m);
uint64_t bt_sub_file_manager_get_received_total(BT_SUB_FILE_MANAGER* m);
uint64_t bt_sub_file_manager_get_written_total(BT_SUB_FILE_MANAGER* m);
