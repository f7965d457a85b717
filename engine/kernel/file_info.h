// File record of one downloading file: names, size, block layout, content
// ids, the received / written / checked ranges, block hashes with their check
// bits, the file manager's file and the state file (".vx.cfg") beside the
// temporary file (".vx") that lets a download continue after a restart.
//
// Everything runs on the engine thread.
#pragma once

#include <cstdint>

#include "engine/kernel/data_receiver.h"
#include "engine/kernel/file_manager.h"
#include "engine/kernel/resource.h"
#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/sha1.h"
#include "engine/runtime/speed_limit.h"

struct FILE_INFO;
struct FI_HASH_STREAMS;
struct FI_CHECKPOINT_WRITE;

struct FILE_INFO_CALLBACKS {
    void (*on_open)(void* owner, FILE_INFO* fi, int32_t status);
    void (*on_closed)(void* owner, FILE_INFO* fi, int32_t result);
    void (*on_block_checked)(void* owner, FILE_INFO* fi, const RANGE* block, int32_t good);
    void (*on_check_state)(void* owner, FILE_INFO* fi, int32_t status);  // 0: complete and checked
    // Play-only tasks: appends RANGE_DATA_BUFFER nodes (buffers from the data
    // buffer pool) holding what the owner keeps of the range; 0 or a failure.
    // The appended nodes, buffers included, pass to the caller either way.
    int32_t (*get_range_data)(void* owner, const RANGE* range, LIST* out);
};

constexpr uint32_t FI_TEXT_SIZE = 512;
constexpr uint32_t FI_URL_SIZE = 1024;
constexpr uint32_t FI_MAX_FILE_NAME = 507;
constexpr uint32_t FI_MAX_PATH = 511;
constexpr uint32_t FI_MAX_URL = 1023;
constexpr uint32_t FI_MAX_CFG_NAME = 504;    // name length the state file carries
constexpr uint32_t FI_MAX_FULL_PATH = 1015;  // path + name (+ ".cfg") that the file operations hold
constexpr uint32_t FI_PIPE_STAT_COUNT = 17;
constexpr uint32_t FI_NO_BLOCK = 0xFFFFFFFFu;

// pipe_stat entries. Peer bytes (resources of type 101) are split by the
// local address (LAN: private), whether the peer is behind NAT (capability
// bit 0) and its kind: the entry named holds kind 1, the next one kind 0.
constexpr uint32_t FI_STAT_WRITTEN = 0;  // bytes already written when the task was continued
constexpr uint32_t FI_STAT_DROPPED = 1;
constexpr uint32_t FI_STAT_LAN_OPEN = 2;      // LAN, peer not behind NAT
constexpr uint32_t FI_STAT_LAN_NAT = 4;       // LAN, peer behind NAT without capability bit 2
constexpr uint32_t FI_STAT_LAN_NAT_BIT2 = 6;  // LAN, peer behind NAT with capability bit 2
constexpr uint32_t FI_STAT_WAN_OPEN = 8;      // not LAN, peer not behind NAT
constexpr uint32_t FI_STAT_WAN_NAT = 10;      // not LAN, peer behind NAT
constexpr uint32_t FI_STAT_KIND3 = 12;        // peers of kind 3
constexpr uint32_t FI_STAT_BAD_KIND2 = 13;    // bytes of blocks that failed their check: peers of kind 2
constexpr uint32_t FI_STAT_BAD_KIND3 = 14;    // peers of kind 3
constexpr uint32_t FI_STAT_BAD_OTHER = 15;    // peers of other kinds
constexpr uint32_t FI_STAT_BAD_SERVER = 16;   // HTTP and FTP servers

