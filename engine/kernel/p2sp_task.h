// P2SP task: one file fetched at once from HTTP and FTP servers, peers of the
// service's network and CDN peers. It ties together a connect manager
// (sources and connections), a dispatcher (which ranges each connection
// fetches) and a DATA_MANAGER (buffers, file, checks). It is created from a
// URL, from a content id, or from an existing ".vx.cfg" state file, and
// turns the data manager's status into the task status once per engine task
// tick. Its record begins with the DOWNLOAD_TASK head. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/data_manager.h"
#include "engine/kernel/download_task.h"
#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"

struct RESOURCE;
struct RANGE_DATA_BUFFER;

// Creation kinds (argument of p2sp_task_create; stored in creation_kind).
constexpr uint32_t P2SP_CREATE_NEW_BY_URL = 0;
constexpr uint32_t P2SP_CREATE_CONTINUE_BY_URL = 1;
constexpr uint32_t P2SP_CREATE_NEW_BY_CID = 2;
constexpr uint32_t P2SP_CREATE_CONTINUE_BY_CID = 3;
constexpr uint32_t P2SP_CREATE_BY_CID_GCID = 4;

// Resource query states (shub_state ... partner_cdn_state).
constexpr uint32_t P2SP_QUERY_NOT_ASKED = 0;
constexpr uint32_t P2SP_QUERY_ASKING = 1;
constexpr uint32_t P2SP_QUERY_ANSWERED = 2;
constexpr uint32_t P2SP_QUERY_FAILED = 3;
constexpr uint32_t P2SP_QUERY_STOPPED = 4;

constexpr uint32_t P2SP_MAX_PATH = 512;  // the folder with its "/", terminated
constexpr uint32_t P2SP_MAX_URL = 1024;
constexpr uint32_t P2SP_MAX_NAME = 503;
constexpr uint32_t P2SP_FAIL_NO_DATA = 130;  // replaced by the no-data mask

struct P2SP_TASK {
    DOWNLOAD_TASK head;
    DATA_MANAGER data_manager;
    DOWNLOAD_TASK_SINK query_sink;
    uint32_t shub_retry_timer;
    uint32_t peer_query_timer;
    void* tracker_peer_ref;
    uint32_t query_seq;
    uint32_t shub_retries;
    uint32_t creation_kind;
    uint32_t shub_state;
    uint32_t phub_state;
    uint32_t tracker_state;
    uint32_t url_variant;
    uint32_t shub_value_b;
    uint32_t report_reason;
    uint32_t cid_known;
    uint32_t gcid_known;
    uint32_t report_flags[3];
    uint32_t shub_size_taken;
    uint32_t shub_found;
    uint32_t phub_answered;
    uint32_t tracker_answered;
    uint32_t cdn_manager_state;
    uint32_t partner_cdn_state;
    uint32_t created_with_id;
    uint32_t size_from_origin;
    uint32_t no_data_detail;
    uint32_t lan_origin;
    uint32_t lan_active_time;
    uint32_t empty_file;  // 1 once a server told the file is empty and it was made
};

// The engine API's creation record: what the five creations read of it.
// Texts need not be terminated (their lengths count); unused ones are null.
struct P2SP_TASK_CREATE_PARAM {
    const char* path;  // the target folder
    uint32_t path_len;
    const char* name;  // the file name
    uint32_t name_len;
    const char* url;
    uint32_t url_len;
    const char* ref;
    uint32_t ref_len;
    const char* cookie;  // "Cookie: ..." header text
    uint32_t cookie_len;
    const uint8_t* cid;  // 20 bytes
    uint64_t size;
    const uint8_t* gcid;  // 20 bytes
};

int32_t p2sp_task_module_init(void);
int32_t p2sp_task_module_uninit(void);

