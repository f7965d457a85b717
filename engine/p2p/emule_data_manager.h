// eMule data manager: the data side of one eMule task. It owns the task's
// file through the kernel's FILE_INFO (the ".vx" file and its ".vx.cfg"
// state), tells the dispatcher which ranges to fetch (a window of at most
// 300 MiB in file order), takes the data every pipe delivers, and checks the
// file part by part: the eD2k protocol cuts a file into parts of 9,728,000
// bytes, and a part counts as good only when the MD4 of its bytes equals its
// part hash. A bad part is thrown away and fetched again, its senders blamed
// through the kernel's correct manager. It also keeps the file's ids (ed2k
// hash, part hashes, AICH root hash, the service's cid and gcid).
//
// Engine thread only; file reads and writes complete through the file manager.
#pragma once

#include <cstdint>

#include "engine/kernel/correct_manager.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/file_info.h"
#include "engine/kernel/range_map.h"
#include "engine/runtime/bitmap.h"
#include "engine/runtime/list.h"
#include "engine/runtime/md4.h"
#include "engine/runtime/range_list.h"

struct EMULE_TASK;
struct EMULE_DATA_MANAGER;
struct ED2K_LINK_INFO;

constexpr uint64_t EMULE_PART_SIZE = 9728000;
constexpr uint64_t EMULE_WINDOW_BYTES = 314572800;   // 300 MiB
constexpr uint32_t EMULE_UNCHECKED_RETRY_MS = 1000;  // a unit not yet written
constexpr uint32_t EMULE_REFUSED_RETRY_MS = 5000;    // a refused read

struct EMULE_PART_CHECKER {
    EMULE_DATA_MANAGER* dm;
    LIST queue;                 // part indexes (as pointers) waiting for verification
    int32_t current;            // the part being checked, -1 idle
    RANGE_DATA_BUFFER request;  // one unit read at a time
    RANGE remaining;            // units of the current part still to hash
    MD4_CTX md4;
    uint8_t* part_hashes;  // owned, 16 bytes a part in part order
    uint32_t part_hashes_len;
    uint8_t* aich_hash;  // owned, 20 bytes
    uint32_t aich_hash_len;
    uint32_t retry_timer;  // 0 none
    uint32_t reading;      // 1 while a file read is outstanding
};

struct EMULE_DATA_MANAGER {
    FILE_INFO file;  // first: the data manager is its own file-info owner
    EMULE_TASK* task;
    uint32_t ids_known;
    uint8_t cid[20];
    uint8_t gcid[20];
    uint8_t ed2k_hash[16];
    uint64_t file_size;
    BITMAP part_bitmap;  // size / 9,728,000 + 1 bits, least significant first: part verified
    RANGE_LIST need_ranges;
    RANGE_LIST received_ranges;
    RANGE_LIST window_ranges;
    uint32_t completed;
    EMULE_PART_CHECKER checker;
    RANGE_MAP range_map;
    CORRECT_MANAGER correct_manager;
    uint32_t destroy_pending;
    uint32_t already_complete;
    uint64_t window_cursor;
    uint64_t server_bytes;  // HTTP and FTP servers
    uint64_t peer_bytes;    // peers of the service's network but kinds 2 and 3
    uint64_t emule_bytes;   // eMule peers
    uint64_t kind23_bytes;  // peers of kinds 2 and 3
    uint64_t other_bytes;   // servers given through the engine API, peers of kind 7
};

// ---- part arithmetic ----
uint32_t emule_part_count(uint64_t file_size);
// Bytes of part i; 0 for an index beyond the last part.
uint64_t emule_part_bytes(uint64_t file_size, uint32_t part);
// The units that hold part i (the first and last may be shared with its
// neighbours); {0,0} beyond the last part.
RANGE emule_part_units(uint64_t file_size, uint32_t part);

// ---- construction and teardown ----
// A data manager for the link's file in save_dir (a trailing "/" is
// supplied). 0, or 1624, 6152 (names too long) or an allocation status.
int32_t emule_data_manager_create(EMULE_DATA_MANAGER** dm, const ED2K_LINK_INFO* link, const char* save_dir,
                                  EMULE_TASK* task);