struct FILE_INFO {
    char file_name[FI_TEXT_SIZE];
    char path[FI_TEXT_SIZE];
    char user_file_name[FI_TEXT_SIZE];
    uint32_t vx_suffix;
    int32_t cfg_fd;  // 0 none
    uint64_t file_size;
    uint32_t block_size;
    uint32_t units_per_block;
    uint32_t cid_known;
    uint8_t cid[20];
    uint32_t gcid_known;
    uint8_t gcid[20];
    uint32_t check_enabled;
    uint32_t bcid_from_hub;
    uint32_t need_check;
    uint32_t hub_word;
    uint32_t block_count;
    uint8_t* block_hashes;  // 20 x block_count
    uint8_t* check_bits;    // (block_count + 7) / 8, least significant bit first
    uint64_t marked_first;
    uint64_t marked_last;
    uint32_t bitmap_loaded;
    uint32_t bitmap_read;
    char origin_url[FI_URL_SIZE];
    char ref_url[FI_URL_SIZE];
    RANGE_LIST checked_ranges;
    RANGE_LIST written_ranges;
    DATA_RECEIVER receiver;
    LIST pending_writes;
    LIST check_queue;  // block indexes (as pointers), ascending, no duplicates
    SHA1_CTX check_hash;
    RANGE_DATA_BUFFER* check_buffer;
    uint32_t check_left;
    uint32_t check_block;
    FM_FILE* fm_file;
    FILE_INFO_CALLBACKS callbacks;
    void* owner;
    RANGE_LIST tolerated_ranges;
    uint32_t media_state;  // 1 undecided, 2 media, 3 other
    uint32_t closing;
    uint32_t no_disk;
    SPEED_METER speed;
    uint64_t pipe_stat[FI_PIPE_STAT_COUNT];
    uint32_t rechecked;
    uint32_t kind;
    uint32_t kept;
    // ---- bookkeeping of this module ----
    uint32_t cfg_saved_ms;      // pw_time_ms of the last state-file save
    uint32_t cfg_stale;         // 1: written data the state file does not list yet
    uint32_t cfg_timer;         // timer of the deferred save; 0 none
    uint32_t writes_in_flight;  // batches given to the file manager and not yet completed
    uint32_t flush_deferred;    // 1: a forced flush waits for those batches to complete
    // Checkpoints: the data file is synced, then the state file lists what
    // was written before the sync began (checkpoint_ranges).
    uint32_t checkpoint_syncing;  // 1: a checkpoint's sync is in flight
    uint32_t checkpoint_epoch;    // moves on with every save that voids a checkpoint in flight
    uint32_t checkpoint_issued;   // the epoch the checkpoint in flight began in
    RANGE_LIST checkpoint_ranges;
    FI_CHECKPOINT_WRITE* checkpoint_write;  // its state file, written on the file thread after the sync
    // Blocks hashed from the buffers as they go to the disk, so that a block
    // written whole in order needs no read-back for its check.
    FI_HASH_STREAMS* hash_streams;
    uint32_t cfg_claims_dropped;  // 1: written units dropped since the last state file was saved
    // 1: a plain file's block without the hub's hashes, whole in memory, is
    // hashed by the file thread as it is written instead of on arrival (no
    // reader waits for it checked); the owner sets it.
    uint32_t hash_on_write;
};

// Written data is listed in the state file at most this long after its write
// completed (a checkpoint starts at once when the last one is older), plus the
// time the data file's sync takes.
constexpr uint32_t FI_CFG_SAVE_INTERVAL_MS = 1000;

int32_t file_info_module_init(void);
uint32_t file_info_get_check_buffer_size(void);

int32_t file_info_pool_create(void);
int32_t file_info_pool_alloc(FILE_INFO** out);
int32_t file_info_pool_free(FILE_INFO* fi);
int32_t file_info_pool_destroy(void);

int32_t file_info_init(FILE_INFO* fi, void* owner);
int32_t file_info_uninit(FILE_INFO* fi);
int32_t file_info_set_callbacks(FILE_INFO* fi, const FILE_INFO_CALLBACKS* callbacks);
int32_t file_info_set_user_name_and_path(FILE_INFO* fi, const char* user_name, const char* path);
// The name becomes a path component: 1624 unless it is a valid single file
// name (no separators, not "." or ".."), 6152 when longer than 507.
int32_t file_info_set_file_name(FILE_INFO* fi, const char* name);
int32_t file_info_set_urls(FILE_INFO* fi, const char* origin_url, const char* ref_url);
int32_t file_info_set_vx_suffix_flag(FILE_INFO* fi);
int32_t file_info_remove_vx_suffix(FILE_INFO* fi);
int32_t file_info_get_file_name(FILE_INFO* fi, const char** out);
int32_t file_info_get_user_file_name(FILE_INFO* fi, const char** out);
int32_t file_info_get_path(FILE_INFO* fi, const char** out);
int32_t file_info_get_origin_url(FILE_INFO* fi, const char** out);
int32_t file_info_get_ref_url(FILE_INFO* fi, const char** out);
uint64_t file_info_get_file_size(const FILE_INFO* fi);
uint32_t file_info_get_block_size(const FILE_INFO* fi);
int32_t file_info_is_size_known(const FILE_INFO* fi);
int32_t file_info_set_cid(FILE_INFO* fi, const uint8_t cid[20]);
int32_t file_info_set_gcid(FILE_INFO* fi, const uint8_t gcid[20]);
int32_t file_info_get_cid(const FILE_INFO* fi, uint8_t out[20]);
int32_t file_info_get_gcid(const FILE_INFO* fi, uint8_t out[20]);
int32_t file_info_is_cid_known(const FILE_INFO* fi);

