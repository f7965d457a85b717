// BT data manager: the data side of one BitTorrent task. It keeps the task's
// view of its data in the task's unit space (bt_range_switch.h): which units
// are wanted, received and verified; it routes data from BitTorrent pipes
// and from accelerated sub-file pipes to the sub-files; it answers the
// dispatcher (what to fetch next, the play-while-downloading windows
// included); it takes the piece checker's verdicts and the block verdicts of
// sub-files checked against the service's block hashes, blames the sources
// of bad data through the correct manager and has it fetched again; and it
// keeps the bitmap of verified pieces that BitTorrent pipes advertise.
//
// The kernel reaches it through the two PIPE_INTERFACE_OPS tables of a
// BitTorrent task and sub-file (pipe_interface.h), its dispatcher operations,
// the download manager's play reads, the reporter's getters and a tick once
// a second. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/correct_manager.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/kernel/range_map.h"
#include "engine/p2p/bt_piece_checker.h"
#include "engine/p2p/bt_range_switch.h"
#include "engine/p2p/bt_sub_file_manager.h"
#include "engine/runtime/bitmap.h"
#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"

struct BT_TASK;
struct DATA_PIPE;
struct DOWNLOAD_TASK;
struct RESOURCE;
struct TORRENT;

// Data statuses.
constexpr uint32_t BT_DM_CLOSED = 99;
constexpr uint32_t BT_DM_COMPLETE = 100;
constexpr uint32_t BT_DM_RUNNING = 101;

constexpr uint32_t BT_VOD_NONE = 0xFFFFFFFFu;  // no play file / play position past the end

struct BT_DATA_MANAGER {
    BT_SUB_FILE_MANAGER sub_files;  // first
    CORRECT_MANAGER correct;        // error blocks; need list: ranges a play read asked for
    RANGE_MAP range_map;            // resource -> torrent ranges it delivered, not yet verified
    BT_RANGE_LISTS lists;           // received and wanted
    BT_RANGE_SWITCH range_switch;
    BT_PIECE_CHECKER checker;  // with the boundary-piece file
    LIST upload_reads;         // BT_UPLOAD_READ*
    uint32_t status;
    BT_TASK* task;
    uint32_t vod_mode;
    uint32_t vod_file;      // BT_VOD_NONE: none
    uint32_t vod_position;  // torrent unit where the next window starts; BT_VOD_NONE past the end
    uint32_t vod_windows;
    BITMAP pieces;             // one bit a piece, set when it passed its check and its data is there
    RANGE_LIST boundary_copy;  // boundary units to copy into a sub-file that started
    uint32_t copy_pending;
    TORRENT* torrent;
    uint32_t releasing;  // the sub-files are closing for the release
};

// A peer's request of an upload read.
struct BT_READ_REQUEST {
    uint64_t pos;  // in the torrent's byte stream
    uint32_t length;
};

// An upload read ends: the pipe, its request and buffer, 0 or the failure,
// and the bytes delivered.
typedef void (*BT_UPLOAD_READ_CALLBACK)(DATA_PIPE* pipe, BT_READ_REQUEST* request, char* buffer, int32_t code,
                                        uint32_t length);

// ---- module and life cycle ----
int32_t bt_data_manager_module_init();
int32_t bt_data_manager_module_uninit();
// 6152 for a save folder of 512 characters or more; 15364 for a selected
// index the torrent does not have; the parts' errors (everything made so far
// is released again).
int32_t bt_data_manager_init(BT_DATA_MANAGER* dm, BT_TASK* task, TORRENT* torrent, const uint32_t* selected,
                             uint32_t count, const char* save_folder, uint32_t folder_len);
// Starts the release: the sub-files close, and when the last has closed the
// task's bt_task_finish_release runs.
int32_t bt_data_manager_uninit(BT_DATA_MANAGER* dm);
int32_t bt_data_manager_get_dispatcher_ops(BT_DATA_MANAGER* dm, DISPATCHER_DATA_OPS* out);
// Once a second: pending phases, the boundary copy, then the start pass.
int32_t bt_data_manager_on_timer(BT_DATA_MANAGER* dm);
// The connect manager frees a resource; 1.
int32_t bt_data_manager_on_resource_removed(BT_DATA_MANAGER* dm, RESOURCE* resource);
uint32_t bt_data_manager_get_status(BT_DATA_MANAGER* dm);

