// Video-on-demand engine: the player reads byte ranges of a task while it
// downloads. A reader per played task serves reads from the VOD memory (a
// cache of received data), from the task's file, or keeps the read pending
// until the data arrive; meanwhile it tells the task's data side which
// ranges to fetch first (a window ahead of the play point), holds the other
// downloads back while the played task is too slow and learns the media's
// bit rate from its head (media_head.h).
//
// A read completes only with bytes that the task has checked (and, for a task
// with a file, written): data that may still fail their block check are
// never handed to the player.
//
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"

struct DOWNLOAD_TASK;
struct DATA_MANAGER;
struct BT_DATA_MANAGER;
struct RANGE_DATA_BUFFER;

// ---- status codes ----
constexpr int32_t VOD_ERR_EMPTY_READ = 18532;        // empty read, unknown file size or a read past the end
constexpr int32_t VOD_ERR_NOT_CACHED = 18533;        // the range is not in VOD memory
constexpr int32_t VOD_ERR_READ_PENDING = 18534;      // the same read is already pending
constexpr int32_t VOD_ERR_READ_CANCELLED = 18535;    // a pending read was superseded or cancelled
constexpr int32_t VOD_ERR_TIMEOUT = 18536;           // the read timed out
constexpr int32_t VOD_ERR_NOT_SUPPORTED = 18537;     // not for this task kind, or the file size is unknown
constexpr int32_t VOD_ERR_TASK_FAILED = 18540;       // the task is gone or failed
constexpr int32_t VOD_ERR_HEAD_PARSED = 18541;       // the media head was parsed already
constexpr int32_t VOD_ERR_MEMORY_ALLOCATED = 18543;  // the VOD memory is allocated: its size stays
constexpr int32_t VOD_ERR_SIZE_TOO_SMALL = 18544;    // below 2 MiB
constexpr int32_t VOD_ERR_NO_READER = 18545;         // the task has no reader
constexpr int32_t VOD_ERR_HEAD_MORE_DATA = 18547;    // the head parser needs more data
constexpr int32_t VOD_ERR_NO_BIT_RATE = 18548;       // the bit rate is unknown
constexpr int32_t VOD_ERR_PAGE_SIZE = 6145;          // page size outside 1 to 10 units
constexpr int32_t VOD_ERR_PAGE_LIMIT = 6146;         // allocation limit reached
// vod_read_file: the read waits; its completion callback runs later.
constexpr int32_t VOD_READ_PENDING = 1;

constexpr uint32_t VOD_TASK_P2SP = 0;
constexpr uint32_t VOD_TASK_BT = 1;
constexpr uint32_t VOD_STATUS_FAILED = 4;

constexpr uint32_t VOD_MIN_MEMORY = 2097152;
constexpr uint32_t VOD_DEFAULT_UNITS = 640;
constexpr uint32_t VOD_PLAY_STAT_WORDS = 16;    // the player's statistics record
constexpr uint32_t VOD_REPORT_STAT_WORDS = 17;  // the play statistics for the reporter

// What the engine knows of a task beyond its data side: the task head and
// the task's own operations (vod_module_init sets the engine's).
struct VOD_TASK_OPS {
    uint32_t (*get_kind)(DOWNLOAD_TASK* task);    // VOD_TASK_P2SP, VOD_TASK_BT, other
    uint32_t (*get_status)(DOWNLOAD_TASK* task);  // the task head's status
    DATA_MANAGER* (*get_data_manager)(DOWNLOAD_TASK* task);
    BT_DATA_MANAGER* (*get_bt_data_manager)(DOWNLOAD_TASK* task);
    // Total speed and the part of it from CDN pipes, bytes/s.
    void (*get_speeds)(DOWNLOAD_TASK* task, uint32_t* total, uint32_t* cdn);
    void (*set_cdn_mode)(DOWNLOAD_TASK* task, uint32_t mode);
    void (*hold_other_downloads)(DOWNLOAD_TASK* task, uint32_t hold);
    // Pauses (1) or resumes (0) the task's connections.
    void (*pause_connections)(DOWNLOAD_TASK* task, uint32_t pause);
    // Play of the task (or of a sub-file) ended: statistics for the reporter
    // (VOD_REPORT_STAT_WORDS words: the first-buffer time in seconds, then
    // the player's record) and the task's last-play time.
    void (*on_play_end)(DOWNLOAD_TASK* task, uint32_t file_index, const uint32_t* play_stat);
    // Origin host (at most 255 characters) and origin statistics (at most
    // 1023) into buffers of 256 and 1024 bytes; 0 or an error.
    int32_t (*get_origin_host)(DOWNLOAD_TASK* task, char* buffer);
    int32_t (*get_origin_stat)(DOWNLOAD_TASK* task, char* buffer);
};

// A pending read ended: result 0 (the buffer holds the bytes) or an error.
typedef void (*VOD_READ_DONE)(void* call, int32_t result);

// ---- module ----
int32_t vod_module_init(void);
int32_t vod_module_uninit(void);
// Replaces the task operations (copied); null restores the engine's own,
// which vod_module_init sets.
int32_t vod_set_task_ops(const VOD_TASK_OPS* ops);

// ---- engine API back ends ----
// Reads length bytes at offset of the task's file (file_index: the
// BitTorrent sub-file, 0 otherwise) into buffer. The result when the read
// ended at once (done is not called), or VOD_READ_PENDING: done (call,
// result) runs later, once. The time-out is capped at 50 ms.
int32_t vod_read_file(DOWNLOAD_TASK* task, uint32_t file_index, uint64_t offset, uint64_t length, char* buffer,
                      uint32_t timeout_ms, void* call, VOD_READ_DONE done);
// The player stops playing the task.
int32_t vod_stop_task(DOWNLOAD_TASK* task, uint32_t flag);
int32_t vod_set_buffer_time(uint32_t seconds);
int32_t vod_set_buffer_size(uint32_t bytes);
int32_t vod_get_buffer_percent(DOWNLOAD_TASK* task, int32_t* percent);
int32_t vod_get_download_position(DOWNLOAD_TASK* task, uint64_t* position);
int32_t vod_get_bit_rate(DOWNLOAD_TASK* task, uint32_t file_index, uint32_t* bit_rate);
// record: VOD_PLAY_STAT_WORDS words of the player's statistics.
int32_t vod_set_report_info(DOWNLOAD_TASK* task, const uint32_t* record);
int32_t vod_get_origin_host(DOWNLOAD_TASK* task, char* buffer);
int32_t vod_get_origin_stat(DOWNLOAD_TASK* task, char* buffer);

// ---- services for the kernel ----
// Data of a task whose data side keeps nothing on disk: 0 when taken (or
// already cached), 18545 without a reader, or the page allocation's error.
int32_t vod_on_data_received(DOWNLOAD_TASK* task, const RANGE_DATA_BUFFER* data);
// Appends a RANGE_DATA_BUFFER (the cache's own page, not to be freed) for
// each unit of range held in VOD memory; 18545, 18533 nothing cached.
int32_t vod_read_cached_range(DOWNLOAD_TASK* task, const RANGE* range, LIST* out);
// The range's data are bad or gone: dropped from VOD memory.
int32_t vod_discard_range(DOWNLOAD_TASK* task, const RANGE* range);
// Occupied play-position slots, or when none, the readers holding a task.
uint32_t vod_get_busy_count(void);
// The task stops being played (stop, delete, the player's stop).
int32_t vod_on_task_stop(DOWNLOAD_TASK* task);