uint32_t file_info_calc_block_size(uint64_t size);
int32_t file_info_set_file_size(FILE_INFO* fi, uint64_t size);
// The block hashes of a hub: count 20-byte hashes of block_size bytes each;
// 1624 when the table holds more blocks than a file of size has.
int32_t file_info_set_bcid(FILE_INFO* fi, uint64_t size, uint32_t hub_word, const uint8_t* hashes, uint32_t count,
                           uint32_t block_size);
int32_t file_info_get_bcid_valid(const FILE_INFO* fi);
uint32_t file_info_get_block_count(const FILE_INFO* fi);
const uint8_t* file_info_get_bcid_data(const FILE_INFO* fi);
int32_t file_info_bcid_complete(const FILE_INFO* fi);

int32_t file_info_calc_cid_ranges(uint64_t size, RANGE_LIST* out);
int32_t file_info_calc_cid(FILE_INFO* fi, uint8_t out[20], int32_t* err);
int32_t file_info_verify_cid(FILE_INFO* fi, int32_t* err);
int32_t file_info_calc_gcid(FILE_INFO* fi, uint8_t out[20]);
int32_t file_info_verify_gcid(FILE_INFO* fi);

int32_t file_info_put_data(FILE_INFO* fi, const RANGE* range, char** buf, uint32_t len, uint32_t buffer_len);
int32_t file_info_store_data(FILE_INFO* fi, const RANGE* range, char** buf, uint32_t len, uint32_t buffer_len);
int32_t file_info_flush(FILE_INFO* fi, int32_t force);
// A flush asked for because memory runs short. While batches of this file
// are being written, a little data waiting in memory would only queue behind
// them in small pieces and free nothing sooner: the flush then waits until
// the last of them completes or enough data waits for whole merged writes.
// It writes complete blocks first, and everything when they would free less
// than half of what waits.
int32_t file_info_flush_for_memory(FILE_INFO* fi);
int32_t file_info_check_next_block(FILE_INFO* fi);
int32_t file_info_queue_unchecked_blocks(FILE_INFO* fi);
int32_t file_info_recheck_all_blocks(FILE_INFO* fi);
int32_t file_info_invalidate_range(FILE_INFO* fi, const RANGE* range);
int32_t file_info_add_checked_range(FILE_INFO* fi, const RANGE* range);
int32_t file_info_tolerate_bad_range(FILE_INFO* fi, const RANGE* range);
int32_t file_info_range_is_received(FILE_INFO* fi, const RANGE* range);
int32_t file_info_range_is_written(FILE_INFO* fi, const RANGE* range);
int32_t file_info_range_is_checked(FILE_INFO* fi, const RANGE* range);
int32_t file_info_range_is_flushing(FILE_INFO* fi, const RANGE* range);
RANGE_LIST* file_info_get_received_ranges(FILE_INFO* fi);
RANGE_LIST* file_info_get_checked_ranges(FILE_INFO* fi);
uint32_t file_info_get_progress(FILE_INFO* fi);
uint64_t file_info_get_received_size(FILE_INFO* fi);
uint64_t file_info_get_written_size(FILE_INFO* fi);
int32_t file_info_read_data(FILE_INFO* fi, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user_data);
int32_t file_info_read_cached(FILE_INFO* fi, uint32_t index, uint32_t num, LIST* out);
// Serving a peer: 0 data copied from memory at once; 1926 file read started
// (the callback delivers it); 1927 not written; -1 missing argument, no open
// file or range not received; else the read's failure.
int32_t file_info_read_for_upload(FILE_INFO* fi, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback,
                                  void* user_data);