// ---- the pipe interface (BitTorrent task and sub-file tables) ----
uint64_t bt_data_manager_get_file_size(BT_DATA_MANAGER* dm);
uint64_t bt_data_manager_get_sub_file_size(BT_DATA_MANAGER* dm, int32_t file_index);
// 0 when the sub-file has exactly this size, else 6153.
int32_t bt_data_manager_check_sub_file_size(BT_DATA_MANAGER* dm, int32_t file_index, uint64_t size);
// Receive buffers: 0 (also when the cache is filling: the sub-files are
// told to write); 1025 or 6146 none free.
int32_t bt_data_manager_alloc_data_buffer(BT_DATA_MANAGER* dm, char** buffer, uint32_t* length);
int32_t bt_data_manager_free_data_buffer(BT_DATA_MANAGER* dm, char** buffer, uint32_t length);
// Data of a torrent range from a BitTorrent pipe; the buffer is always taken; 0.
int32_t bt_data_manager_put_data(BT_DATA_MANAGER* dm, const RANGE* range, char** buffer, uint32_t data_length,
                                 uint32_t buffer_length, RESOURCE* resource);
// Data of a sub-file range from an accelerated pipe; the buffer is always taken; 0.
int32_t bt_data_manager_put_sub_file_data(BT_DATA_MANAGER* dm, int32_t file_index, const RANGE* range, char** buffer,
                                          uint32_t data_length, uint32_t buffer_length, RESOURCE* resource);
// Asynchronous read of stored data of one sub-file (the request is a
// RANGE_DATA_BUFFER in sub-file units); 0, or 15364, 15403 or 15384.
int32_t bt_data_manager_read_sub_file(BT_DATA_MANAGER* dm, const RANGE* range, PIPE_READ_CALLBACK callback,
                                      void* user_data, int32_t file_index);
int32_t bt_data_manager_notify_dispatcher(BT_DATA_MANAGER* dm, DATA_PIPE* pipe);
// 1 media extension, 2 other, 0 name not readable.
int32_t bt_data_manager_get_sub_file_type(BT_DATA_MANAGER* dm, int32_t file_index);
RANGE_LIST* bt_data_manager_get_sub_file_checked_ranges(BT_DATA_MANAGER* dm, int32_t file_index);

// ---- for BitTorrent pipes ----
// 1 when the torrent range overlaps the wanted list.
int32_t bt_data_manager_is_range_needed(BT_DATA_MANAGER* dm, const RANGE* range);
int32_t bt_data_manager_get_piece_bitmap(BT_DATA_MANAGER* dm, BITMAP** bitmap);
int32_t bt_data_manager_has_piece(BT_DATA_MANAGER* dm, uint32_t piece);
int32_t bt_data_manager_get_info_hash(BT_DATA_MANAGER* dm, const uint8_t** hash);
BT_RANGE_SWITCH* bt_data_manager_get_range_switch(BT_DATA_MANAGER* dm);
// The task the data manager belongs to (null: none).
DOWNLOAD_TASK* bt_data_manager_get_task(BT_DATA_MANAGER* dm);
// Starts an upload read into buffer; -1 when the span reaches a sub-file
// that is neither open (and not checked against hub block hashes) nor done
// (read from the file under its own name). request and
// buffer come from pw_malloc: a cancelled read frees them.
int32_t bt_data_manager_read_range(BT_DATA_MANAGER* dm, BT_READ_REQUEST* request, char* buffer, uint32_t length,
                                   BT_UPLOAD_READ_CALLBACK callback, DATA_PIPE* pipe);
int32_t bt_data_manager_cancel_upload_reads(BT_DATA_MANAGER* dm, DATA_PIPE* pipe);

// ---- play while downloading ----
// on 0 also forgets the play file; returns 0.
int32_t bt_data_manager_set_vod_mode(BT_DATA_MANAGER* dm, uint32_t on);
uint32_t bt_data_manager_is_vod_mode(BT_DATA_MANAGER* dm);
// A play read asks for sub-file ranges; 15364 not a file of the torrent,
// 15410 a complete file that is not the play file yet.
int32_t bt_data_manager_set_vod_ranges(BT_DATA_MANAGER* dm, int32_t file_index, const RANGE_LIST* ranges);
int32_t bt_data_manager_is_sub_file_range_cached(BT_DATA_MANAGER* dm, int32_t file_index, const RANGE* range);
// Appends the cached buffers covering the units; 0 when found, else -1.
int32_t bt_data_manager_get_sub_file_cached_data(BT_DATA_MANAGER* dm, int32_t file_index, uint32_t unit_index,
                                                 uint32_t unit_count, LIST* out);
int32_t bt_data_manager_is_sub_file_range_downloaded(BT_DATA_MANAGER* dm, int32_t file_index, const RANGE* range);
RANGE_LIST* bt_data_manager_get_sub_file_downloaded_ranges(BT_DATA_MANAGER* dm, int32_t file_index);

