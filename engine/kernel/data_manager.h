// P2SP data manager: the data side of one P2SP task. Pipes hand it received
// data through the pipe interface; it keeps the data in buffers of the data
// buffer pool, records which source sent which units, writes through the
// file record, has every block checked, blames the sources of bad blocks and
// tells the dispatcher what is still needed. It also chooses and checks the
// file name, takes the file size from pipes and the hub, checks the finished
// file against its content ids and gives it its final name.
//
// Everything runs on the engine thread.
#pragma once

#include <cstdint>

#include "engine/kernel/correct_manager.h"
#include "engine/kernel/data_receiver.h"
#include "engine/kernel/file_info.h"
#include "engine/kernel/file_manager.h"
#include "engine/kernel/range_map.h"
#include "engine/kernel/resource.h"
#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"

struct P2SP_TASK;
struct DATA_PIPE;

// Data status (DATA_MANAGER.status).
constexpr uint32_t DM_STATUS_STOPPED = 99;
constexpr uint32_t DM_STATUS_FINISHED = 100;  // checked, closed and given its final name
constexpr uint32_t DM_STATUS_RUNNING = 101;
constexpr uint32_t DM_STATUS_BAD_BLOCK = 102;  // a block failed too often and may not be kept
constexpr uint32_t DM_STATUS_NO_CID = 103;     // the content id could not be computed
constexpr uint32_t DM_STATUS_NO_GCID = 104;    // the global content id could not be computed
constexpr uint32_t DM_STATUS_CID_MISMATCH = 105;
constexpr uint32_t DM_STATUS_GCID_MISMATCH = 106;
constexpr uint32_t DM_STATUS_OPEN_FAILED = 107;  // the file could not be opened or created (or named)
constexpr uint32_t DM_STATUS_WRITE_FAILED = 108;
constexpr uint32_t DM_STATUS_NO_TABLE_MEMORY = 110;  // no memory for the block hash table
constexpr uint32_t DM_STATUS_CHECK_NO_MEMORY = 111;  // a block could not be read for checking; retried
constexpr uint32_t DM_STATUS_DISK_FULL = 112;
constexpr uint32_t DM_STATUS_CID_READ = 113;       // reading failed while the content id was computed
constexpr uint32_t DM_STATUS_CID_NO_MEMORY = 114;  // out of memory then; retried
constexpr uint32_t DM_STATUS_REARRANGE_FAILED = 120;
constexpr uint32_t DM_STATUS_FINISH_FAILED = 121;  // the checked file could not be given its final name
constexpr uint32_t DM_STATUS_PLAY_WAIT = 150;      // checked, waiting to be finished while played

constexpr uint32_t DM_NO_PLAY_POS = 0xFFFFFFFFu;
constexpr uint32_t DM_MAX_NAME = 503;  // a chosen file name, without ".vx"
constexpr uint32_t DM_SUFFIX_SIZE = 16;

struct DATA_MANAGER {
    FILE_INFO file;  // first: a DATA_MANAGER serves wherever a FILE_INFO is expected
    RANGE_MAP range_map;
    CORRECT_MANAGER correct_manager;
    RANGE_LIST cid_ranges;
    RESOURCE* origin_res;
    uint32_t status;
    uint32_t origin_only;
    uint32_t hub_answered;
    uint32_t finish_pending;
    uint32_t stopped;
    char file_suffix[DM_SUFFIX_SIZE];
    uint32_t vod_mode;
    uint32_t play_pos;
    uint32_t window_count;
    uint32_t no_disk_vod;
    uint32_t vod_checked_read;
    uint64_t server_bytes;
    uint64_t peer_bytes;
    uint64_t cdn_bytes;
    uint64_t accelerated_bytes;
    P2SP_TASK* owner_task;
    uint32_t idle_queries;
};

// What the dispatcher reads of a task's data side (eight words).
struct DISPATCHER_DATA_OPS {
    uint64_t (*get_file_size)(void* user);
    uint32_t (*get_dispatch_state)(void* user);                // origin_only
    int32_t (*is_origin_resource)(void* user, RESOURCE* res);  // 1 when res is the origin
    int32_t (*get_need_ranges)(void* user, RANGE_LIST* out);
    int32_t (*get_priority_ranges)(void* user, RANGE_LIST* out);
    int32_t (*get_error_blocks)(void* user, CORRECT_MANAGER** out);  // null when none; 0
    uint32_t (*is_vod_mode)(void* user);
    void* user_data;
};

// ---- module and pool ----
int32_t data_manager_module_init(void);
int32_t data_manager_module_uninit(void);

// ---- data manager ----
int32_t data_manager_init(DATA_MANAGER* dm, P2SP_TASK* owner_task);
int32_t data_manager_uninit(DATA_MANAGER* dm);
int32_t data_manager_set_file_and_urls(DATA_MANAGER* dm, const char* user_file_name, const char* path,
                                       const char* origin_url, const char* ref_url);