// A state file read into memory: its fields in file order. runs, bitmap and
// block_map point into the bytes it was read from.
struct FI_CFG_DATA {
    uint32_t version;  // 3 to 6
    uint32_t unit;     // the unit of the runs (65536 for versions 3 and 4)
    uint64_t file_size;
    uint32_t vx_suffix;
    char file_name[FI_MAX_CFG_NAME + 1];
    char origin_url[FI_URL_SIZE];
    char ref_url[FI_URL_SIZE];
    uint32_t block_size;
    uint32_t cid_present;
    uint8_t cid[20];
    uint32_t run_count;
    const uint8_t* runs;  // run_count x (u32 index, u32 num), little-endian
    uint32_t tail_read;   // 1: bitmap and kind were read as well (else all below are 0)
    uint32_t bitmap_present;
    uint32_t bitmap_length;
    const uint8_t* bitmap;
    uint32_t kind;             // version 6 only
    const uint8_t* block_map;  // the bytes after the other fields
    uint32_t block_map_length;
};

// The one reader of state files: 1 when the bytes hold a state file of
// version 3 to 6 whose fields up to the runs are within their bounds (out
// filled), else 0. Nothing is allocated.
int32_t file_info_parse_cfg(const uint8_t* data, uint32_t length, FI_CFG_DATA* out);

// 1 written, 0 failed (the state file is then closed and deleted, unless
// only its replacement could not be written and it lists nothing found bad
// or dropped since: a full disk keeps the last state). The state file is
// replaced whole: a reader finds the previous state or the new one, never a
// mix of both.
int32_t file_info_save_cfg(FILE_INFO* fi);
// 1 loaded, 0 refused (a bad state file is deleted). A size whose unit
// count passes 32 bits is refused before anything is allocated for it. The
// state file is never read through a symbolic link.
int32_t file_info_load_cfg(FILE_INFO* fi, const char* cfg_path);
uint64_t file_info_read_cfg_size(const char* cfg_path);

int32_t file_info_open_file(FILE_INFO* fi);
int32_t file_info_close_file(FILE_INFO* fi);
// 0 finished; 2 no ".vx" file; 6152 path too long. A file that already
// carries the final name is kept: the download then finishes under a free
// name "base(n).ext" (file_name and the state file follow it).
int32_t file_info_finish_file(FILE_INFO* fi);
int32_t file_info_delete_cfg_file(FILE_INFO* fi);
int32_t file_info_delete_data_file(FILE_INFO* fi);
int32_t file_info_has_file(const FILE_INFO* fi);
int32_t file_info_set_check_enabled(FILE_INFO* fi, uint32_t flag);
int32_t file_info_set_need_check(FILE_INFO* fi, uint32_t flag);
uint64_t* file_info_get_pipe_type_stat(FILE_INFO* fi);
// Peers only (type 101): adds to the entry of the peer's class, kind 3 peers
// to FI_STAT_KIND3; other resources are not counted. 0 (1624 without fi or res).
int32_t file_info_count_pipe_bytes(FILE_INFO* fi, const RESOURCE* res, uint64_t bytes);
// Adds to the bad-bytes entry of the resource's class (peers by kind, HTTP and
// FTP servers); BitTorrent and eMule peers are not counted. 0 (1624 as above).
int32_t file_info_count_bad_bytes(FILE_INFO* fi, const RESOURCE* res, uint64_t bytes);
int32_t file_info_count_dropped_bytes(FILE_INFO* fi, uint64_t bytes);
int32_t file_info_resize_file(FILE_INFO* fi, uint64_t size);
// Block-mapped files: puts every block into its own slot, saving the state
// file after each move. 0 when started (on_done later gets 0 or the failure),
// else the failure; plain files complete at once.
typedef void (*FILE_INFO_REARRANGE_DONE)(void* owner, FILE_INFO* fi, int32_t result);
int32_t file_info_rearrange_blocks(FILE_INFO* fi, FILE_INFO_REARRANGE_DONE on_done);