// ---- sub-file facts ----
// 0 waiting, 1 downloading, 2 completed, 3 failed.
int32_t bt_data_manager_get_sub_file_status(BT_DATA_MANAGER* dm, int32_t file_index);
int32_t bt_data_manager_get_sub_file_err_code(BT_DATA_MANAGER* dm, int32_t file_index);
uint32_t bt_data_manager_get_sub_file_percent(BT_DATA_MANAGER* dm, int32_t file_index);
uint32_t bt_data_manager_get_sub_file_download_time(BT_DATA_MANAGER* dm, int32_t file_index);
// Pointer into the torrent; 15378 without torrent.
int32_t bt_data_manager_get_sub_file_name(BT_DATA_MANAGER* dm, int32_t file_index, const char** name);
int32_t bt_data_manager_get_sub_file_cid(BT_DATA_MANAGER* dm, int32_t file_index, uint8_t cid[20]);
// 1 when the sub-file's global content id is known and copied, else 0.
int32_t bt_data_manager_get_sub_file_gcid(BT_DATA_MANAGER* dm, int32_t file_index, uint8_t gcid[20]);
int32_t bt_data_manager_calc_sub_file_gcid(BT_DATA_MANAGER* dm, int32_t file_index, uint8_t gcid[20]);
int32_t bt_data_manager_get_sub_file_bcid(BT_DATA_MANAGER* dm, int32_t file_index, uint32_t* count,
                                          const uint8_t** hashes);
uint32_t bt_data_manager_get_sub_file_block_size(BT_DATA_MANAGER* dm, int32_t file_index);
// The sub-file's per-pipe-type counters, null while it is not open.
uint64_t* bt_data_manager_get_sub_file_stat(BT_DATA_MANAGER* dm, int32_t file_index);
// Bytes by source: servers, peers, peers of kinds 2 and 3, and others (any out may be null).
int32_t bt_data_manager_get_sub_file_download_stat(BT_DATA_MANAGER* dm, int32_t file_index, uint64_t* server,
                                                   uint64_t* peer, uint64_t* peer_2_3, uint64_t* other);
int32_t bt_data_manager_is_sub_file_completing(BT_DATA_MANAGER* dm, int32_t file_index);
// Task-wide bytes by source: servers, peers, peers of kinds 2 and 3.
int32_t bt_data_manager_get_download_stat(BT_DATA_MANAGER* dm, uint64_t* server, uint64_t* peer, uint64_t* peer_2_3);
uint32_t bt_data_manager_get_percent(BT_DATA_MANAGER* dm);
uint64_t bt_data_manager_get_received_size(BT_DATA_MANAGER* dm);
uint64_t bt_data_manager_get_written_size(BT_DATA_MANAGER* dm);

// ---- called by the sub-file manager and the piece checker ----
int32_t bt_data_manager_on_piece_verdict(BT_DATA_MANAGER* dm, uint32_t piece, const RANGE* range, int32_t ok);
int32_t bt_data_manager_on_block_verdict(BT_DATA_MANAGER* dm, uint32_t file_index, const RANGE* sub_range, int32_t ok);
int32_t bt_data_manager_on_bad_range(BT_DATA_MANAGER* dm, const RANGE* range, int32_t piece_check);
int32_t bt_data_manager_check_sub_file_pieces(BT_DATA_MANAGER* dm, uint32_t file_index);
int32_t bt_data_manager_on_sub_file_opened(BT_DATA_MANAGER* dm, uint32_t file_index, const RANGE_LIST* received);
int32_t bt_data_manager_on_sub_file_closed(BT_DATA_MANAGER* dm, uint32_t file_index, uint32_t vod_requested);
int32_t bt_data_manager_add_wanted(BT_DATA_MANAGER* dm, uint32_t file_index, const RANGE* sub_range);
int32_t bt_data_manager_remove_wanted(BT_DATA_MANAGER* dm, uint32_t file_index, const RANGE* sub_range);
int32_t bt_data_manager_report_sub_file(BT_DATA_MANAGER* dm, uint32_t file_index, int32_t ok);
int32_t bt_data_manager_report_done(BT_DATA_MANAGER* dm);
int32_t bt_data_manager_on_sub_file_started(BT_DATA_MANAGER* dm, uint32_t file_index);
int32_t bt_data_manager_set_status(BT_DATA_MANAGER* dm, uint32_t status);
// The last sub-file closed during the release.
int32_t bt_data_manager_on_all_closed(BT_DATA_MANAGER* dm);
// A boundary unit was stored: it may be copied into its sub-file and its pieces checked.
int32_t bt_data_manager_on_boundary_stored(BT_DATA_MANAGER* dm, const RANGE* unit);
// The boundary copy (also run by the tick).
int32_t bt_data_manager_copy_boundary_units(BT_DATA_MANAGER* dm);