int32_t data_manager_set_urls(DATA_MANAGER* dm, const char* origin_url, const char* ref_url);
int32_t data_manager_get_origin_url(DATA_MANAGER* dm, const char** out);
int32_t data_manager_get_ref_url(DATA_MANAGER* dm, const char** out);
int32_t data_manager_get_file_name(DATA_MANAGER* dm, const char** out);
int32_t data_manager_get_or_make_file_name(DATA_MANAGER* dm, const char** out);
int32_t data_manager_make_file_name(DATA_MANAGER* dm);
// Up to 15 characters; 1624 for a suffix that would not make a plain file
// name (a separator, a control character, ...); an empty text clears it.
int32_t data_manager_set_file_suffix(DATA_MANAGER* dm, const char* text);
const char* data_manager_get_file_suffix(DATA_MANAGER* dm);
int32_t data_manager_check_file_type(DATA_MANAGER* dm);
int32_t data_manager_set_file_size(DATA_MANAGER* dm, uint64_t size);
uint64_t data_manager_get_file_size(DATA_MANAGER* dm);
uint32_t data_manager_get_block_size(DATA_MANAGER* dm);
uint32_t data_manager_get_progress(DATA_MANAGER* dm);
uint64_t data_manager_get_received_size(DATA_MANAGER* dm);
uint64_t data_manager_get_written_size(DATA_MANAGER* dm);
uint32_t data_manager_get_status(DATA_MANAGER* dm);
int32_t data_manager_periodic_check(DATA_MANAGER* dm);
int32_t data_manager_set_cid(DATA_MANAGER* dm, const uint8_t cid[20]);
int32_t data_manager_set_gcid(DATA_MANAGER* dm, const uint8_t gcid[20]);
int32_t data_manager_set_origin_file_info(DATA_MANAGER* dm, uint32_t hub_word, const uint8_t* hashes,
                                          uint32_t block_count, uint32_t block_size, uint64_t size);
int32_t data_manager_set_no_file_info(DATA_MANAGER* dm);
int32_t data_manager_get_cid(DATA_MANAGER* dm, uint8_t out[20]);
int32_t data_manager_get_gcid(DATA_MANAGER* dm, uint8_t out[20]);
int32_t data_manager_calc_gcid(DATA_MANAGER* dm, uint8_t out[20]);
int32_t data_manager_get_bcid_info(DATA_MANAGER* dm, uint32_t* block_count, const uint8_t** hashes);
uint32_t data_manager_size_changed(DATA_MANAGER* dm);
int32_t data_manager_set_origin_res(DATA_MANAGER* dm, RESOURCE* res);
// The buffer is always consumed (*buf := null); 0 or the file's error.
int32_t data_manager_put_data(DATA_MANAGER* dm, const RANGE* range, char** buf, uint32_t data_length,
                              uint32_t buffer_length, RESOURCE* res);
// dm may be null (a pipe without a data manager).
int32_t data_manager_get_data_buffer(DATA_MANAGER* dm, char** buf, uint32_t* len);
int32_t data_manager_free_data_buffer(DATA_MANAGER* dm, char** buf, uint32_t len);
int32_t data_manager_notify_dispatch(DATA_MANAGER* dm, DATA_PIPE* pipe);
// A block failed its check.
int32_t data_manager_on_block_checked(DATA_MANAGER* dm, const RANGE* block);
int32_t data_manager_range_is_received(DATA_MANAGER* dm, const RANGE* range);
int32_t data_manager_range_is_written(DATA_MANAGER* dm, const RANGE* range);
int32_t data_manager_range_is_checked(DATA_MANAGER* dm, const RANGE* range);
RANGE_LIST* data_manager_get_received_ranges(DATA_MANAGER* dm);
RANGE_LIST* data_manager_get_checked_ranges(DATA_MANAGER* dm);
int32_t data_manager_get_need_ranges(DATA_MANAGER* dm, RANGE_LIST* out);
int32_t data_manager_get_priority_ranges(DATA_MANAGER* dm, RANGE_LIST* out);
int32_t data_manager_set_priority_ranges(DATA_MANAGER* dm, const RANGE_LIST* list);
int32_t data_manager_set_vod_mode(DATA_MANAGER* dm, uint32_t flag);
uint32_t data_manager_get_vod_mode(DATA_MANAGER* dm);
int32_t data_manager_set_no_disk_vod(DATA_MANAGER* dm);
int32_t data_manager_set_vod_checked_read(DATA_MANAGER* dm);
int32_t data_manager_restrict_to_ranges(DATA_MANAGER* dm, const RANGE_LIST* list);
// list: RANGE_DATA_BUFFER nodes.
int32_t data_manager_drop_ranges(DATA_MANAGER* dm, const LIST* list);
int32_t data_manager_read_cached(DATA_MANAGER* dm, uint32_t index, uint32_t num, LIST* out);
int32_t data_manager_read_data(DATA_MANAGER* dm, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback,
                               void* user_data);
int32_t data_manager_finish_files(DATA_MANAGER* dm);
int32_t data_manager_open_cfg(DATA_MANAGER* dm, const char* cfg_path);
int32_t data_manager_cfg_missing(DATA_MANAGER* dm);
int32_t data_manager_get_dispatcher_ops(DATA_MANAGER* dm, DISPATCHER_DATA_OPS* out);
int32_t data_manager_get_dispatch_stat(DATA_MANAGER* dm, uint64_t* server_bytes, uint64_t* peer_bytes,
                                       uint64_t* cdn_bytes, uint64_t* accelerated_bytes);
uint64_t* data_manager_get_pipe_type_stat(DATA_MANAGER* dm);
// The connect manager calls it before it destroys a resource; 1.
int32_t data_manager_on_resource_freed(DATA_MANAGER* dm, RESOURCE* res);
