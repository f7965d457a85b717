// Download task head: what every kernel task (P2SP, BitTorrent, eMule)
// begins with, so that the engine API, the dispatcher, the connect manager,
// the resource queries and the reporter can treat the tasks alike, and the
// operations they share: start and stop of the dispatcher, the statistics
// pass, and the sinks through which the hubs' answers and the engine API
// add sources. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/dispatcher.h"
#include "ozr_api.h"

struct DATA_PIPE;

// Task types (DOWNLOAD_TASK.type).
constexpr uint32_t DOWNLOAD_TASK_P2SP = 0;
constexpr uint32_t DOWNLOAD_TASK_BT = 1;
constexpr uint32_t DOWNLOAD_TASK_EMULE = 2;

// Task statuses (DOWNLOAD_TASK.status).
constexpr uint32_t TASK_STATUS_IDLE = 0;
constexpr uint32_t TASK_STATUS_RUNNING = 1;
constexpr uint32_t TASK_STATUS_FINISHING = 2;
constexpr uint32_t TASK_STATUS_SUCCESS = 3;
constexpr uint32_t TASK_STATUS_FAILED = 4;
constexpr uint32_t TASK_STATUS_STOPPED = 5;

// What became of the data file (DOWNLOAD_TASK.file_state).
constexpr uint32_t TASK_FILE_NOT_OPEN = 0;
constexpr uint32_t TASK_FILE_OPEN = 1;
constexpr uint32_t TASK_FILE_FAILED = 2;

// The hubs of the query-timing record.
constexpr uint32_t TASK_HUB_SHUB = 0;
constexpr uint32_t TASK_HUB_PHUB = 1;
constexpr uint32_t TASK_HUB_TRACKER = 2;
constexpr uint32_t TASK_HUB_COUNT = 3;
// The five figures of one hub in the timing words.
constexpr uint32_t TASK_TIMING_LONGEST = 0;
constexpr uint32_t TASK_TIMING_SHORTEST = 1;
constexpr uint32_t TASK_TIMING_AVERAGE = 2;
constexpr uint32_t TASK_TIMING_ANSWERS = 3;
constexpr uint32_t TASK_TIMING_FAILURES = 4;
constexpr uint32_t TASK_TIMING_PER_HUB = 5;

// Query statistics for the reporter: the start time (ms) of the last query
// of each hub, then per hub the five timing figures. The reporter reads the
// timing words (15 u32).
struct DOWNLOAD_TASK_REPORT_STAT {
    uint32_t query_ms[TASK_HUB_COUNT];
    uint32_t timing[TASK_HUB_COUNT * TASK_TIMING_PER_HUB];
};

// OZ_OSTREL_SPEED_INFO, the accelerated sources of a task (CDN peers of
// kind 7 and servers given through the engine API), is public (ozr_api.h).

struct DOWNLOAD_TASK {
    uint32_t type;          // DOWNLOAD_TASK_*
    uint32_t status;        // TASK_STATUS_*
    uint32_t file_state;    // TASK_FILE_*
    uint32_t task_id;       // given by the engine API
    uint32_t failure_code;  // why the task failed; 0 otherwise
    DISPATCHER dispatcher;
    CONNECT_MANAGER connect_manager;
    uint32_t start_time;   // seconds since 1970
    uint32_t update_time;  // seconds since 1970 of the last statistics pass while running
    uint32_t speed;        // bytes/s of all pipes
    uint32_t server_speed;
    uint32_t peer_speed;
    uint32_t other_speed;  // always 0
    uint32_t progress;     // percent
    uint64_t file_size;    // 0 while unknown
    uint64_t received_size;
    uint64_t written_size;
    uint32_t delete_files;  // 1: the files go when the task is freed
    uint32_t report_word_a;
    uint32_t report_words_b[3];
    uint32_t server_pipes;  // connected server pipes plus CDN pipes
    uint32_t server_pipes_connecting;
    uint32_t peer_pipes;
    uint32_t peer_pipes_connecting;
    uint32_t report_words_c[5];
    DOWNLOAD_TASK_REPORT_STAT report_stat;
    uint32_t vod_end_time;  // seconds since 1970 when the last play of the task ended; 0 never
};

// The context the resource queries hand back to their callbacks and sinks.
struct DOWNLOAD_TASK_SINK {
    DOWNLOAD_TASK* task;  // null once the task is gone
    int32_t file_index;   // -1: the task's own connect manager
};

// The engine API's resource record (download_task_add_res_info).
struct DOWNLOAD_TASK_RES_INFO {
    uint32_t is_peer;
    uint32_t file_index;
    // a peer
    uint8_t peer_id[16];
    uint8_t capability;
    uint8_t level;
    uint32_t ip;
    uint16_t tcp_port;
    uint16_t udp_port;
    // a server
    const char* url;
    uint32_t url_len;
    const char* ref;
    uint32_t ref_len;
    const char* cookie;
    uint32_t cookie_len;
};

// Registers the two source sinks with the resource queries.
int32_t download_task_module_init(void);

int32_t download_task_init(DOWNLOAD_TASK* task, uint32_t type);
int32_t download_task_start(DOWNLOAD_TASK* task);
int32_t download_task_stop(DOWNLOAD_TASK* task);
int32_t download_task_uninit(DOWNLOAD_TASK* task);
int32_t download_task_set_failed(DOWNLOAD_TASK* task, uint32_t code);

// A pipe's state changed: its task's dispatcher should hand out ranges.
int32_t download_task_pipe_changed(DOWNLOAD_TASK* task, DATA_PIPE* pipe);
// The play window moved: the task's dispatcher runs at once.
int32_t download_task_vod_changed(DOWNLOAD_TASK* task);

uint32_t download_task_is_no_disk_vod(DOWNLOAD_TASK* task);
uint32_t download_task_is_vod_checked_read(DOWNLOAD_TASK* task);
DOWNLOAD_TASK_REPORT_STAT* download_task_get_report_stat(DOWNLOAD_TASK* task);
// Speeds and pipe counts from the connect manager; the report words at the end.
int32_t download_task_update_speed(DOWNLOAD_TASK* task);
// 0, 4107 when the task has no accelerated source, or the connect manager's error.
int32_t download_task_get_ostrel_speed_info(DOWNLOAD_TASK* task, int32_t file_index, OZ_OSTREL_SPEED_INFO* out);

// Source sinks (their signatures are the resource queries' sink types; sink
// is a DOWNLOAD_TASK_SINK). A server: a mirror, or with is_origin the task's
// new origin. A peer: its gcid and size as the hub gave them, else the task's.
int32_t download_task_add_server_res(void* sink, const char* url, uint32_t url_len, const char* ref, uint32_t ref_len,
                                     uint32_t is_origin, uint8_t origin_kind);
int32_t download_task_add_peer_res(void* sink, const char* peer_id, const uint8_t* gcid, uint64_t size,
                                   uint8_t capability, uint32_t ip, uint16_t tcp_port, uint16_t udp_port, uint8_t level,
                                   uint32_t peer_type);
// A source handed in through the engine API.
int32_t download_task_add_res_info(DOWNLOAD_TASK* task, const DOWNLOAD_TASK_RES_INFO* info);

struct REPORTER_TASK_HEAD;
// The head of the task's reports, from its published figures; task: the
// reporting task kept with the packet.
void download_task_report_head(const DOWNLOAD_TASK* head, void* task, REPORTER_TASK_HEAD* out);