// ---- creation ----
// Each checks the arguments, then creates with its kind. A failure after the
// task was set up still hands the task out (*task set) with the error: it is
// freed once its data side has closed (p2sp_task_on_data_closed).
int32_t p2sp_task_create_new_by_url(const P2SP_TASK_CREATE_PARAM* param, P2SP_TASK** task);
int32_t p2sp_task_create_continue_by_url(const P2SP_TASK_CREATE_PARAM* param, P2SP_TASK** task);
int32_t p2sp_task_create_new_by_cid(const P2SP_TASK_CREATE_PARAM* param, P2SP_TASK** task);
int32_t p2sp_task_create_continue_by_cid(const P2SP_TASK_CREATE_PARAM* param, P2SP_TASK** task);
int32_t p2sp_task_create_by_cid_gcid(const P2SP_TASK_CREATE_PARAM* param, P2SP_TASK** task);
// 0 or the code; *kind may be turned from 4 into 3 (continuable files).
int32_t p2sp_task_check_create_args(uint32_t* kind, const P2SP_TASK_CREATE_PARAM* param);
// 1 continuable (".vx" and ".vx.cfg" both exist), 0 not (a lone one is
// deleted), 4201 bad path, 4222 the final file exists.
int32_t p2sp_task_check_files(const char* path, uint32_t path_len, const char* name, uint32_t name_len);
int32_t p2sp_task_create(P2SP_TASK** task, uint32_t kind, const char* path, uint32_t path_len, const char* name,
                         uint32_t name_len, const char* url, uint32_t url_len, const char* ref, uint32_t ref_len,
                         const char* cookie, uint32_t cookie_len, const uint8_t* cid, uint64_t size,
                         const uint8_t* gcid);

// ---- life ----
// 0, 4220 when not idle, or an error.
int32_t p2sp_task_start(P2SP_TASK* task);
// 0, or 4210 when already stopped.
int32_t p2sp_task_stop(P2SP_TASK* task);
// 4120: the task goes once its data side has closed.
int32_t p2sp_task_delete(P2SP_TASK* task);
// The data side closed after data_manager_uninit: the task may be freed.
int32_t p2sp_task_on_data_closed(P2SP_TASK* task);
// The data manager's file opened (ok 1) or failed (ok 0).
int32_t p2sp_task_on_file_opened(P2SP_TASK* task, uint32_t ok);
// Once per engine task tick: 0, or 4210 when not running or finishing.
int32_t p2sp_task_update_status(P2SP_TASK* task);

// ---- modes and queries ----
int32_t p2sp_task_set_cdn_mode(P2SP_TASK* task, uint32_t on);
int32_t p2sp_task_set_origin_only(P2SP_TASK* task, uint32_t on);
uint32_t p2sp_task_get_cdn_speed(P2SP_TASK* task);
int32_t p2sp_task_gcid_equals(P2SP_TASK* task, const uint8_t gcid[20]);
int32_t p2sp_task_url_equals(P2SP_TASK* task, const char* url);
int32_t p2sp_task_cid_equals(P2SP_TASK* task, const uint8_t cid[20]);
// The file name without ".vx": 0; 4202 none yet; 4215 when *length is not
// larger than the name (*length := name length + 1).
int32_t p2sp_task_get_file_name(P2SP_TASK* task, char* buffer, uint32_t* length);
int32_t p2sp_task_get_cid(P2SP_TASK* task, uint8_t cid[20]);
const char* p2sp_task_get_origin_host(P2SP_TASK* task);
// The end of a play: the download's report with the play statistics
// (REPORTER_PLAY_STAT_COUNT values). 0, or the reporter's error.
int32_t p2sp_task_report_play(P2SP_TASK* task, const uint32_t* play_stat);
const char* p2sp_task_get_origin_stat_query(P2SP_TASK* task);
int32_t p2sp_task_has_server_url(P2SP_TASK* task, const char* text, uint32_t len);
// Only this resource stays in use (the others are dropped).
int32_t p2sp_task_keep_only_res(P2SP_TASK* task, RESOURCE* resource);
int32_t p2sp_task_query_done(P2SP_TASK* task);
// A server answered the whole file from its start with no byte and said
// that is all (a length of 0, an empty chunked or close-ended body, an FTP
// transfer without data): the task's file is made empty under its final
// name and the task succeeds at its next status pass. 0; HTTP_ERR_BAD_FILE
// (9247) when the task knows a size above 0 or is not running; the status of
// naming or creating the file.
int32_t p2sp_task_on_empty_file(P2SP_TASK* task);
int32_t p2sp_task_set_size_from_origin(P2SP_TASK* task);
// The file name the task's server resources suggest (a Content-Disposition
// name, a URL's file name) into out (out_size bytes); 1 when one was written.
int32_t p2sp_task_get_server_file_name(P2SP_TASK* task, char* out, uint32_t out_size);
// Play support, forwarded to the video-on-demand engine: data offered to the
// player's memory (0 when taken), the player's buffers of a range, and a
// range dropped from it.
int32_t p2sp_task_vod_data(P2SP_TASK* task, const RANGE_DATA_BUFFER* data);
int32_t p2sp_task_vod_read_cached(P2SP_TASK* task, const RANGE* range, LIST* out);
int32_t p2sp_task_vod_discard(P2SP_TASK* task, const RANGE* range);