// 4120 when the file is still open: it is closed, and the data manager (and
// then the task, emule_task_release) is freed from the file-closed
// callback. Otherwise everything is freed at once (with the task's files
// when the task is removed with them) and 0 returned.
int32_t emule_data_manager_close(EMULE_DATA_MANAGER* dm);

// ---- ids and figures ----
// Part hashes are taken once, and only when they are the file's: exactly
// size / 9,728,000 + 1 hashes whose MD4 is the ed2k hash (files of one part
// take the ed2k hash itself). 0 taken or ignored; 1624 for a set that is
// not the file's; or an allocation status.
int32_t emule_data_manager_set_part_hashes(EMULE_DATA_MANAGER* dm, const uint8_t* data, uint32_t len);
// Taken once when len is 20; 0 or an allocation status.
int32_t emule_data_manager_set_aich_hash(EMULE_DATA_MANAGER* dm, const uint8_t* data, uint32_t len);
int32_t emule_data_manager_has_part_hashes(EMULE_DATA_MANAGER* dm);
int32_t emule_data_manager_has_aich_hash(EMULE_DATA_MANAGER* dm);
RANGE_LIST* emule_data_manager_get_received_ranges(EMULE_DATA_MANAGER* dm);
uint64_t emule_data_manager_get_file_size(EMULE_DATA_MANAGER* dm);
const uint8_t* emule_data_manager_get_ed2k_hash(EMULE_DATA_MANAGER* dm);
int32_t emule_data_manager_get_part_hashes(EMULE_DATA_MANAGER* dm, const uint8_t** hashes, uint32_t* size);
int32_t emule_data_manager_get_aich_hash(EMULE_DATA_MANAGER* dm, const uint8_t** hash, uint32_t* size);
uint32_t emule_data_manager_get_block_size(EMULE_DATA_MANAGER* dm);
// 1 and the block hashes when the list is complete, else 0 with count 0.
int32_t emule_data_manager_get_bcid(EMULE_DATA_MANAGER* dm, uint32_t* count, const uint8_t** hashes);
uint64_t* emule_data_manager_get_stat(EMULE_DATA_MANAGER* dm);
// servers, peers, eMule peers, kinds 2 and 3, others (null pointers skipped).
int32_t emule_data_manager_get_download_stat(EMULE_DATA_MANAGER* dm, uint64_t* servers, uint64_t* peers,
                                             uint64_t* emule, uint64_t* kind23, uint64_t* others);
// 1026 for null arguments, 0 when the ids are not known, else 1 and the cid.
int32_t emule_data_manager_get_hub_cid(EMULE_DATA_MANAGER* dm, uint8_t cid[20]);
int32_t emule_data_manager_get_gcid(EMULE_DATA_MANAGER* dm, uint8_t gcid[20]);
// 0 when the size is not known; 1 and the cid computed from the file.
int32_t emule_data_manager_get_cid(EMULE_DATA_MANAGER* dm, uint8_t cid[20]);
int32_t emule_data_manager_calc_gcid(EMULE_DATA_MANAGER* dm, uint8_t gcid[20]);
// 1 once every part is verified and the file completed.
int32_t emule_data_manager_is_completed(EMULE_DATA_MANAGER* dm);

// ---- data path ----
// The buffer is always taken (*buf := null): stored while the task runs,
// else counted as dropped and freed. 0.
int32_t emule_data_manager_put_data(EMULE_DATA_MANAGER* dm, const RANGE* range, char** buf, uint32_t data_len,
                                    uint32_t buffer_len, RESOURCE* resource);
// file_info_read_for_upload: 0 served at once, 1926 queued (callback
// follows), 1927 not written yet, -1 refused.
int32_t emule_data_manager_read(EMULE_DATA_MANAGER* dm, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback,
                                void* user);
// The dispatcher's view of the data side (user data: dm).
int32_t emule_data_manager_get_dispatcher_ops(EMULE_DATA_MANAGER* dm, DISPATCHER_DATA_OPS* out);
// A resource is about to be freed: it leaves the range map and the error
// blocks, so that no later blame reaches freed memory. 0.
int32_t emule_data_manager_on_resource_freed(EMULE_DATA_MANAGER* dm, RESOURCE* res);
